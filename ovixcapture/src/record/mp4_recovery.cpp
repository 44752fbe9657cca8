/*
 * Repairs an unfinished segment in place from its journal. RecoverMp4Segment checks that both
 * files exist, reads the journal and checks that the segment starts with an ftyp box and has an
 * mdat header with a 64-bit size at the journaled mdatStart. It replays journaled samples through
 * the same Prepare and Append functions the writer uses, stopping at the first one that overlaps
 * its predecessor, reaches past the file's end, has out-of-range times, or is a video sample whose
 * bytes do not parse as length-prefixed units. From the kept tables it builds the moov, cuts the
 * file after the last kept sample, writes the moov and the mdat size, syncs, and only then unlinks
 * the journal. FindUnfinishedMp4Segments lists segments whose journal starts with the journal
 * magic.
 */
#include "record/mp4_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"
#include "record/big_endian.h"
#include "record/mp4_index.h"

namespace ovix {

namespace {

// Repeats a positioned read or write until all `size` bytes are moved.
template <typename Step>
bool Whole(size_t size, Step step) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure, so a read past the end of the file fails rather than
    // looping.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAt(int fd, uint8_t* data, size_t size, int64_t at) {
  return Whole(size, [&](size_t done) { return pread(fd, data + done, size - done, at + static_cast<off_t>(done)); });
}

bool WriteAt(int fd, const uint8_t* data, size_t size, int64_t at) {
  return Whole(size, [&](size_t done) { return pwrite(fd, data + done, size - done, at + static_cast<off_t>(done)); });
}

// A video sample the writer wrote is a run of length-prefixed NAL units
// that fills it exactly; bytes a power cut left as zeros (or anything else
// that never was the sample) do not. Only the prefixes are read.
bool LooksLikeVideoSample(int fd, const Mp4JournalSample& s) {
  // A 10-byte sample whose first prefix says 6 ends exactly at end; a zero prefix fails at once,
  // and a 1 to 3 byte remainder leaves at short of end.
  const int64_t end = s.offset + s.size;
  int64_t at = s.offset;
  while (end - at >= 4) {
    uint8_t prefix[4];
    if (!ReadAt(fd, prefix, sizeof(prefix), at)) return false;
    const uint32_t length = LoadBe32(prefix);
    if (length == 0 || length > end - at - 4) return false;
    at += 4 + int64_t{length};
  }
  return at == end;
}

// Far beyond any recording (about 7,300 years), and small enough that the
// sums of times and durations the index is built from stay in 64 bits.
constexpr int64_t kMaxTime = int64_t{1} << 61;

std::string Seconds(int64_t hundredNs) {
  char text[32];
  // 12,345,678 units print as "1.235 s".
  std::snprintf(text, sizeof(text), "%.3f s", static_cast<double>(hundredNs) / kMp4Timescale);
  return text;
}

// Takes the report by value so the counts filled so far go back with the failure.
Mp4RecoveryReport Fail(Mp4RecoveryReport r, Mp4RecoveryResult result, std::string message) {
  r.result = result;
  r.message = std::move(message);
  return r;
}

}  // namespace

Mp4RecoveryReport RecoverMp4Segment(const std::string& path) {
  Mp4RecoveryReport r;
  const std::string journalPath = path + ".journal";
  struct stat st {};
  // The segment is checked first: a journal without its segment reports kNotASegment.
  if (stat(path.c_str(), &st) != 0) {
    return Fail(r, Mp4RecoveryResult::kNotASegment, std::string("cannot find it: ") + std::strerror(errno));
  }
  // A recovered file has no journal, so running again ends here with nothing changed.
  if (stat(journalPath.c_str(), &st) != 0) {
    return Fail(r, Mp4RecoveryResult::kNoJournal, "no journal beside it; left untouched");
  }
  Mp4JournalContents journal;
  if (!ReadMp4JournalFile(journalPath, journal)) {
    return Fail(r, Mp4RecoveryResult::kFailed, std::string("its journal cannot be read: ") + std::strerror(errno));
  }
  r.journalStatus = journal.status;
  // Entries are built in 100-ns units, so a journal with another video timescale is refused; a
  // kBadHeader journal never has hasVideo and lands here too.
  if (!journal.hasVideo || journal.video.timescale != kMp4Timescale || journal.video.frameDuration > kMaxTime) {
    return Fail(r, Mp4RecoveryResult::kUnusableJournal,
                journal.status == Mp4JournalStatus::kBadHeader
                    ? "its journal is not one this version can read; left untouched"
                    : "its journal has no intact track record; left untouched");
  }

  const UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOENT means the segment vanished after the stat above.
    return Fail(r, errno == ENOENT ? Mp4RecoveryResult::kNotASegment : Mp4RecoveryResult::kFailed,
                std::string("cannot open it: ") + std::strerror(errno));
  }
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(r, Mp4RecoveryResult::kNotASegment, "not a regular file; left untouched");
  }
  const int64_t fileSize = st.st_size;
  const int64_t mdatStart = journal.video.mdatStart;
  uint8_t head[16];
  uint8_t mdat[8];
  // mdatStart must leave room for the ftyp size and type at offset 0; at mdatStart, a 32-bit size
  // of 1 before "mdat" is the MP4 marker for a 64-bit size in the next 8 bytes.
  if (mdatStart < 8 || fileSize < mdatStart + 16 || !ReadAt(fd.get(), head, 8, 0) ||
      std::memcmp(head + 4, "ftyp", 4) != 0 || !ReadAt(fd.get(), mdat, 8, mdatStart) ||
      LoadBe32(mdat) != 1 || std::memcmp(mdat + 4, "mdat", 4) != 0) {
    return Fail(r, Mp4RecoveryResult::kNotASegment,
                "it does not start the way a recorded segment does; left untouched");
  }

  // Samples are kept in the journal's order while each one's bytes lie
  // wholly in the file, after the one before it.
  std::vector<Mp4SampleEntry> video, audio;
  // Starts after the 16-byte mdat header and moves to the end of each kept sample.
  int64_t mdatEnd = mdatStart + 16;
  size_t kept = 0;
  for (const Mp4JournalSample& s : journal.samples) {
    // Comparing size with fileSize - offset avoids overflowing offset + size.
    const bool fits = s.offset >= mdatEnd && s.size <= fileSize - s.offset;
    const bool sane = s.pts <= kMaxTime && s.duration >= 0 && s.duration <= kMaxTime;
    // Break, not continue: the kept samples are always a prefix of the journal, as the writer had
    // them.
    if (!fits || !sane || (s.track == mp4journal::kVideo && !LooksLikeVideoSample(fd.get(), s))) break;
    Mp4SampleEntry e;
    e.offset = s.offset;
    e.size = s.size;
    e.pts = s.pts;
    e.duration = s.duration;
    e.key = s.key;
    if (s.track == mp4journal::kVideo) {
      PrepareMp4VideoEntry(video, e, journal.video.frameDuration);
      AppendMp4Entry(video, e);
    } else {
      // The reader accepts audio samples only after an audio track record, so this sample rate
      // comes from one.
      PrepareMp4AudioEntry(audio, e, journal.audio.sampleRate);
      AppendMp4Entry(audio, e);
    }
    mdatEnd = s.offset + s.size;
    ++kept;
  }
  r.videoSamples = video.size();
  r.audioSamples = audio.size();
  // Counts every journaled sample after the first rejected one, including any whose bytes are on
  // disk.
  r.missingSamples = journal.samples.size() - kept;
  // Nothing has been written yet, so this return leaves the file as it was.
  if (video.empty()) {
    return Fail(r, Mp4RecoveryResult::kNoCompleteSample, "not one complete video sample reached the disk; left untouched");
  }

  // Without audio, the audio fields are the defaults of Mp4JournalAudioTrack.
  const Mp4MovieParams params{journal.video.width,      journal.video.height,       journal.video.frameDuration,
                              journal.video.avcC,       journal.hasAudio,           journal.audio.sampleRate,
                              journal.audio.channels,   journal.audio.bitrate,      journal.audio.audioSpecificConfig};
  const std::vector<uint8_t> moov = BuildMp4Moov(params, video, audio);
  if (moov.empty()) return Fail(r, Mp4RecoveryResult::kFailed, "its index would not fit a 32-bit box");

  // Cut, index, then the mdat size, and only once all of it is on the disk
  // the journal goes: a recovery cut short leaves everything to do again.
  uint8_t mdatSize[8];
  // The mdat size includes its 16-byte header: mdatStart 32 and a last sample ending at 1032 give
  // 1000.
  StoreBe64(mdatSize, static_cast<uint64_t>(mdatEnd - mdatStart));
  // Each step only depends on the unchanged journal, so a rerun after a failure here cuts and
  // writes the same bytes again.
  if (ftruncate(fd.get(), mdatEnd) != 0 || !WriteAt(fd.get(), moov.data(), moov.size(), mdatEnd) ||
      !WriteAt(fd.get(), mdatSize, sizeof(mdatSize), mdatStart + 8) || fsync(fd.get()) != 0) {
    return Fail(r, Mp4RecoveryResult::kFailed, std::string("writing its index failed: ") + std::strerror(errno) +
                                                   "; the journal is kept for another try");
  }
  // A journal already gone counts as removed.
  if (unlink(journalPath.c_str()) != 0 && errno != ENOENT) {
    return Fail(r, Mp4RecoveryResult::kFailed,
                std::string("recovered, but its journal could not be removed: ") + std::strerror(errno));
  }

  // fileSize is the size before the cut.
  r.bytesCut = fileSize - mdatEnd;
  const Mp4SampleEntry& last = video.back();
  // The recovered length is the end of the last video sample, or of the last audio sample when
  // that ends later.
  r.duration = last.pts + last.duration;
  if (!audio.empty()) r.duration = std::max<int64_t>(r.duration, audio.back().pts + audio.back().duration);
  r.result = Mp4RecoveryResult::kRecovered;
  r.message = "recovered " + std::to_string(r.videoSamples) + " video and " + std::to_string(r.audioSamples) +
              " audio samples (" + Seconds(r.duration) + ")";
  if (r.missingSamples > 0) r.message += "; " + std::to_string(r.missingSamples) + " journaled samples were not on the disk";
  if (journal.status == Mp4JournalStatus::kDamaged) r.message += "; the journal was damaged after its intact part";
  return r;
}

std::vector<std::string> FindUnfinishedMp4Segments(const std::string& folder) {
  std::vector<std::string> found;
  // An empty folder name means the current directory, and paths are then built without a prefix.
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return found;
  constexpr std::string_view kSuffix = ".journal";
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    // A file named exactly ".journal" has no segment name and is skipped.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string path = (folder.empty() ? std::string() : folder + "/") + std::string(name);
    // Only a journal of ours counts; another program's ".journal" is not.
    uint8_t magic[sizeof(mp4journal::kMagic)];
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Files that cannot be opened, or hold fewer than 8 bytes, are skipped silently.
    if (fd.get() < 0 || !ReadAt(fd.get(), magic, sizeof(magic), 0) ||
        std::memcmp(magic, mp4journal::kMagic, sizeof(magic)) != 0) {
      continue;
    }
    // Whether the segment itself exists is not checked here; RecoverMp4Segment reports that.
    found.push_back(path.substr(0, path.size() - kSuffix.size()));
  }
  closedir(dir);
  // readdir returns entries in no set order; sorting makes the list stable.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace ovix
