/*
 * Encodes interleaved 16-bit PCM to AAC through the first PCM-to-AAC encoder transform the
 * platform lists, giving timed raw AAC packets. Init must succeed before Encode or Drain do
 * anything. It picks the transform, sets its input and output types and learns how output buffers
 * are supplied. Encode feeds one PCM block, and Drain flushes the transform. Both then call
 * PullOutput, which asks for output until the transform stops giving it and splits ADTS-framed
 * output into single frames. Re-running Init or destroying the encoder ends the stream on the
 * current transform first.
 */
#include "record/aac_encoder.h"

#include <algorithm>

#include "core/log.h"
#include "core/log_tags.h"
#include "platform/media/aac_audio_config.h"

namespace ovix {
namespace {

using platform::AudioSubtype;
using platform::MajorType;
using platform::TransformMessage;

constexpr int64_t kUnitsPerSecond = 10'000'000;
// Divided by the sample rate, this gives one 1024-sample frame in 100 ns units: 48000 Hz gives
// 213333 and 44100 Hz gives 232199.
constexpr int64_t kFrameUnitsTimesRate = 1024 * kUnitsPerSecond;  // 1024 samples x rate

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Reads two bytes. Callers ensure at least 7 remain.
bool IsSyncWord(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0; }

// Splits ADTS output into raw frames, stamped one frame duration apart from
// time. Stops at the first header that does not describe a whole frame.
void SplitAdts(const uint8_t* data, uint32_t length, int64_t time, int64_t frameDuration,
               std::vector<AacPacket>& packets) {
  uint32_t p = 0;
  int64_t k = 0;
  while (length - p >= 7 && IsSyncWord(data + p)) {
    // When bit 0 of byte 1 is set, the header is 7 bytes; otherwise 9, with a CRC. The frame
    // length is 13 bits spread over bytes 3 to 5 and counts the header. Example: byte 3 low bits
    // 0, byte 4 0x2E, byte 5 0x00 gives 368 bytes, so 361 bytes of payload.
    const uint32_t header = (data[p + 1] & 1) ? 7 : 9;
    const uint32_t frame = ((data[p + 3] & 3u) << 11) | (uint32_t{data[p + 4]} << 3) | (data[p + 5] >> 5);
    // p never passes length, so length - p cannot wrap. Bytes after the first bad header are
    // dropped.
    if (frame <= header || frame > length - p) break;
    AacPacket packet;
    packet.data.assign(data + p + header, data + p + frame);
    packet.pts = time + k * frameDuration;
    packet.duration = frameDuration;
    packets.push_back(std::move(packet));
    ++k;
    p += frame;
  }
}

}  // namespace

OvixAacEncoder::~OvixAacEncoder() {
  ReleaseTransform();
  ready_ = false;
  audioSpecificConfig_.clear();
}

std::array<uint8_t, 2> OvixAacEncoder::BuildAudioSpecificConfig(int32_t sampleRate, int32_t channels) {
  return platform::AacLcAudioSpecificConfig(sampleRate, channels);
}

void OvixAacEncoder::ReleaseTransform() {
  if (!transform_) return;
  // The transform is told that streaming ends before it is released. This is a no-op when there is
  // none.
  transform_->ProcessMessage(TransformMessage::NotifyEndStreaming, 0);
  transform_.reset();
}

bool OvixAacEncoder::Init(int32_t sampleRate, int32_t channels) {
  // A second Init releases the current transform and clears ready_ first, so any failure below
  // leaves the encoder not ready.
  ReleaseTransform();
  ready_ = false;
  if (sampleRate <= 0 || channels <= 0) return false;
  sampleRate_ = sampleRate;
  channels_ = channels;
  bitRate_ = kBitRate;
  const auto asc = BuildAudioSpecificConfig(sampleRate, channels);
  // The config is stored before enumeration, so it is filled even when Init later fails.
  audioSpecificConfig_.assign(asc.begin(), asc.end());

  std::vector<std::unique_ptr<platform::TransformActivate>> activates;
  HRESULT hr = platform::EnumAudioEncoders(platform::kMftEnumAll, {MajorType::Audio, AudioSubtype::Pcm},
                                           {MajorType::Audio, AudioSubtype::Aac}, activates);
  if (Failed(hr) || activates.empty()) {
    OVIX_LOG(kTagRecorder, "AAC encoder MFTEnumEx failed hr=0x%08X count=%u", Hex(hr),
             static_cast<unsigned>(activates.size()));
    return false;
  }

  hr = activates.front()->ActivateObject(transform_);
  // Only the first activate is used. Clearing the list releases the others.
  activates.clear();
  if (Failed(hr) || !transform_) {
    transform_.reset();
    OVIX_LOG(kTagRecorder, "AAC encoder ActivateObject failed hr=0x%08X", Hex(hr));
    return false;
  }

  // Stream IDs default to 0. They are replaced only when the transform reports exactly one input
  // and one output and the ID query succeeds.
  inputStreamId_ = 0;
  outputStreamId_ = 0;
  uint32_t inputs = 0, outputs = 0;
  if (Succeeded(transform_->GetStreamCount(inputs, outputs)) && inputs == 1 && outputs == 1) {
    uint32_t in = 0, out = 0;
    if (Succeeded(transform_->GetStreamIDs({&in, 1}, {&out, 1}))) {
      inputStreamId_ = in;
      outputStreamId_ = out;
    }
  }

  hr = ConfigureTypes();
  if (Failed(hr)) {
    OVIX_LOG(kTagRecorder, "AAC encoder ConfigureTypes failed hr=0x%08X sr=%d ch=%d bitrate=%d", Hex(hr),
             sampleRate_, channels_, bitRate_);
    transform_.reset();
    return false;
  }

  platform::OutputStreamInfo info;
  // If this query fails, providesSamples_ and outputBufferSize_ keep their values from before this
  // Init.
  if (Succeeded(transform_->GetOutputStreamInfo(outputStreamId_, info))) {
    providesSamples_ = (info.flags & platform::kMftOutputStreamProvidesSamples) != 0;
    outputBufferSize_ = std::max(info.size, kMinOutputBufferSize);
  }

  // Both streaming messages are sent before ready_ is set, so Encode never feeds a transform that
  // has not been started.
  transform_->ProcessMessage(TransformMessage::NotifyBeginStreaming, 0);
  transform_->ProcessMessage(TransformMessage::NotifyStartOfStream, 0);
  ready_ = true;
  OVIX_LOG(kTagRecorder, "AAC encoder ready sr=%d ch=%d bitrate=%d asc=%02X%02X outBuf=%u provides=%d", sampleRate_,
           channels_, bitRate_, audioSpecificConfig_[0], audioSpecificConfig_[1], outputBufferSize_,
           providesSamples_ ? 1 : 0);
  return true;
}

HRESULT OvixAacEncoder::ConfigureTypes() {
  const auto rate = static_cast<uint32_t>(sampleRate_);
  const auto ch = static_cast<uint32_t>(channels_);
  HRESULT hr = transform_->SetInputType(inputStreamId_, platform::PcmAudioType(rate, ch));
  if (Failed(hr)) return hr;
  // The output type takes bytes per second, so a bit rate of 128000 becomes 16000.
  return transform_->SetOutputType(outputStreamId_,
                                   platform::AacAudioType(rate, ch, static_cast<uint32_t>(bitRate_ / 8)));
}

HRESULT OvixAacEncoder::Encode(const uint8_t* pcm, int32_t size, int64_t pts, int64_t duration,
                               std::vector<AacPacket>& packets) {
  packets.clear();
  // Packets from an earlier call are always discarded, even when the input is refused here.
  if (!ready_ || !transform_ || !pcm || size < 1) return E_INVALIDARG;

  auto sample = platform::CreateSampleWithBuffer(static_cast<uint32_t>(size), pcm, static_cast<uint32_t>(size));
  sample->SetSampleTime(std::max<int64_t>(pts, 0));
  int64_t d = 0;
  if (duration > 0) {
    d = duration;
  } else if (channels_ > 0 && sampleRate_ > 0) {
    // Without a given duration, the frames are counted as 2-byte samples per channel. Example:
    // 1920 bytes of stereo is 480 frames, which at 48000 Hz gives 100000 units (10 ms).
    d = int64_t{size / (channels_ * 2)} * kUnitsPerSecond / sampleRate_;
  }
  sample->SetSampleDuration(d);

  HRESULT hr = transform_->ProcessInput(inputStreamId_, sample);
  if (hr == MF_E_NOTACCEPTING) {
    // The transform still held output: take it. The refused block is lost.
    PullOutput(packets);
    // The first pull's status is dropped. Packets from both pulls are appended to packets.
    hr = PullOutput(packets);
  } else if (Failed(hr)) {
    return hr;
  } else {
    hr = PullOutput(packets);
  }
  // A pull normally ends when the transform wants more input, so that result means success.
  return hr == MF_E_TRANSFORM_NEED_MORE_INPUT ? S_OK : hr;
}

HRESULT OvixAacEncoder::Drain(std::vector<AacPacket>& packets) {
  packets.clear();
  if (!ready_) return S_OK;
  transform_->ProcessMessage(TransformMessage::CommandDrain, 0);
  // The pull's status is returned unmapped, so a drain that empties normally reports
  // MF_E_TRANSFORM_NEED_MORE_INPUT.
  return PullOutput(packets);
}

HRESULT OvixAacEncoder::PullOutput(std::vector<AacPacket>& packets) {
  // The loop runs until ProcessOutput fails, appending to packets. A stream change, a missing or
  // unlockable buffer, or empty data just starts the next round.
  for (;;) {
    if (!transform_) return E_FAIL;
    std::shared_ptr<platform::MediaSample> supplied;
    // When the transform does not supply its own samples, a new sample of outputBufferSize_ bytes
    // is offered each round.
    if (!providesSamples_) supplied = platform::CreateSampleWithBuffer(outputBufferSize_);

    platform::OutputDataBuffer out;
    out.streamId = outputStreamId_;
    out.sample = supplied;
    uint32_t status = 0;
    const HRESULT hr = transform_->ProcessOutput(0, out, status);
    out.events.clear();
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) continue;
    if (Failed(hr)) return hr;

    // The transform's own sample is used when it set one, otherwise the one offered.
    const std::shared_ptr<platform::MediaSample> sample = out.sample ? out.sample : supplied;
    std::shared_ptr<platform::MediaBuffer> buffer;
    if (!sample || Failed(sample->ConvertToContiguousBuffer(buffer)) || !buffer) continue;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (Failed(buffer->Lock(data, nullptr, &length))) continue;
    if (data && length > 0) {
      const int64_t time = sample->SampleTime().value_or(0);
      // Unlike Encode, this falls back to 48000 Hz when the rate is unset.
      const int64_t frameDuration = kFrameUnitsTimesRate / (sampleRate_ > 0 ? sampleRate_ : 48000);
      const int64_t ownDuration = sample->SampleDuration().value_or(0);
      bool done = false;
      if (length >= 7 && IsSyncWord(data)) {
        SplitAdts(data, length, time, frameDuration, packets);
        // An ADTS-looking output that yields nothing is taken as one raw
        // frame, but only while this call has collected nothing else.
        done = !packets.empty();
      }
      // A raw packet gets its time clamped to 0 and the sample's own duration, or one frame's
      // duration when that is missing or zero.
      if (!done) {
        AacPacket packet;
        packet.data.assign(data, data + length);
        packet.pts = std::max<int64_t>(time, 0);
        packet.duration = ownDuration >= 1 ? ownDuration : frameDuration;
        packets.push_back(std::move(packet));
      }
    }
    // The bytes have been copied into packets by now, so the buffer can be unlocked.
    buffer->Unlock();
  }
}

}  // namespace ovix
