// OvixMp4Journal: appends the recovery journal of one open MP4 segment. The
// segment's writer adds track parameters and samples as they happen; they
// are held in memory and reach the file in batches at each Flush, which the
// writer calls only after the media bytes they describe are on the disk.
// Not thread-safe (owned by one writer). Failures end journaling for the
// segment and keep what the file already holds; they never fail the MP4.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record/mp4_journal_format.h"

namespace ovix {

// Process-wide switch for new segments, on by default; tests turn it off to
// compare the files written without a journal.
void SetMp4JournalEnabled(bool enabled);
bool Mp4JournalEnabled();

class OvixMp4Journal {
 public:
  OvixMp4Journal() = default;
  ~OvixMp4Journal();
  OvixMp4Journal(const OvixMp4Journal&) = delete;
  OvixMp4Journal& operator=(const OvixMp4Journal&) = delete;

  // Creates (or truncates) the journal file and queues its file header.
  bool Create(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  void AddVideoTrack(const Mp4JournalVideoTrack& track);
  void AddAudioTrack(const Mp4JournalAudioTrack& track);
  void AddSample(const Mp4JournalSample& sample);
  bool HasPending() const { return !pending_.empty(); }

  // Writes every queued record and waits until the journal is on the disk.
  bool Flush();
  // Closes the file and keeps it (the segment is not complete).
  void Close();
  // Closes the file and deletes it (the segment was completed).
  void Remove();

 private:
  void EndBatch();
  void BeginRecord(uint8_t type);
  void EndRecord();
  void Fail();

  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> pending_;
  size_t recordStart_ = 0;
  size_t batchStart_ = 0;  // offset of the open sample batch in pending_
  uint32_t batchCount_ = 0;
  bool batchOpen_ = false;
};

}  // namespace ovix
