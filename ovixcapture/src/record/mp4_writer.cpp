#include "record/mp4_writer.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "platform/base/sys.h"
#include "record/mp4_boxes.h"

namespace ovix {

namespace {

static_assert(sizeof(off_t) == 8, "files beyond 4 GiB need 64-bit offsets");

// Large enough that stdio hands the kernel big writes whatever the sample
// sizes, so streaming costs about what one fwrite of the same bytes does.
constexpr size_t kIoBufferSize = size_t{1} << 20;
constexpr int32_t kDefaultBitrate = 128'000;
// Tables start with about a minute's worth and then grow by a quarter, so a
// long recording keeps capacity within 1.25 x the samples it holds.
constexpr int64_t kInitialTableSeconds = 60;
constexpr auto kJournalInterval = std::chrono::seconds(1);

constexpr uint8_t kFileHeader[52] = {
    // ftyp: major "isom", minor 0x200, compatible isom iso2 avc1 mp41 mp42
    0, 0, 0, 36, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
    'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1', 'm', 'p', '4', '2',
    // mdat in its 64-bit form; Finalize patches the size
    0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 0};
static_assert(sizeof(kFileHeader) == OvixMp4Writer::kMdatStart + 16);

}  // namespace

OvixMp4Writer::OvixMp4Writer() = default;

OvixMp4Writer::~OvixMp4Writer() { CloseFile(); }

bool OvixMp4Writer::Open(std::u16string_view path, int32_t width, int32_t height, int32_t fps,
                         std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  CloseFile();
  videoSamples_.clear();
  audioSamples_.clear();
  audioEnabled_ = false;
  audioSpecificConfig_.clear();
  payloadBytes_ = 0;
  audioBytes_ = 0;
  writeFailed_ = false;
  if (path.empty() || width < 1 || height < 1 || sps.empty() || pps.empty()) return false;

  path_.assign(path);
  width_ = width;
  height_ = height;
  fps_ = fps < 1 ? 30 : fps;
  frameDuration_ = kTimescale / fps_;
  sps_.assign(sps.begin(), sps.end());
  pps_.assign(pps.begin(), pps.end());
  avcC_ = BuildAvcDecoderConfig(sps_, pps_);
  if (avcC_.empty()) return false;

  std::string utf8;
  if (!sys::Utf16ToUtf8(path, utf8) || utf8.find('\0') != std::string::npos) return false;
  // "e": the descriptor must not leak into processes started meanwhile.
  file_ = std::fopen(utf8.c_str(), "wb+e");
  if (!file_) return false;
  if (!ioBuffer_) ioBuffer_ = std::make_unique_for_overwrite<char[]>(kIoBufferSize);
  std::setvbuf(file_, ioBuffer_.get(), _IOFBF, kIoBufferSize);
  position_ = 0;
  if (!WriteBytes(kFileHeader, sizeof(kFileHeader))) {
    CloseFile();
    return false;
  }
  StartJournal(utf8);
  videoSamples_.reserve(static_cast<size_t>(fps_) * kInitialTableSeconds);
  return true;
}

void OvixMp4Writer::EnableAudioTrack(int32_t sampleRate, int32_t channels, int32_t bitrate,
                                     std::span<const uint8_t> audioSpecificConfig) {
  audioEnabled_ = true;
  sampleRate_ = sampleRate;
  channels_ = channels;
  bitrate_ = bitrate < 1 ? kDefaultBitrate : bitrate;
  audioSpecificConfig_.assign(audioSpecificConfig.begin(), audioSpecificConfig.end());
  if (journal_.IsOpen()) {
    journal_.AddAudioTrack({sampleRate_, channels_, bitrate_, audioSpecificConfig_});
  }
  if (sampleRate > 0 && audioSamples_.capacity() == 0) {
    audioSamples_.reserve(static_cast<size_t>(sampleRate / 1024 + 1) * kInitialTableSeconds);
  }
}

bool OvixMp4Writer::WriteVideoSample(const uint8_t* data, size_t size, int64_t pts, bool key) {
  if (!file_ || !data || size < 1) return false;
  if (!PlanLengthPrefixed(data, size, plan_) || plan_.outputSize == 0) return false;
  if (plan_.outputSize > std::numeric_limits<uint32_t>::max()) return false;  // stsz holds 32 bits

  Mp4SampleEntry entry;
  entry.offset = position_;
  entry.size = static_cast<uint32_t>(plan_.outputSize);
  entry.pts = std::max<int64_t>(pts, 0);
  entry.key = key;
  PrepareMp4VideoEntry(videoSamples_, entry, frameDuration_);
  if (!WritePlanned(data, plan_)) return false;
  AppendMp4Entry(videoSamples_, entry);
  payloadBytes_ += entry.size;
  JournalSample(entry, mp4journal::kVideo);
  return true;
}

bool OvixMp4Writer::WriteAudioSample(const uint8_t* data, size_t size, int64_t pts, int64_t duration) {
  if (!file_ || !audioEnabled_ || !data || size < 1) return false;
  if (size > std::numeric_limits<uint32_t>::max()) return false;
  Mp4SampleEntry entry;
  entry.offset = position_;
  entry.size = static_cast<uint32_t>(size);
  entry.pts = std::max<int64_t>(pts, 0);
  entry.duration = duration;
  entry.key = true;
  PrepareMp4AudioEntry(audioSamples_, entry, sampleRate_);
  if (!WriteBytes(data, size)) return false;
  AppendMp4Entry(audioSamples_, entry);
  payloadBytes_ += entry.size;
  audioBytes_ += entry.size;
  JournalSample(entry, mp4journal::kAudio);
  return true;
}

bool OvixMp4Writer::Finalize() {
  if (!file_) return true;
  // Everything written so far is recoverable before the index goes out, so
  // a crash while completing the file loses nothing.
  FlushJournal();
  if (videoSamples_.empty()) {
    CloseFile();
    return false;
  }
  const off_t end = ftello(file_);
  uint8_t mdatSize[8];
  StoreBe64(mdatSize, static_cast<uint64_t>(end - kMdatStart));
  if (end < kMdatStart + 16 || fseeko(file_, kMdatSizePos, SEEK_SET) != 0 ||
      std::fwrite(mdatSize, 1, sizeof(mdatSize), file_) != sizeof(mdatSize) ||
      fseeko(file_, end, SEEK_SET) != 0) {
    CloseFile();
    return false;
  }

  const std::vector<uint8_t> moov = BuildMp4Moov(MovieParams(), videoSamples_, audioSamples_);

  bool ok = !writeFailed_ && !moov.empty();
  ok = ok && std::fwrite(moov.data(), 1, moov.size(), file_) == moov.size();
  ok = std::fflush(file_) == 0 && ok;
  ok = !std::ferror(file_) && ok;
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (ok) {
    journal_.Remove();
  } else {
    journal_.Close();
  }
  return ok;
}

void OvixMp4Writer::Reset() {
  CloseFile();
  std::vector<Mp4SampleEntry>().swap(videoSamples_);
  std::vector<Mp4SampleEntry>().swap(audioSamples_);
  payloadBytes_ = 0;
  audioBytes_ = 0;
  writeFailed_ = false;
}

bool OvixMp4Writer::WriteBytes(const void* data, size_t size) {
  const size_t written = std::fwrite(data, 1, size, file_);
  position_ += static_cast<int64_t>(written);
  if (written == size && !std::ferror(file_)) return true;
  AfterFailedWrite();
  return false;
}

bool OvixMp4Writer::WritePlanned(const uint8_t* data, const LengthPrefixedPlan& plan) {
  if (plan.passThrough) return WriteBytes(data, plan.outputSize);
  for (const NalUnitSpan& unit : plan.units) {
    uint8_t length[4];
    StoreBe32(length, static_cast<uint32_t>(unit.size));
    if (!WriteBytes(length, sizeof(length)) || !WriteBytes(unit.data, unit.size)) return false;
  }
  return true;
}

void OvixMp4Writer::AfterFailedWrite() {
  // A failed flush may have dropped bytes of samples already accepted, so
  // the file can no longer be reported complete. The stream keeps going
  // from where the file really is, so later offsets stay right.
  writeFailed_ = true;
  std::clearerr(file_);
  const off_t at = ftello(file_);
  if (at >= 0) position_ = at;
}

void OvixMp4Writer::CloseFile() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  journal_.Close();  // the file is incomplete: its journal stays
}

void OvixMp4Writer::StartJournal(const std::string& utf8Path) {
  // Only a regular file can be recovered later; a device or pipe gets none.
  struct stat st {};
  if (!Mp4JournalEnabled() || fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!journal_.Create(JournalPath(utf8Path))) return;
  journal_.AddVideoTrack({static_cast<uint32_t>(kTimescale), width_, height_, fps_, frameDuration_, kMdatStart, sps_,
                          pps_, avcC_});
  FlushJournal();
}

void OvixMp4Writer::JournalSample(const Mp4SampleEntry& entry, uint8_t track) {
  if (!journal_.IsOpen()) return;
  journal_.AddSample({track, entry.key, entry.size, entry.offset, entry.pts, entry.duration, entry.trackDuration});
  if ((track == mp4journal::kVideo && entry.key) ||
      std::chrono::steady_clock::now() - lastJournalFlush_ >= kJournalInterval) {
    FlushJournal();
  }
}

void OvixMp4Writer::FlushJournal() {
  if (!journal_.IsOpen() || !journal_.HasPending()) return;
  // The media bytes reach the disk before the entries that describe them;
  // otherwise a journal could point at bytes a power cut took away.
  if (std::fflush(file_) != 0 || fdatasync(fileno(file_)) != 0) {
    if (std::ferror(file_)) AfterFailedWrite();
    journal_.Close();
    return;
  }
  journal_.Flush();
  lastJournalFlush_ = std::chrono::steady_clock::now();
}

Mp4MovieParams OvixMp4Writer::MovieParams() const {
  return {width_, height_, frameDuration_, avcC_, audioEnabled_, sampleRate_, channels_, bitrate_,
          audioSpecificConfig_};
}

}  // namespace ovix
