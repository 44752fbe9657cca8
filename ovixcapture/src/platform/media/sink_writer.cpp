/*
 * Creates file writers and the stream types they are set up with. CreateSinkWriterFromUrl takes
 * the factory of the newest live ScopedSinkWriterOverride, or the libav backend when there is
 * none, and wraps whatever writer it gets in FaultPointSinkWriter, so each call consults its named
 * fault point before reaching the backend. The overrides form a stack shared through a global head
 * pointer and guarded by one mutex: each constructor pushes itself and each destructor restores
 * the head it saw, so overrides must end in the reverse order of their creation. The StreamType
 * helpers fill only the fields of their own major type and leave the rest 0 (unset).
 */
#include "platform/media/sink_writer.h"

#include <mutex>

#include "platform/base/fault_points.h"
#include "platform/media/linux/sink_writer_libav.h"
#include "platform/base/sys.h"

namespace ovix::platform {
namespace {

// Puts the fault points in front of any backend, so the callers' failure
// paths are reachable with the real writer as well as with fakes.
class FaultPointSinkWriter final : public SinkWriter {
 public:
  // The wrapper owns the backend writer, and destroying the wrapper destroys it.
  explicit FaultPointSinkWriter(std::unique_ptr<SinkWriter> inner) : inner_(std::move(inner)) {}

  HRESULT AddStream(const StreamType& type, uint32_t& index) override {
    // A failing fault point returns its HRESULT without calling the backend, so the backend never
    // sees the call and index is left as it was.
    if (HRESULT hr = FaultCheck("AddStream"); Failed(hr)) return hr;
    return inner_->AddStream(type, index);
  }
  HRESULT SetInputMediaType(uint32_t index, const StreamType& type) override {
    if (HRESULT hr = FaultCheck("SetInputMediaType"); Failed(hr)) return hr;
    return inner_->SetInputMediaType(index, type);
  }
  HRESULT BeginWriting() override {
    if (HRESULT hr = FaultCheck("BeginWriting"); Failed(hr)) return hr;
    return inner_->BeginWriting();
  }
  HRESULT WriteSample(uint32_t index, const std::shared_ptr<MediaSample>& sample) override {
    if (HRESULT hr = FaultCheck("WriteSample"); Failed(hr)) return hr;
    return inner_->WriteSample(index, sample);
  }
  HRESULT Finalize() override {
    if (HRESULT hr = FaultCheck("Finalize"); Failed(hr)) return hr;
    return inner_->Finalize();
  }

 private:
  std::unique_ptr<SinkWriter> inner_;
};

// Guards only g_override and the override chain, not the writers themselves.
std::mutex g_overrideMutex;
ScopedSinkWriterOverride* g_override = nullptr;

}  // namespace

// The frame rate is fps/1, so fps 30 gives 30/1. The default bitrate of 0 leaves avgBitrate unset.
StreamType VideoStreamType(uint32_t subtype, int32_t width, int32_t height, int32_t fps, int32_t bitrate) {
  StreamType t;
  t.major = MajorType::Video;
  t.subtype = subtype;
  t.avgBitrate = static_cast<uint32_t>(bitrate);
  t.interlaceMode = kInterlaceProgressive;
  t.frameWidth = static_cast<uint32_t>(width);
  t.frameHeight = static_cast<uint32_t>(height);
  t.frameRateNumerator = static_cast<uint32_t>(fps);
  t.frameRateDenominator = 1;
  t.pixelAspectNumerator = t.pixelAspectDenominator = 1;
  return t;
}

// The 16-bit samples take 2 bytes per channel: 48000 Hz stereo gives blockAlignment 4 and
// avgBytesPerSecond 192000.
StreamType PcmStreamType(int32_t rate, int32_t channels) {
  StreamType t;
  t.major = MajorType::Audio;
  t.subtype = subtype::kAudioPcm;
  t.bitsPerSample = 16;
  t.samplesPerSecond = static_cast<uint32_t>(rate);
  t.numChannels = static_cast<uint32_t>(channels);
  t.blockAlignment = t.numChannels * 2;
  t.avgBytesPerSecond = t.numChannels * t.samplesPerSecond * 2;
  return t;
}

// avgBytesPerSecond is passed through as given, and blockAlignment stays 0.
StreamType AacStreamType(int32_t rate, int32_t channels, uint32_t avgBytesPerSecond) {
  StreamType t;
  t.major = MajorType::Audio;
  t.subtype = subtype::kAudioAac;
  t.bitsPerSample = 16;
  t.samplesPerSecond = static_cast<uint32_t>(rate);
  t.numChannels = static_cast<uint32_t>(channels);
  t.avgBytesPerSecond = avgBytesPerSecond;
  return t;
}

// The initial size is ignored, and out is replaced only after the fault point passes.
HRESULT CreateAttributes(uint32_t, std::unique_ptr<SinkWriterAttributes>& out) {
  if (HRESULT hr = FaultCheck("MFCreateAttributes"); Failed(hr)) return hr;
  out = std::make_unique<SinkWriterAttributes>();
  return S_OK;
}

HRESULT CreateSinkWriterFromUrl(const std::u16string& path, const SinkWriterAttributes* attributes,
                                std::unique_ptr<SinkWriter>& out) {
  // Cleared first, so every failure path leaves out null.
  out.reset();
  if (HRESULT hr = FaultCheck("MFCreateSinkWriterFromURL"); Failed(hr)) return hr;
  // The fault point is checked before the path, so an injected failure wins even for an empty
  // path.
  if (path.empty()) return E_INVALIDARG;
  ScopedSinkWriterOverride::Factory factory;
  {
    // The factory is copied under the lock and called outside it, so it stays valid if its
    // override ends meanwhile, and it may itself create or end overrides without deadlock.
    std::lock_guard lock(g_overrideMutex);
    if (g_override) factory = g_override->factory();
  }
  std::unique_ptr<SinkWriter> writer;
  HRESULT hr = S_OK;
  if (factory) {
    hr = factory(path, attributes, writer);
  } else {
    std::string utf8;
    // Only the built-in backend needs UTF-8; a factory gets the UTF-16 path unchanged.
    if (!sys::Utf16ToUtf8(path, utf8)) return E_INVALIDARG;
    hr = CreateLibavSinkWriter(utf8, attributes, writer);
  }
  if (Failed(hr)) return hr;
  // A success that delivers no writer is turned into E_POINTER.
  if (!writer) return E_POINTER;
  out = std::make_unique<FaultPointSinkWriter>(std::move(writer));
  return S_OK;
}

ScopedSinkWriterOverride::ScopedSinkWriterOverride(Factory factory) : factory_(std::move(factory)) {
  std::lock_guard lock(g_overrideMutex);
  // Remembers the previous head so that the destructor can restore it.
  previous_ = g_override;
  g_override = this;
}

ScopedSinkWriterOverride::~ScopedSinkWriterOverride() {
  std::lock_guard lock(g_overrideMutex);
  g_override = previous_;
}

}  // namespace ovix::platform
