/*
 * Builds the journal's bytes in memory and writes them to the segment's journal file. Create
 * truncates the file, syncs its folder and queues the 16-byte file header. Each Add call appends a
 * record to pending_, and consecutive AddSample calls share one kSamples record until a track
 * record or Flush closes it through EndBatch. BeginRecord and EndRecord frame every record,
 * patching its length and appending its CRC. Flush writes everything queued and syncs it; a failed
 * write or sync closes the file, after which every Add call returns at once.
 */
#include "record/mp4_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "record/big_endian.h"

namespace ovix {

namespace {

// A power cut must not take the names away: the folder's entries for the
// segment (created just before) and for its journal reach the disk once,
// here, so both files are found again after a restart.
void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // For "/rec/a.mp4" the folder is "/rec", for "/a.mp4" (slash at 0) it is "/", and for "a.mp4" it
  // is ".".
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened leaves the names unsynced; Create still succeeds.
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

// Relaxed ordering is enough because the flag publishes no other data.
std::atomic<bool> g_journalEnabled{true};

// Entry i is the CRC state for byte i alone, computed at compile time, so Crc32 needs one lookup
// per byte.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

void Put8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
// Each PutN grows the buffer by N bytes and stores big-endian into the tail, so fields land in
// call order.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 2);
  StoreBe16(out.data() + out.size() - 2, v);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  StoreBe32(out.data() + out.size() - 4, v);
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  out.resize(out.size() + 8);
  StoreBe64(out.data() + out.size() - 8, v);
}
void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  // A 32-bit length, then the bytes: a 3-byte SPS becomes 00 00 00 03 followed by its 3 bytes, the
  // shape the reader's Cursor::Bytes expects.
  Put32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

uint32_t mp4journal::Crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void SetMp4JournalEnabled(bool enabled) { g_journalEnabled.store(enabled, std::memory_order_relaxed); }
bool Mp4JournalEnabled() { return g_journalEnabled.load(std::memory_order_relaxed); }

OvixMp4Journal::~OvixMp4Journal() { Close(); }

bool OvixMp4Journal::Create(const std::string& path) {
  // State is reset before the open, so a failed open leaves IsOpen false and Path empty.
  Close();
  pending_.clear();
  batchOpen_ = false;
  path_.clear();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  path_ = path;
  SyncFolderOf(path);
  // Magic (8), version (2), header size (2) and 4 reserved bytes make the 16 of kFileHeaderSize;
  // they stay queued until the first Flush.
  pending_.insert(pending_.end(), std::begin(mp4journal::kMagic), std::end(mp4journal::kMagic));
  Put16(pending_, mp4journal::kVersion);
  Put16(pending_, mp4journal::kFileHeaderSize);
  Put32(pending_, 0);
  return true;
}

void OvixMp4Journal::AddVideoTrack(const Mp4JournalVideoTrack& t) {
  if (fd_ < 0) return;
  // Closes an open sample batch first so this record is not written into that batch's payload.
  EndBatch();
  BeginRecord(mp4journal::kVideoTrack);
  Put32(pending_, t.timescale);
  Put32(pending_, static_cast<uint32_t>(t.width));
  Put32(pending_, static_cast<uint32_t>(t.height));
  Put32(pending_, static_cast<uint32_t>(t.fps));
  Put64(pending_, static_cast<uint64_t>(t.frameDuration));
  Put64(pending_, static_cast<uint64_t>(t.mdatStart));
  PutBytes(pending_, t.sps);
  PutBytes(pending_, t.pps);
  PutBytes(pending_, t.avcC);
  EndRecord();
}

void OvixMp4Journal::AddAudioTrack(const Mp4JournalAudioTrack& t) {
  if (fd_ < 0) return;
  EndBatch();
  BeginRecord(mp4journal::kAudioTrack);
  Put32(pending_, static_cast<uint32_t>(t.sampleRate));
  Put32(pending_, static_cast<uint32_t>(t.channels));
  Put32(pending_, static_cast<uint32_t>(t.bitrate));
  PutBytes(pending_, t.audioSpecificConfig);
  EndRecord();
}

void OvixMp4Journal::AddSample(const Mp4JournalSample& s) {
  if (fd_ < 0) return;
  if (!batchOpen_) {
    BeginRecord(mp4journal::kSamples);
    batchStart_ = pending_.size();
    Put32(pending_, 0);  // sample count, set when the batch ends
    batchCount_ = 0;
    batchOpen_ = true;
  }
  // Each sample adds 1+1+4+8+8+8+4 = 34 bytes, the kSampleSize the reader divides by.
  Put8(pending_, s.track);
  Put8(pending_, s.key ? 1 : 0);
  Put32(pending_, s.size);
  Put64(pending_, static_cast<uint64_t>(s.offset));
  Put64(pending_, static_cast<uint64_t>(s.pts));
  Put64(pending_, static_cast<uint64_t>(s.duration));
  Put32(pending_, s.trackDuration);
  ++batchCount_;
}

void OvixMp4Journal::EndBatch() {
  if (!batchOpen_) return;
  // Patches the count reserved when the batch opened.
  StoreBe32(pending_.data() + batchStart_, batchCount_);
  batchOpen_ = false;
  EndRecord();
}

void OvixMp4Journal::BeginRecord(uint8_t type) {
  // Only one record is open at a time; recordStart_ marks its type byte.
  recordStart_ = pending_.size();
  Put8(pending_, type);
  Put32(pending_, 0);  // payload length, set by EndRecord
}

void OvixMp4Journal::EndRecord() {
  // A batch of two samples: 4 + 68 = 72 payload bytes, 81 bytes with header and CRC.
  const size_t payload = pending_.size() - recordStart_ - mp4journal::kRecordHeaderSize;
  StoreBe32(pending_.data() + recordStart_ + 1, static_cast<uint32_t>(payload));
  // The CRC covers type, length and payload, from recordStart_ to the current end.
  Put32(pending_, mp4journal::Crc32(std::span(pending_).subspan(recordStart_)));
}

bool OvixMp4Journal::Flush() {
  if (fd_ < 0) return false;
  // Closing the batch first gives its record a count and CRC before it is written.
  EndBatch();
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure so the loop cannot spin.
    if (n <= 0) {
      Fail();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The queue is cleared only after every byte was accepted by write.
  pending_.clear();
  if (::fdatasync(fd_) != 0) {
    Fail();
    return false;
  }
  return true;
}

void OvixMp4Journal::Fail() {
  // What reached the file stays a readable prefix; nothing more is added.
  Close();
}

void OvixMp4Journal::Close() {
  // Unflushed records are dropped; the file keeps only what Flush wrote. path_ survives so Remove
  // can still unlink.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
  batchOpen_ = false;
}

void OvixMp4Journal::Remove() {
  Close();
  // Also after journaling stopped early: a completed segment needs none.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace ovix
