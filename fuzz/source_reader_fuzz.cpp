// Arbitrary bytes as a media file, read from memory by the platform's source
// reader as a player reads it: the first video stream to NV12, the first audio
// stream to 16-bit PCM, a bounded number of samples, a seek and a few more.
// It must never crash, hang or leak, and every picture must have the layout
// its type announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/media/linux/source_reader_libav.h"

namespace {

using namespace ovix;
using namespace ovix::platform;

constexpr int kMaxSamples = 64;

void ReadSome(SourceReader& reader, int video, const ReaderMediaType& videoType) {
  for (int i = 0; i < kMaxSamples; ++i) {
    ReaderSample s;
    if (Failed(reader.ReadSample(kReaderAnyStream, s))) return;
    if (s.flags & kReaderFlagEndOfStream) continue;
    if (!s.sample || static_cast<int>(s.actualStreamIndex) != video) continue;
    const uint64_t expected =
        static_cast<uint64_t>(videoType.defaultStride.value_or(0)) * videoType.type.frameHeight * 3 / 2;
    if (s.sample->BufferCount() != 1 || s.sample->Buffer(0)->CurrentLength() != expected) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  std::unique_ptr<SourceReader> reader;
  if (Failed(CreateLibavSourceReaderFromMemory(data, size, reader))) return 0;
  reader->SetStreamSelection(kReaderAllStreams, false);
  int video = -1, audio = -1;
  for (uint32_t i = 0; i < 128 && (video < 0 || audio < 0); ++i) {
    ReaderMediaType t;
    const HRESULT hr = reader->GetNativeMediaType(i, 0, t);
    if (hr == MF_E_INVALIDSTREAMNUMBER) break;
    if (Failed(hr)) continue;
    if (t.type.major == MajorType::Video && video < 0) video = static_cast<int>(i);
    if (t.type.major == MajorType::Audio && audio < 0) audio = static_cast<int>(i);
  }
  ReaderMediaType videoType;
  if (video >= 0) {
    const auto s = static_cast<uint32_t>(video);
    reader->SetStreamSelection(s, true);
    if (Failed(reader->SetCurrentMediaType(s, VideoStreamType(subtype::kNV12, 0, 0, 0))) ||
        Failed(reader->GetCurrentMediaType(s, videoType))) {
      reader->SetStreamSelection(s, false);
      video = -1;
    }
  }
  if (audio >= 0) {
    const auto s = static_cast<uint32_t>(audio);
    reader->SetStreamSelection(s, true);
    // An unusual rate and layout, so the resampler works too.
    if (Failed(reader->SetCurrentMediaType(s, PcmStreamType(22050, 3)))) reader->SetStreamSelection(s, false);
  }
  std::optional<int64_t> duration;
  reader->GetPresentationDuration(duration);
  ReadSome(*reader, video, videoType);
  if (Succeeded(reader->SetCurrentPosition(duration.value_or(0) / 2)) && Succeeded(reader->Flush(kReaderAllStreams)))
    ReadSome(*reader, video, videoType);
  return 0;
}
