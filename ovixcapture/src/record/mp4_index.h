// The index of an MP4 segment: the per-sample tables its writer keeps while
// the media data streams out, the rules that fix each sample's time and the
// previous sample's duration as samples arrive, and the `moov` built from
// the tables. The writer and the recovery of an unfinished segment both go
// through these, so a recovered index is the one the writer would have built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ovix {

inline constexpr int64_t kMp4Timescale = 10'000'000;  // movie and video track: 100-ns units
inline constexpr int64_t kMp4DefaultSampleRate = 48'000;

struct Mp4SampleEntry {
  int64_t offset = 0;  // file offset of the sample's first byte
  int64_t pts = 0;     // 100-ns units, never negative
  // 100-ns units. 63 bits leave room for the key flag, keeping the entry at
  // 32 bytes; a duration never needs the sign bit's range.
  int64_t duration : 63 = 0;
  bool key : 1 = false;
  uint32_t size = 0;
  // In the track's timescale: 100 ns for video, PCM frames for audio.
  uint32_t trackDuration = 0;
};
static_assert(sizeof(Mp4SampleEntry) == 32, "one compact entry per sample");

// What the sample description boxes need besides the tables.
struct Mp4MovieParams {
  int32_t width = 0;
  int32_t height = 0;
  int64_t frameDuration = 0;  // 100-ns units
  std::span<const uint8_t> avcC;
  bool audioEnabled = false;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int32_t bitrate = 0;
  std::span<const uint8_t> audioSpecificConfig;
};

// A video entry gets its default duration from the frame rate; a time that
// does not rise is placed one frame after its predecessor, whose duration
// then becomes the gap. Call before appending the entry.
void PrepareMp4VideoEntry(std::vector<Mp4SampleEntry>& table, Mp4SampleEntry& entry, int64_t frameDuration);
// An audio entry's duration of 0 or below means one AAC frame (1024
// samples); a time that does not rise follows its predecessor's end.
void PrepareMp4AudioEntry(std::vector<Mp4SampleEntry>& table, Mp4SampleEntry& entry, int64_t sampleRate);
// Appends with the table's growth rule (a quarter more at a time).
void AppendMp4Entry(std::vector<Mp4SampleEntry>& table, const Mp4SampleEntry& entry);

// The `moov` for the tables (the video table non-empty); empty when it
// would not fit a 32-bit box size.
std::vector<uint8_t> BuildMp4Moov(const Mp4MovieParams& params, const std::vector<Mp4SampleEntry>& video,
                                  const std::vector<Mp4SampleEntry>& audio);

}  // namespace ovix
