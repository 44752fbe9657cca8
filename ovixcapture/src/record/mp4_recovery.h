// Recovery of an MP4 segment its writer never completed (the process was
// killed, crashed or the machine lost power). The segment's journal,
// `PATH.journal`, says which samples were written; those whose bytes are
// wholly in the file are kept, anything after the last of them is cut, and
// the index goes after them exactly as the writer's own Finalize would have
// written it, so the result is byte-identical to a file completed after the
// same samples. The journal is removed once the recovered file is on the
// disk. Running it again on a recovered file finds no journal and changes
// nothing; a recovery cut short can simply be run again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record/mp4_journal_reader.h"

namespace ovix {

enum class Mp4RecoveryResult {
  kRecovered,         // the file now has its index; the journal is gone
  kNoJournal,         // nothing beside the file to recover from; untouched
  kUnusableJournal,   // the journal's header or track record is unreadable; untouched
  kNotASegment,       // missing, or not started the way the writer starts a file; untouched
  kNoCompleteSample,  // not one whole video sample on the disk; untouched
  kFailed,            // reading or writing failed; the journal is kept for another try
};

struct Mp4RecoveryReport {
  Mp4RecoveryResult result = Mp4RecoveryResult::kFailed;
  Mp4JournalStatus journalStatus = Mp4JournalStatus::kBadHeader;
  size_t videoSamples = 0;    // kept in the recovered file
  size_t audioSamples = 0;
  size_t missingSamples = 0;  // in the journal but not wholly in the file
  int64_t duration = 0;       // of the recovered file, 100-ns units
  int64_t bytesCut = 0;       // file bytes after the last kept sample, dropped
  std::string message;        // one line for a person, without the path
};

// `path` is the segment's path (UTF-8); its journal is `path + ".journal"`.
Mp4RecoveryReport RecoverMp4Segment(const std::string& path);

// The segments in a folder (UTF-8 path) that have a journal of this
// writer's beside them, that is the unfinished ones, sorted by name.
std::vector<std::string> FindUnfinishedMp4Segments(const std::string& folder);

}  // namespace ovix
