// The recovery journal kept beside an open MP4 segment: its layout and the
// records it carries. Everything needed to rebuild the segment's index is in
// it, so a segment cut short by a crash or a power cut can get the same
// `moov` its writer would have appended. All numbers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ovix {

namespace mp4journal {

inline constexpr uint8_t kMagic[8] = {'O', 'V', 'I', 'X', 'J', 'R', 'N', 'L'};
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kFileHeaderSize = 16;  // magic, version, header size, reserved
// Each record: type (1), payload length (4), payload, CRC-32 of the type,
// length and payload (4).
inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kRecordTrailerSize = 4;
// A bound a reader applies so a damaged length cannot ask for gigabytes.
inline constexpr uint32_t kMaxPayload = 64u << 20;
inline constexpr size_t kSampleSize = 34;

enum RecordType : uint8_t {
  kVideoTrack = 1,
  kAudioTrack = 2,
  kSamples = 3,
};

enum Track : uint8_t {
  kVideo = 1,
  kAudio = 2,
};

// CRC-32 as in zlib and PNG (reflected 0xEDB88320, initial and final XOR
// 0xFFFFFFFF).
uint32_t Crc32(std::span<const uint8_t> bytes);

}  // namespace mp4journal

struct Mp4JournalVideoTrack {
  uint32_t timescale = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int64_t frameDuration = 0;
  int64_t mdatStart = 0;  // file offset of the mdat header (16 bytes, 64-bit size)
  std::vector<uint8_t> sps, pps, avcC;
  bool operator==(const Mp4JournalVideoTrack&) const = default;
};

struct Mp4JournalAudioTrack {
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int32_t bitrate = 0;
  std::vector<uint8_t> audioSpecificConfig;
  bool operator==(const Mp4JournalAudioTrack&) const = default;
};

// One sample as its writer appended it to its table. The previous sample's
// duration, fixed only when this one arrives, is not rewritten in the
// journal: it follows from this sample's pts by the writer's own rule.
struct Mp4JournalSample {
  uint8_t track = mp4journal::kVideo;
  bool key = false;
  uint32_t size = 0;
  int64_t offset = 0;
  int64_t pts = 0;
  int64_t duration = 0;
  uint32_t trackDuration = 0;
  bool operator==(const Mp4JournalSample&) const = default;
};

}  // namespace ovix
