// The sink writer of the platform layer: a file writer created from a path,
// with streams added by their output type (H.264 video, AAC audio), the type
// each stream is fed in (NV12 pictures, 16-bit PCM), and samples written in
// order between BeginWriting and Finalize, which leaves a complete file. The
// writer encodes what it is fed; the container follows the file name's
// extension (MP4 for ".mp4" and for names it does not know).
//
// Every writer handed out passes its calls through fault points named after
// them ("MFCreateSinkWriterFromURL", "AddStream", "SetInputMediaType",
// "BeginWriting", "WriteSample", "Finalize"), whatever backend stands behind
// it; attributes come from "MFCreateAttributes".
//
// A writer is not thread-safe: its owner serialises the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/hresult.h"
#include "platform/media/media_sample.h"
#include "platform/capture/media_type.h"

namespace ovix::platform {

inline constexpr uint32_t kInterlaceProgressive = 2;

// The attributes of a stream's media type; 0 means not set. Video types use
// the video fields, audio types the audio fields; subtype codes are those of
// media_type.h (kH264, kNV12; kAudioAac, kAudioPcm).
struct StreamType {
  MajorType major = MajorType::Null;
  uint32_t subtype = subtype::kNull;
  // Video.
  uint32_t avgBitrate = 0;  // bits per second
  uint32_t interlaceMode = 0;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  uint32_t frameRateNumerator = 0;
  uint32_t frameRateDenominator = 0;
  uint32_t pixelAspectNumerator = 0;
  uint32_t pixelAspectDenominator = 0;
  // Audio.
  uint32_t bitsPerSample = 0;
  uint32_t samplesPerSecond = 0;
  uint32_t numChannels = 0;
  uint32_t blockAlignment = 0;
  uint32_t avgBytesPerSecond = 0;
};

// The types a recorder asks for: video of subtype at width x height, fps
// frames a second, progressive with square pixels (and bitrate for H.264);
// 16-bit PCM; AAC at avgBytesPerSecond.
StreamType VideoStreamType(uint32_t subtype, int32_t width, int32_t height, int32_t fps, int32_t bitrate = 0);
StreamType PcmStreamType(int32_t rate, int32_t channels);
StreamType AacStreamType(int32_t rate, int32_t channels, uint32_t avgBytesPerSecond);

// The renderer's GPU device, for writers fed with GPU pictures (declared by
// the GPU layer).
class GpuDevice;

// What a writer is created with.
struct SinkWriterAttributes {
  bool enableHardwareTransforms = false;  // hardware encoders may be used
  bool disableThrottling = false;         // WriteSample never waits for the encoder to catch up
  std::shared_ptr<GpuDevice> gpuDevice;   // where GPU pictures live; none: memory samples only
};

// The attribute store, behind its fault point; out is set only on success.
HRESULT CreateAttributes(uint32_t initialSize, std::unique_ptr<SinkWriterAttributes>& out);

class SinkWriter {
 public:
  virtual ~SinkWriter() = default;
  // Before BeginWriting only. MF_E_INVALIDMEDIATYPE for a type the writer
  // cannot produce.
  virtual HRESULT AddStream(const StreamType& outputType, uint32_t& streamIndex) = 0;
  // Before BeginWriting only. MF_E_INVALIDMEDIATYPE (or the encoder's own
  // refusal) for a type the stream cannot take.
  virtual HRESULT SetInputMediaType(uint32_t streamIndex, const StreamType& inputType) = 0;
  // Streams without an accepted input type are left out of the file
  // (MF_E_TRANSFORM_TYPE_NOT_SET when that leaves none).
  virtual HRESULT BeginWriting() = 0;
  // One picture or PCM block with its time (required, rising per video
  // stream) and duration. A stream that encodes takes only what its input
  // type describes: MF_E_INVALID_STREAM_DATA for anything else (a compressed
  // sample among them), MF_E_UNSUPPORTED_D3D_TYPE for a GPU picture the
  // writer cannot read. After a failed write the writer keeps failing.
  virtual HRESULT WriteSample(uint32_t streamIndex, const std::shared_ptr<MediaSample>& sample) = 0;
  // Encodes what is still pending and completes the file; nothing can be
  // written afterwards (MF_E_INVALIDREQUEST).
  virtual HRESULT Finalize() = 0;
};

// Creates the file at path (UTF-16) and a writer for it. attributes may be
// null.
HRESULT CreateSinkWriterFromUrl(const std::u16string& path, const SinkWriterAttributes* attributes,
                                std::unique_ptr<SinkWriter>& out);

// For the tests: while it lives, CreateSinkWriterFromUrl creates its writers
// with this factory instead of the built-in backend (still behind the fault
// points). Overrides nest; the newest wins.
class ScopedSinkWriterOverride {
 public:
  using Factory =
      std::function<HRESULT(const std::u16string& path, const SinkWriterAttributes* attributes,
                            std::unique_ptr<SinkWriter>& out)>;
  explicit ScopedSinkWriterOverride(Factory factory);
  ~ScopedSinkWriterOverride();
  ScopedSinkWriterOverride(const ScopedSinkWriterOverride&) = delete;
  ScopedSinkWriterOverride& operator=(const ScopedSinkWriterOverride&) = delete;

  const Factory& factory() const { return factory_; }

 private:
  Factory factory_;
  ScopedSinkWriterOverride* previous_;
};

}  // namespace ovix::platform
