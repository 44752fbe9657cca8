// Arbitrary bytes into the recovery journal's reader: it must never read
// out of bounds, its intact prefix must lie within the input, and reading
// that prefix again must give the same records, complete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "record/mp4_journal_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  return 0;
}
