// Arbitrary bytes into the recovery journal's reader and then into the
// recovery itself. The reader must never read out of bounds, its intact
// prefix must lie within the input, and reading that prefix again must give
// the same records, complete. The recovery gets a segment made to match
// what the journal says (its mdat header, and a length-prefixed unit at each
// sample's place); whatever it decides, it must not misbehave, a recovered
// file must end in the index right after the mdat it declares, and a second
// run must find nothing to do. Every other input has its records' checksums
// put right first, so that mutations reach the fields behind them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "record/big_endian.h"
#include "record/mp4_journal_reader.h"
#include "record/mp4_recovery.h"

namespace {

constexpr int64_t kMaxSegment = 4 << 20;

bool WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return bytes;
}

void Recover(std::span<const uint8_t> journalBytes, const ovix::Mp4JournalContents& journal) {
  const int64_t mdat = journal.video.mdatStart;
  if (mdat < 8 || mdat > kMaxSegment) return;
  int64_t end = mdat + 16;
  for (const ovix::Mp4JournalSample& s : journal.samples) {
    if (s.offset > kMaxSegment || s.size > kMaxSegment) return;
    end = std::max<int64_t>(end, s.offset + s.size);
  }
  if (end > kMaxSegment) return;
  std::vector<uint8_t> media(static_cast<size_t>(end), 0);
  std::memcpy(media.data() + 4, "ftyp", 4);
  ovix::StoreBe32(media.data() + mdat, 1);
  std::memcpy(media.data() + mdat + 4, "mdat", 4);
  for (const ovix::Mp4JournalSample& s : journal.samples) {
    if (s.offset < mdat + 16 || s.size < 5) continue;
    ovix::StoreBe32(media.data() + s.offset, s.size - 4);
    std::memset(media.data() + s.offset + 4, 0x41, s.size - 4);
  }

  static const std::string path = "/tmp/ovix_journal_fuzz_" + std::to_string(getpid()) + ".mp4";
  if (!WriteFile(path, media) || !WriteFile(path + ".journal", journalBytes)) std::abort();
  const ovix::Mp4RecoveryReport r = ovix::RecoverMp4Segment(path);
  if (r.result == ovix::Mp4RecoveryResult::kRecovered) {
    const std::vector<uint8_t> done = ReadFile(path);
    if (done.size() < static_cast<size_t>(mdat) + 16) std::abort();
    const uint64_t mdatSize = ovix::LoadBe64(done.data() + mdat + 8);
    const uint64_t moovAt = static_cast<uint64_t>(mdat) + mdatSize;
    if (moovAt + 8 > done.size() || std::memcmp(done.data() + moovAt + 4, "moov", 4) != 0 ||
        moovAt + ovix::LoadBe32(done.data() + moovAt) != done.size() || r.videoSamples == 0)
      std::abort();
    if (ovix::RecoverMp4Segment(path).result != ovix::Mp4RecoveryResult::kNoJournal || ReadFile(path) != done)
      std::abort();
  }
  std::remove((path + ".journal").c_str());
  std::remove(path.c_str());
}

// The input with each record's CRC recomputed, as far as the lengths lead.
std::vector<uint8_t> WithChecksumsRight(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(in.begin(), in.end());
  size_t at = ovix::mp4journal::kFileHeaderSize;
  while (at + ovix::mp4journal::kRecordHeaderSize <= out.size()) {
    const uint32_t length = ovix::LoadBe32(out.data() + at + 1);
    const size_t body = ovix::mp4journal::kRecordHeaderSize + static_cast<size_t>(length);
    if (length > ovix::mp4journal::kMaxPayload || out.size() - at < body + ovix::mp4journal::kRecordTrailerSize) break;
    ovix::StoreBe32(out.data() + at + body, ovix::mp4journal::Crc32(std::span(out).subspan(at, body)));
    at += body + ovix::mp4journal::kRecordTrailerSize;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> fixed;
  if (size > 0 && data[size - 1] % 2 == 0) {
    fixed = WithChecksumsRight({data, size});
    data = fixed.data();
  }
  const std::span<const uint8_t> bytes(data, size);
  const ovix::Mp4JournalContents all = ovix::ReadMp4Journal(bytes);
  if (all.validBytes > size) std::abort();
  // Nothing intact (not a journal, or its header cut short): nothing to re-read.
  if (all.status == ovix::Mp4JournalStatus::kBadHeader || all.validBytes == 0) return 0;
  const ovix::Mp4JournalContents prefix = ovix::ReadMp4Journal(bytes.first(all.validBytes));
  if (prefix.status != ovix::Mp4JournalStatus::kComplete || prefix.validBytes != all.validBytes ||
      prefix.records != all.records || prefix.samples.size() != all.samples.size() ||
      prefix.hasVideo != all.hasVideo || prefix.hasAudio != all.hasAudio)
    std::abort();
  if (all.hasVideo) Recover(bytes, all);
  return 0;
}
