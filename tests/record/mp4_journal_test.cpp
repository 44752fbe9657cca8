// The recovery journal beside an open MP4 segment: what it holds while the
// segment is written, that it goes with a completed file and stays with an
// incomplete one, and that its reader keeps the intact prefix of a damaged
// or cut-short journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/sys.h"
#include "record/mp4_box_reader.h"
#include "record/mp4_journal.h"
#include "record/mp4_journal_reader.h"
#include "record/mp4_writer.h"
#include "support/temp_dir.h"

namespace ovix {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};
const Bytes kAsc = {0x11, 0x90};

std::u16string U16(const std::string& utf8) {
  std::u16string out;
  EXPECT_TRUE(sys::Utf8ToUtf16(utf8, out));
  return out;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

Mp4JournalContents Read(const std::string& path) {
  Mp4JournalContents c;
  EXPECT_TRUE(ReadMp4JournalFile(path, c)) << path;
  return c;
}

// The writer's table entries as the journal states them (durations as they
// were when each sample was written).
std::vector<Mp4JournalSample> AsJournaled(const std::vector<int>& order,
                                          const std::vector<Mp4SampleEntry>& videoAtWrite,
                                          const std::vector<Mp4SampleEntry>& audioAtWrite) {
  std::vector<Mp4JournalSample> out;
  size_t v = 0, a = 0;
  for (int track : order) {
    const Mp4SampleEntry& e = track == mp4journal::kVideo ? videoAtWrite[v++] : audioAtWrite[a++];
    out.push_back({static_cast<uint8_t>(track), static_cast<bool>(e.key), e.size, e.offset, e.pts,
                   static_cast<int64_t>(e.duration), e.trackDuration});
  }
  return out;
}

class Mp4JournalTest : public ::testing::Test {
 protected:
  void TearDown() override { SetMp4JournalEnabled(true); }
  test::TempDir dir_{"ovix_journal"};
};

// While a segment is written its journal holds the track parameters the
// writer uses and, after every key frame, every sample written so far, whose
// bytes are already in the file at the offsets it names.
TEST_F(Mp4JournalTest, WhileWritingItDescribesEverySampleUpToTheLastKeyFrame) {
  const std::string path = dir_.File("live.mp4");
  const std::string journal = dir_.File("live.mp4.journal");
  OvixMp4Writer w;
  ASSERT_TRUE(w.Open(U16(path), 320, 240, 25, kSps, kPps));
  ASSERT_TRUE(w.Journaling());
  {
    const Mp4JournalContents c = Read(journal);  // the video track is there at once
    EXPECT_EQ(c.status, Mp4JournalStatus::kComplete);
    ASSERT_TRUE(c.hasVideo);
    const Mp4JournalVideoTrack expected{10'000'000, 320, 240, 25, 400'000, 36, kSps, kPps,
                                        Bytes(w.AvcDecoderConfig().begin(), w.AvcDecoderConfig().end())};
    EXPECT_EQ(c.video, expected);
    EXPECT_FALSE(c.hasAudio);
    EXPECT_TRUE(c.samples.empty());
  }
  std::vector<int> order;
  std::vector<Mp4SampleEntry> videoAtWrite, audioAtWrite;
  // Video key every fourth picture; the audio track switched on after the
  // first pictures, as the recorder does on the first PCM.
  for (int i = 0; i <= 12; ++i) {  // ends on a key picture
    const bool key = i % 4 == 0;
    const Bytes au = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), static_cast<uint8_t>(i), 0x80,
                      static_cast<uint8_t>(0x10 + i)};
    if (i == 2) w.EnableAudioTrack(48000, 2, 96000, kAsc);
    if (i >= 2) {
      const Bytes aac(5 + i, static_cast<uint8_t>(0xA0 + i));
      ASSERT_TRUE(w.WriteAudioSample(aac.data(), aac.size(), (i - 2) * 213'333 + (i % 2) * 9'000, 0));
      audioAtWrite.push_back(w.AudioSamples().back());
      order.push_back(mp4journal::kAudio);
    }
    // Uneven times, and picture 7 at the time of picture 6 (moved on by the writer).
    const int64_t pts = i == 7 ? 2'400'000 : i * 400'000 + (i % 3) * 50'000;
    ASSERT_TRUE(w.WriteVideoSample(au.data(), au.size(), pts, key));
    videoAtWrite.push_back(w.VideoSamples().back());
    order.push_back(mp4journal::kVideo);
    if (!key) continue;
    SCOPED_TRACE(i);
    const Mp4JournalContents c = Read(journal);
    EXPECT_EQ(c.status, Mp4JournalStatus::kComplete);
    EXPECT_EQ(c.samples, AsJournaled(order, videoAtWrite, audioAtWrite));
    EXPECT_EQ(c.hasAudio, i >= 2);
    if (c.hasAudio) {
      EXPECT_EQ(c.audio, (Mp4JournalAudioTrack{48000, 2, 96000, kAsc}));
    }
    const Bytes file = test::ReadFileBytes(path);
    for (const Mp4JournalSample& s : c.samples) {
      ASSERT_LE(static_cast<size_t>(s.offset + s.size), file.size()) << "bytes not on disk before the entry";
    }
    ASSERT_FALSE(c.samples.empty());
    const Mp4JournalSample& last = c.samples.back();
    EXPECT_EQ(file[static_cast<size_t>(last.offset) + 4], 0x65);  // the key picture's own bytes
  }
  // The last entries plus the writer's rule for a duration fixed by the
  // next sample give back the writer's tables exactly: what an index is
  // rebuilt from.
  const Mp4JournalContents c = Read(journal);
  ASSERT_EQ(c.samples.size(), order.size());
  std::vector<Mp4JournalSample> video, audio;
  for (const Mp4JournalSample& s : c.samples) {
    std::vector<Mp4JournalSample>& table = s.track == mp4journal::kVideo ? video : audio;
    if (!table.empty()) {
      Mp4JournalSample& prev = table.back();
      const int64_t d = s.pts - prev.pts;
      if (s.track == mp4journal::kVideo) {
        prev.duration = d > 0 ? d : c.video.frameDuration;
        prev.trackDuration = static_cast<uint32_t>(prev.duration);
      } else if (d > 0) {
        prev.duration = d;
        const int64_t inRate = (d * c.audio.sampleRate + 5'000'000) / 10'000'000;
        if (inRate != 0) prev.trackDuration = static_cast<uint32_t>(inRate);
      }
    }
    table.push_back(s);
  }
  const auto same = [](const std::vector<Mp4JournalSample>& rebuilt, const std::vector<Mp4SampleEntry>& table) {
    ASSERT_EQ(rebuilt.size(), table.size());
    for (size_t k = 0; k < table.size(); ++k) {
      EXPECT_EQ(rebuilt[k].offset, table[k].offset) << k;
      EXPECT_EQ(rebuilt[k].size, table[k].size) << k;
      EXPECT_EQ(rebuilt[k].pts, table[k].pts) << k;
      EXPECT_EQ(rebuilt[k].duration, table[k].duration) << k;
      EXPECT_EQ(rebuilt[k].trackDuration, table[k].trackDuration) << k;
      EXPECT_EQ(rebuilt[k].key, static_cast<bool>(table[k].key)) << k;
    }
  };
  same(video, w.VideoSamples());
  same(audio, w.AudioSamples());
  ASSERT_TRUE(w.Finalize());
  EXPECT_FALSE(Exists(journal));
}

TEST_F(Mp4JournalTest, IncompleteFilesKeepTheirJournalAndTheSwitchTurnsItOff) {
  const Bytes v = {0x65, 0x88};
  const Bytes a = {0x21, 0x10, 0x04};
  {  // Finalize fails without a video sample: the journal stays, readable.
    const std::string path = dir_.File("no_video.mp4");
    const std::string journal = dir_.File("no_video.mp4.journal");
    OvixMp4Writer w;
    ASSERT_TRUE(w.Open(U16(path), 64, 48, 30, kSps, kPps));
    w.EnableAudioTrack(48000, 2, 0, kAsc);
    ASSERT_TRUE(w.WriteAudioSample(a.data(), a.size(), 0, 0));
    EXPECT_FALSE(w.Finalize());
    const Mp4JournalContents c = Read(journal);
    EXPECT_EQ(c.status, Mp4JournalStatus::kComplete);
    EXPECT_TRUE(c.hasAudio);
    EXPECT_EQ(c.audio.bitrate, 128000);
    ASSERT_EQ(c.samples.size(), 1u);
    EXPECT_EQ(c.samples[0].track, mp4journal::kAudio);
    EXPECT_EQ(c.samples[0].offset, 52);
  }
  {  // A file abandoned by Reset keeps its journal.
    const std::string path = dir_.File("reset.mp4");
    const std::string journal = dir_.File("reset.mp4.journal");
    OvixMp4Writer w;
    ASSERT_TRUE(w.Open(U16(path), 64, 48, 30, kSps, kPps));
    ASSERT_TRUE(w.WriteVideoSample(v.data(), v.size(), 0, true));
    w.Reset();
    EXPECT_EQ(Read(journal).samples.size(), 1u);
  }
  {  // Switched off: no journal is made.
    SetMp4JournalEnabled(false);
    const std::string path = dir_.File("off.mp4");
    OvixMp4Writer w;
    ASSERT_TRUE(w.Open(U16(path), 64, 48, 30, kSps, kPps));
    EXPECT_FALSE(w.Journaling());
    ASSERT_TRUE(w.WriteVideoSample(v.data(), v.size(), 0, true));
    EXPECT_FALSE(Exists(path + ".journal"));
    EXPECT_TRUE(w.Finalize());
  }
}

// A small real journal: file header, video track, a batch, the audio track,
// two more batches.
struct RealJournal {
  Bytes bytes;
  std::vector<size_t> recordEnds;  // offsets where intact prefixes end
  std::vector<size_t> samplesAt;   // samples read up to each of those ends
  std::vector<Mp4JournalSample> samples;
};

RealJournal MakeRealJournal(test::TempDir& dir) {
  const std::string path = dir.File("small.mp4");
  const std::string journal = dir.File("small.mp4.journal");
  RealJournal r;
  OvixMp4Writer w;
  EXPECT_TRUE(w.Open(U16(path), 64, 48, 30, kSps, kPps));
  const Bytes v = {0x65, 0x88, 0x84};
  const Bytes a = {0x21, 0x10, 0x04};
  EXPECT_TRUE(w.WriteVideoSample(v.data(), v.size(), 0, true));
  w.EnableAudioTrack(44100, 1, 0, kAsc);
  EXPECT_TRUE(w.WriteAudioSample(a.data(), a.size(), 0, 0));
  EXPECT_TRUE(w.WriteVideoSample(v.data(), v.size(), 333'333, true));
  EXPECT_TRUE(w.WriteAudioSample(a.data(), a.size(), 232'199, 0));
  EXPECT_TRUE(w.WriteVideoSample(v.data(), v.size(), 666'666, true));
  w.Reset();
  r.bytes = test::ReadFileBytes(journal);
  // Walk the records by their length fields.
  size_t at = mp4journal::kFileHeaderSize;
  r.recordEnds.push_back(at);
  while (at + mp4journal::kRecordHeaderSize <= r.bytes.size()) {
    const uint32_t n = static_cast<uint32_t>(r.bytes[at + 1]) << 24 | r.bytes[at + 2] << 16 | r.bytes[at + 3] << 8 |
                       r.bytes[at + 4];
    at += mp4journal::kRecordHeaderSize + n + mp4journal::kRecordTrailerSize;
    r.recordEnds.push_back(at);
  }
  const Mp4JournalContents all = ReadMp4Journal(r.bytes);
  r.samples = all.samples;
  for (size_t end : r.recordEnds) r.samplesAt.push_back(ReadMp4Journal({r.bytes.data(), end}).samples.size());
  return r;
}

TEST_F(Mp4JournalTest, EveryCutLengthGivesTheIntactPrefix) {
  const RealJournal j = MakeRealJournal(dir_);
  ASSERT_EQ(j.recordEnds.size(), 6u);  // header, video, batch, audio, batch, batch
  ASSERT_EQ(j.recordEnds.back(), j.bytes.size());
  ASSERT_EQ(j.samples.size(), 5u);
  EXPECT_EQ(j.samplesAt, (std::vector<size_t>{0, 0, 1, 1, 3, 5}));
  for (size_t cut = 0; cut <= j.bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    // An exact copy, so a read past the cut is caught by the sanitizers.
    const Bytes prefix(j.bytes.begin(), j.bytes.begin() + static_cast<ptrdiff_t>(cut));
    const Mp4JournalContents c = ReadMp4Journal(prefix);
    size_t k = 0;
    while (k + 1 < j.recordEnds.size() && j.recordEnds[k + 1] <= cut) ++k;
    const bool onBoundary = cut >= mp4journal::kFileHeaderSize && j.recordEnds[k] == cut;
    EXPECT_EQ(c.status, onBoundary ? Mp4JournalStatus::kComplete : Mp4JournalStatus::kTruncated);
    EXPECT_EQ(c.validBytes, cut < mp4journal::kFileHeaderSize ? 0 : j.recordEnds[k]);
    EXPECT_EQ(c.samples, std::vector<Mp4JournalSample>(j.samples.begin(),
                                                       j.samples.begin() + static_cast<ptrdiff_t>(j.samplesAt[k])));
    EXPECT_EQ(c.hasVideo, cut >= j.recordEnds[1]);
    EXPECT_EQ(c.hasAudio, cut >= j.recordEnds[3]);
  }
}

TEST_F(Mp4JournalTest, DamagedBytesStopTheReaderAtTheRecordBefore) {
  const RealJournal j = MakeRealJournal(dir_);
  ASSERT_EQ(j.recordEnds.size(), 6u);
  const struct {
    const char* what;
    size_t at;
    uint8_t xorWith;
    Mp4JournalStatus status;
    size_t intactRecords;  // index into recordEnds
  } cases[] = {
      {"magic", 0, 0x01, Mp4JournalStatus::kBadHeader, 0},
      {"version", 9, 0x02, Mp4JournalStatus::kBadHeader, 0},
      {"video track type", j.recordEnds[1 - 1], 0x07, Mp4JournalStatus::kDamaged, 0},
      {"video track length, huge", j.recordEnds[0] + 1, 0x80, Mp4JournalStatus::kDamaged, 0},
      {"video track length, small", j.recordEnds[0] + 4, 0x01, Mp4JournalStatus::kDamaged, 0},
      {"mdat start", j.recordEnds[0] + 35, 0x10, Mp4JournalStatus::kDamaged, 0},
      {"first batch's count", j.recordEnds[1] + 8, 0x01, Mp4JournalStatus::kDamaged, 1},
      {"first batch's crc", j.recordEnds[2] - 1, 0xFF, Mp4JournalStatus::kDamaged, 1},
      {"audio track rate", j.recordEnds[2] + 6, 0x40, Mp4JournalStatus::kDamaged, 2},
      {"last batch's sample size", j.recordEnds[4] + 11, 0x04, Mp4JournalStatus::kDamaged, 4},
      {"the very last byte", j.bytes.size() - 1, 0x01, Mp4JournalStatus::kDamaged, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = j.bytes;
    ASSERT_LT(c.at, bytes.size());
    bytes[c.at] ^= c.xorWith;
    const Mp4JournalContents r = ReadMp4Journal(bytes);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.validBytes, c.status == Mp4JournalStatus::kBadHeader ? 0 : j.recordEnds[c.intactRecords]);
    EXPECT_EQ(r.samples.size(), j.samplesAt[c.intactRecords]);
  }
  // Garbage after a complete journal and an empty input.
  Bytes tail = j.bytes;
  tail.insert(tail.end(), {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
  const Mp4JournalContents r = ReadMp4Journal(tail);
  EXPECT_EQ(r.status, Mp4JournalStatus::kDamaged);
  EXPECT_EQ(r.validBytes, j.bytes.size());
  EXPECT_EQ(ReadMp4Journal({}).samples.size(), 0u);
  // A second video track record is damage, and the first one stays.
  Bytes twice = j.bytes;
  twice.insert(twice.end(), j.bytes.begin() + static_cast<ptrdiff_t>(j.recordEnds[0]),
               j.bytes.begin() + static_cast<ptrdiff_t>(j.recordEnds[1]));
  const Mp4JournalContents d = ReadMp4Journal(twice);
  EXPECT_EQ(d.status, Mp4JournalStatus::kDamaged);
  EXPECT_EQ(d.validBytes, j.bytes.size());
  EXPECT_TRUE(d.hasVideo);
  EXPECT_EQ(d.samples.size(), j.samplesAt.back());
}

}  // namespace
}  // namespace ovix
