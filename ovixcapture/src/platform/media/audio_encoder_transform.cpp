/*
 * Builds the PCM and AAC media types and enumerates audio encoders: the factories of the newest
 * test override, then the built-in libav AAC encoder unless that override replaces it. Each
 * factory becomes a FactoryActivate, whose ActivateObject wraps the created transform in
 * FaultPointTransform, so the caller's calls pass a named fault check before reaching the backend.
 * The current override is a global pointer under g_overrideMutex, and each override remembers the
 * one before it, forming a stack that its destructor pops.
 */
#include "platform/media/audio_encoder_transform.h"

#include <mutex>

#include "platform/media/linux/aac_transform_libav.h"
#include "platform/media/audio_encoder_override.h"
#include "platform/base/fault_points.h"

namespace ovix::platform {

AudioMediaType PcmAudioType(uint32_t rate, uint32_t channels) {
  AudioMediaType t;
  t.major = MajorType::Audio;
  t.subtype = AudioSubtype::Pcm;
  t.bitsPerSample = 16;
  t.samplesPerSecond = rate;
  t.numChannels = channels;
  // For 48,000 Hz stereo: 4 bytes per block and 192,000 bytes per second.
  t.blockAlignment = channels * 2;
  t.avgBytesPerSecond = channels * rate * 2;
  t.allSamplesIndependent = 1;
  return t;
}

AudioMediaType AacAudioType(uint32_t rate, uint32_t channels, uint32_t avgBytesPerSecond) {
  AudioMediaType t;
  t.major = MajorType::Audio;
  t.subtype = AudioSubtype::Aac;
  t.bitsPerSample = 16;
  t.samplesPerSecond = rate;
  t.numChannels = channels;
  t.avgBytesPerSecond = avgBytesPerSecond;
  t.blockAlignment = 1;
  t.aacProfileLevelIndication = 0x29;
  return t;
}

namespace {

// Puts the fault points in front of any backend, so the wrapper's failure
// paths are reachable with the real encoder as well as with fakes.
class FaultPointTransform final : public AudioEncoderTransform {
 public:
  explicit FaultPointTransform(std::unique_ptr<AudioEncoderTransform> inner) : inner_(std::move(inner)) {}

  // The fault check runs first; a failing one returns its result and the inner transform is never
  // called.
  HRESULT GetStreamCount(uint32_t& inputs, uint32_t& outputs) override {
    if (HRESULT hr = FaultCheck("GetStreamCount"); Failed(hr)) return hr;
    return inner_->GetStreamCount(inputs, outputs);
  }
  HRESULT GetStreamIDs(std::span<uint32_t> inputIds, std::span<uint32_t> outputIds) override {
    if (HRESULT hr = FaultCheck("GetStreamIDs"); Failed(hr)) return hr;
    return inner_->GetStreamIDs(inputIds, outputIds);
  }
  HRESULT SetInputType(uint32_t id, const AudioMediaType& type) override {
    if (HRESULT hr = FaultCheck("SetInputType"); Failed(hr)) return hr;
    return inner_->SetInputType(id, type);
  }
  HRESULT SetOutputType(uint32_t id, const AudioMediaType& type) override {
    if (HRESULT hr = FaultCheck("SetOutputType"); Failed(hr)) return hr;
    return inner_->SetOutputType(id, type);
  }
  HRESULT GetOutputStreamInfo(uint32_t id, OutputStreamInfo& info) override {
    if (HRESULT hr = FaultCheck("GetOutputStreamInfo"); Failed(hr)) return hr;
    return inner_->GetOutputStreamInfo(id, info);
  }
  // Messages pass straight through; no fault point is named for them.
  HRESULT ProcessMessage(TransformMessage message, uintptr_t param) override {
    return inner_->ProcessMessage(message, param);
  }
  HRESULT ProcessInput(uint32_t id, const std::shared_ptr<MediaSample>& sample) override {
    if (HRESULT hr = FaultCheck("ProcessInput"); Failed(hr)) return hr;
    return inner_->ProcessInput(id, sample);
  }
  HRESULT ProcessOutput(uint32_t flags, OutputDataBuffer& buffer, uint32_t& status) override {
    if (HRESULT hr = FaultCheck("ProcessOutput"); Failed(hr)) return hr;
    return inner_->ProcessOutput(flags, buffer, status);
  }

 private:
  std::unique_ptr<AudioEncoderTransform> inner_;
};

class FactoryActivate final : public TransformActivate {
 public:
  explicit FactoryActivate(ScopedAudioEncoderOverride::Factory factory) : factory_(std::move(factory)) {}

  HRESULT ActivateObject(std::unique_ptr<AudioEncoderTransform>& out) override {
    // Cleared first, so every failure path leaves out empty.
    out.reset();
    if (HRESULT hr = FaultCheck("ActivateObject"); Failed(hr)) return hr;
    // An empty std::function is treated like a factory that returned null.
    auto transform = factory_ ? factory_() : nullptr;
    if (!transform) return E_NOINTERFACE;
    out = std::make_unique<FaultPointTransform>(std::move(transform));
    return S_OK;
  }

 private:
  ScopedAudioEncoderOverride::Factory factory_;
};

std::mutex g_overrideMutex;
ScopedAudioEncoderOverride* g_override = nullptr;

}  // namespace

ScopedAudioEncoderOverride::ScopedAudioEncoderOverride(std::vector<Factory> encoders, Mode mode)
    : encoders_(std::move(encoders)), mode_(mode) {
  std::lock_guard lock(g_overrideMutex);
  // The destructor restores previous_, which assumes overrides end in reverse order of creation,
  // as scoped objects do.
  previous_ = g_override;
  g_override = this;
}

ScopedAudioEncoderOverride::~ScopedAudioEncoderOverride() {
  std::lock_guard lock(g_overrideMutex);
  g_override = previous_;
}

HRESULT EnumAudioEncoders(uint32_t flags, const TypeFilter& input, const TypeFilter& output,
                          std::vector<std::unique_ptr<TransformActivate>>& out) {
  // Cleared before the fault check, so a failing enumeration returns an empty list.
  out.clear();
  if (HRESULT hr = FaultCheck("MFTEnumEx"); Failed(hr)) return hr;

  std::vector<ScopedAudioEncoderOverride::Factory> factories;
  bool builtIns = true;
  {
    std::lock_guard lock(g_overrideMutex);
    if (g_override) {
      // Copied under the lock, so the factories stay valid even if the override ends while the
      // activations are built and used.
      factories = g_override->encoders();
      // Replace drops the built-in encoder; Prepend keeps it, after the override's factories.
      builtIns = g_override->mode() == ScopedAudioEncoderOverride::Mode::Prepend;
    }
  }
  // The built-in encoder is a synchronous, local transform from 16-bit PCM
  // (or anything, for a null subtype) to AAC.
  const bool pcmIn = input.major == MajorType::Audio &&
                     (input.subtype == AudioSubtype::Pcm || input.subtype == AudioSubtype::Null);
  const bool aacOut = output.major == MajorType::Audio &&
                      (output.subtype == AudioSubtype::Aac || output.subtype == AudioSubtype::Null);
  // The built-in is listed only when flags include kMftEnumSyncMft: kMftEnumAll (0x3F) qualifies,
  // while kMftEnumHardware alone (0x04) does not. A Float input filter or any non-audio major type
  // also leaves it out.
  if (builtIns && (flags & kMftEnumSyncMft) && pcmIn && aacOut && LibavAacEncoderAvailable())
    factories.emplace_back(&CreateLibavAacTransform);

  // The list keeps the order of factories, best first; each factory is moved into its activate.
  for (auto& f : factories) out.push_back(std::make_unique<FactoryActivate>(std::move(f)));
  return S_OK;
}

}  // namespace ovix::platform
