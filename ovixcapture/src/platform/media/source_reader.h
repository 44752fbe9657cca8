// The source reader of the platform layer: a media file (or any location the
// backend reads) opened for decoding, its streams walked by their native
// types, chosen streams selected and given an output type (NV12 pictures,
// 16-bit PCM at a chosen rate and channel count), and decoded samples read in
// order, with seeking and flushing.
//
// Pictures come as Media Foundation's decoders hand them out: one buffer of
// pitch x coded height x 3 / 2 bytes, the luma rows at the start and the
// interleaved chroma rows at pitch x coded height; the current type carries
// the coded size as its frame size, the pitch as its default stride and the
// visible part as its minimum display aperture.
//
// Every reader handed out passes its calls through fault points named after
// them ("GetNativeMediaType", "SetStreamSelection", "SetCurrentMediaType",
// "GetCurrentMediaType", "GetPresentationAttribute", "ReadSample",
// "SetCurrentPosition", "Flush"), whatever backend stands behind it; creation
// goes through "MFCreateSourceReaderFromURL".
//
// A reader is not thread-safe: its owner serialises the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/hresult.h"
#include "platform/media/media_sample.h"
#include "platform/media/sink_writer.h"

namespace ovix::platform {

// Stream selectors that stand for more than one stream.
inline constexpr uint32_t kReaderAllStreams = 0xFFFFFFFEu;  // SetStreamSelection, Flush
inline constexpr uint32_t kReaderAnyStream = 0xFFFFFFFEu;   // ReadSample

// ReadSample's flags.
inline constexpr uint32_t kReaderFlagError = 0x1u;
inline constexpr uint32_t kReaderFlagEndOfStream = 0x2u;

// What a reader is created with.
struct SourceReaderAttributes {
  bool enableVideoProcessing = false;     // the reader may convert pictures to the asked format
  bool enableHardwareTransforms = false;  // hardware decoders may be used
  bool disconnectOnShutdown = false;      // the source is let go of with the reader
};

// An area of a picture (MFVideoArea, 16 bytes): offsets as a whole part and a
// fraction in 1/65536, then width and height. blobSize is the length the
// attribute was stored with.
struct VideoArea {
  uint16_t offsetXFract = 0;
  int16_t offsetX = 0;
  uint16_t offsetYFract = 0;
  int16_t offsetY = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t blobSize = 16;
};

// A media type as the reader reports it: the attributes of StreamType (for
// the video: frame size and frame rate; for the audio: rate, channels and
// bits; 0 = not set), plus the video's stride and apertures when set.
struct ReaderMediaType {
  StreamType type;
  std::optional<int32_t> defaultStride;
  std::optional<VideoArea> minimumDisplayAperture;
  std::optional<VideoArea> geometricAperture;
  std::optional<VideoArea> panScanAperture;
};

// One ReadSample's outcome. sample is null at the end of a stream and may be
// null for a gap.
struct ReaderSample {
  uint32_t actualStreamIndex = 0;
  uint32_t flags = 0;
  int64_t timestamp = 0;  // 100 ns
  std::shared_ptr<MediaSample> sample;
};

class SourceReader {
 public:
  virtual ~SourceReader() = default;
  // The typeIndex-th native type of a stream; MF_E_INVALIDSTREAMNUMBER past
  // the last stream, MF_E_NO_MORE_TYPES past the last type.
  virtual HRESULT GetNativeMediaType(uint32_t stream, uint32_t typeIndex, ReaderMediaType& out) = 0;
  // stream or kReaderAllStreams.
  virtual HRESULT SetStreamSelection(uint32_t stream, bool selected) = 0;
  // Video: subtype kNV12; audio: kAudioPcm with 16 bits, a rate and a channel
  // count. MF_E_INVALIDMEDIATYPE for what the stream cannot be decoded to,
  // MF_E_TOPO_CODEC_NOT_FOUND when there is no decoder for it.
  virtual HRESULT SetCurrentMediaType(uint32_t stream, const StreamType& type) = 0;
  // The output type once set, the native type before.
  virtual HRESULT GetCurrentMediaType(uint32_t stream, ReaderMediaType& out) = 0;
  // The presentation duration (100 ns); empty when the source states none.
  virtual HRESULT GetPresentationDuration(std::optional<int64_t>& out) = 0;
  // The next sample of stream (or kReaderAnyStream) among the selected ones.
  // Each selected stream reports its end once, with kReaderFlagEndOfStream
  // and no sample; once every selected stream has ended, every read reports
  // the end again.
  virtual HRESULT ReadSample(uint32_t stream, ReaderSample& out) = 0;
  // Repositions to position (100 ns); the samples that follow start at or
  // after it (a picture that starts before it is not handed out).
  virtual HRESULT SetCurrentPosition(int64_t position) = 0;
  // Drops what is decoded and not yet read, for stream or kReaderAllStreams.
  virtual HRESULT Flush(uint32_t stream) = 0;
};

// Opens url (a UTF-16 path or URL). attributes may be null.
HRESULT CreateSourceReaderFromUrl(const std::u16string& url, const SourceReaderAttributes* attributes,
                                  std::unique_ptr<SourceReader>& out);

// For the tests: while it lives, CreateSourceReaderFromUrl creates its readers
// with this factory instead of the built-in backend (still behind the fault
// points). Overrides nest; the newest wins.
class ScopedSourceReaderOverride {
 public:
  using Factory = std::function<HRESULT(const std::u16string& url, const SourceReaderAttributes* attributes,
                                        std::unique_ptr<SourceReader>& out)>;
  explicit ScopedSourceReaderOverride(Factory factory);
  ~ScopedSourceReaderOverride();
  ScopedSourceReaderOverride(const ScopedSourceReaderOverride&) = delete;
  ScopedSourceReaderOverride& operator=(const ScopedSourceReaderOverride&) = delete;

  const Factory& factory() const { return factory_; }

 private:
  Factory factory_;
  ScopedSourceReaderOverride* previous_;
};

// Puts the fault points in front of a reader (as CreateSourceReaderFromUrl
// does for every reader it hands out).
std::unique_ptr<SourceReader> SourceReaderWithFaultPoints(std::unique_ptr<SourceReader> inner);

}  // namespace ovix::platform
