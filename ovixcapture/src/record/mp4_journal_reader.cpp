/*
 * Parses a journal's bytes into its track parameters and samples, stopping at the first record it
 * cannot accept. ReadMp4Journal checks the 16-byte file header, then walks the records: each must
 * fit the remaining bytes, stay under kMaxPayload, match its CRC and come in an allowed order
 * before ParseVideoTrack, ParseAudioTrack or ParseSamples decode its payload through a
 * bounds-checked Cursor. validBytes and records advance only after a record is accepted, so they
 * describe the intact prefix. ReadMp4JournalFile loads a whole file and hands it to the same
 * parser.
 */
#include "record/mp4_journal_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "record/big_endian.h"

namespace ovix {

namespace {

// Bounds-checked big-endian reading of one record's payload.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Ok() const { return ok_; }
  bool AtEnd() const { return at_ == bytes_.size(); }
  size_t Left() const { return bytes_.size() - at_; }

  // Once a read overruns, ok_ stays false and every later read returns 0, so a parser reads all
  // fields and checks Ok() once.
  uint64_t Read(size_t n) {
    if (!ok_ || Left() < n) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[at_ + i];
    at_ += n;
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(Read(1)); }
  uint32_t U32() { return static_cast<uint32_t>(Read(4)); }
  // The 32 bits are reinterpreted: 0xFFFFFFFF becomes -1, which the parsers' positive checks
  // reject.
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(Read(8)); }
  std::vector<uint8_t> Bytes() {
    const uint32_t n = U32();
    // A length larger than what is left fails before any allocation, so a damaged prefix cannot
    // request a huge vector.
    if (!ok_ || Left() < n) {
      ok_ = false;
      return {};
    }
    std::vector<uint8_t> out(bytes_.begin() + static_cast<ptrdiff_t>(at_),
                             bytes_.begin() + static_cast<ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

bool ParseVideoTrack(std::span<const uint8_t> payload, Mp4JournalVideoTrack& t) {
  Cursor c(payload);
  t.timescale = c.U32();
  t.width = c.I32();
  t.height = c.I32();
  t.fps = c.I32();
  t.frameDuration = c.I64();
  t.mdatStart = c.I64();
  t.sps = c.Bytes();
  t.pps = c.Bytes();
  t.avcC = c.Bytes();
  // AtEnd demands the payload be consumed exactly; extra bytes make the record damaged. fps is not
  // range-checked.
  return c.Ok() && c.AtEnd() && t.timescale > 0 && t.width > 0 && t.height > 0 && t.frameDuration > 0 &&
         t.mdatStart >= 0 && !t.sps.empty() && !t.pps.empty() && !t.avcC.empty();
}

bool ParseAudioTrack(std::span<const uint8_t> payload, Mp4JournalAudioTrack& t) {
  Cursor c(payload);
  t.sampleRate = c.I32();
  t.channels = c.I32();
  t.bitrate = c.I32();
  t.audioSpecificConfig = c.Bytes();
  // bitrate is not range-checked.
  return c.Ok() && c.AtEnd() && t.sampleRate > 0 && t.channels > 0 && !t.audioSpecificConfig.empty();
}

// A batch is taken whole or not at all.
bool ParseSamples(std::span<const uint8_t> payload, bool hasAudio, std::vector<Mp4JournalSample>& out) {
  Cursor c(payload);
  const uint32_t count = c.U32();
  // The count must match the bytes exactly: 68 bytes after the count means 68 / 34 = 2 samples
  // with no remainder, so a count of 2.
  if (!c.Ok() || c.Left() / mp4journal::kSampleSize != count || c.Left() % mp4journal::kSampleSize != 0) {
    return false;
  }
  const size_t before = out.size();
  for (uint32_t i = 0; i < count; ++i) {
    Mp4JournalSample s;
    s.track = c.U8();
    const uint8_t flags = c.U8();
    s.key = (flags & 1) != 0;
    s.size = c.U32();
    s.offset = c.I64();
    s.pts = c.I64();
    s.duration = c.I64();
    s.trackDuration = c.U32();
    // An audio sample is accepted only when an audio track record was read before this batch.
    const bool known = s.track == mp4journal::kVideo || (s.track == mp4journal::kAudio && hasAudio);
    // Only flag bit 0 may be set; on any rejection the samples already taken from this batch are
    // removed again.
    if (!c.Ok() || !known || (flags & ~1u) != 0 || s.size == 0 || s.offset < 0 || s.pts < 0) {
      out.resize(before);
      return false;
    }
    out.push_back(s);
  }
  return true;
}

}  // namespace

Mp4JournalContents ReadMp4Journal(std::span<const uint8_t> bytes) {
  Mp4JournalContents r;
  if (bytes.size() < mp4journal::kFileHeaderSize) {
    // A header cut short is a truncation when what is there matches.
    const size_t n = std::min(bytes.size(), sizeof(mp4journal::kMagic));
    // Fewer than 16 bytes: an empty file, or one whose bytes so far match the magic, such as the 5
    // bytes "OVIXJ", counts as truncated; anything else stays kBadHeader.
    if (n == 0 || std::memcmp(bytes.data(), mp4journal::kMagic, n) == 0) r.status = Mp4JournalStatus::kTruncated;
    return r;
  }
  if (std::memcmp(bytes.data(), mp4journal::kMagic, sizeof(mp4journal::kMagic)) != 0) return r;
  // Version is bytes 8 and 9, header size bytes 10 and 11; the reserved bytes 12 to 15 are not
  // checked.
  r.version = static_cast<uint16_t>(bytes[8] << 8 | bytes[9]);
  const size_t headerSize = static_cast<size_t>(bytes[10] << 8 | bytes[11]);
  if (r.version != mp4journal::kVersion || headerSize != mp4journal::kFileHeaderSize) return r;

  size_t at = mp4journal::kFileHeaderSize;
  // A journal holding only its header is kComplete with 0 records.
  r.validBytes = at;
  r.status = Mp4JournalStatus::kComplete;
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    if (left < mp4journal::kRecordHeaderSize) {
      r.status = Mp4JournalStatus::kTruncated;
      break;
    }
    const uint8_t type = bytes[at];
    const uint32_t length = LoadBe32(bytes.data() + at + 1);
    // Checked before the sum below, so total stays near 64 MiB at most.
    if (length > mp4journal::kMaxPayload) {
      r.status = Mp4JournalStatus::kDamaged;
      break;
    }
    const size_t total = mp4journal::kRecordHeaderSize + length + mp4journal::kRecordTrailerSize;
    if (left < total) {
      r.status = Mp4JournalStatus::kTruncated;
      break;
    }
    const auto record = bytes.subspan(at, mp4journal::kRecordHeaderSize + length);
    const uint32_t crc = LoadBe32(bytes.data() + at + mp4journal::kRecordHeaderSize + length);
    const auto payload = record.subspan(mp4journal::kRecordHeaderSize);
    bool ok = crc == mp4journal::Crc32(record);
    // The video track comes first and once; the audio track at most once,
    // before its first sample.
    if (ok && type == mp4journal::kVideoTrack) {
      // A second one is damage; it must not take the first one's place.
      Mp4JournalVideoTrack video;
      // records == 0 makes the video track the very first record.
      ok = !r.hasVideo && r.records == 0 && ParseVideoTrack(payload, video);
      if (ok) {
        r.video = std::move(video);
        r.hasVideo = true;
      }
    } else if (ok && type == mp4journal::kAudioTrack) {
      Mp4JournalAudioTrack audio;
      // Audio needs the video track before it, and since samples are checked against hasAudio at
      // their own time, audio samples before this record were already rejected.
      ok = r.hasVideo && !r.hasAudio && ParseAudioTrack(payload, audio);
      if (ok) {
        r.audio = std::move(audio);
        r.hasAudio = true;
      }
    } else if (ok && type == mp4journal::kSamples) {
      ok = r.hasVideo && ParseSamples(payload, r.hasAudio, r.samples);
    } else {
      ok = false;
    }
    // The failing record leaves validBytes, records and the parsed fields as they were after the
    // last accepted one.
    if (!ok) {
      r.status = Mp4JournalStatus::kDamaged;
      break;
    }
    at += total;
    r.validBytes = at;
    ++r.records;
  }
  return r;
}

bool ReadMp4JournalFile(const std::string& path, Mp4JournalContents& out) {
  // "e" is the glibc mode letter for close-on-exec.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  if (std::ferror(f.get())) return false;
  // Even an empty file returns true; the status tells what was found.
  out = ReadMp4Journal(bytes);
  return true;
}

}  // namespace ovix
