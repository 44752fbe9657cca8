// Reading an MP4 segment's recovery journal. The reader trusts nothing: it
// takes records in order and stops at the first one that is incomplete,
// fails its checksum or does not make sense after the ones before it;
// everything before that point is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "record/mp4_journal_format.h"

namespace ovix {

enum class Mp4JournalStatus {
  kComplete,    // every byte belonged to an intact record
  kTruncated,   // the last record is incomplete (a write cut short)
  kDamaged,     // a record failed its checksum or broke the rules
  kBadHeader,   // not a journal, or a version this reader does not know
};

struct Mp4JournalContents {
  Mp4JournalStatus status = Mp4JournalStatus::kBadHeader;
  uint16_t version = 0;
  size_t validBytes = 0;  // length of the intact prefix (file header included)
  size_t records = 0;     // intact records read
  bool hasVideo = false;
  Mp4JournalVideoTrack video;
  bool hasAudio = false;
  Mp4JournalAudioTrack audio;
  std::vector<Mp4JournalSample> samples;  // in file order, both tracks
};

Mp4JournalContents ReadMp4Journal(std::span<const uint8_t> bytes);
// False when the file cannot be read; otherwise the parse of its bytes.
bool ReadMp4JournalFile(const std::string& path, Mp4JournalContents& out);

}  // namespace ovix
