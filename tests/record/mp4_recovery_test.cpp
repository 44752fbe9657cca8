// Recovering a segment its writer never completed: after a crash at any
// sample, and after the damage a crash or power cut leaves (a sample cut
// short or never written, an index half written, a damaged journal), the
// recovered file is byte for byte the file the writer completes after the
// same samples; a file that cannot be recovered is left as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/sys.h"
#include "record/av_test_streams.h"
#include "record/mp4_box_reader.h"
#include "record/mp4_journal.h"
#include "record/mp4_journal_reader.h"
#include "record/mp4_recovery.h"
#include "record/mp4_writer.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace ovix {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kFrames = 41;  // ends on a key picture (a key every tenth)
constexpr int kSampleRate = 48000;
constexpr int64_t kFrameTime = 333'333;

struct Step {
  bool video;
  size_t index;
};

// A real H.264 and AAC stream, written in the order a recorder interleaves
// them: after each picture, the audio frames up to its time.
struct Source {
  test::H264Stream h264;
  test::AacStream aac;
  std::vector<Step> steps;
  std::string error;

  static int64_t AudioPts(size_t i) { return static_cast<int64_t>(i) * 1024 * 10'000'000 / kSampleRate; }

  static const Source& Get() {
    static const Source s = [] {
      Source s;
      test::H264Options options;
      options.frames = kFrames;
      options.gop = 10;
      s.h264 = test::EncodeH264(options, s.error);
      if (s.error.empty()) s.aac = test::EncodeAacSine(kSampleRate, 2, 58 * 1024, s.error);
      size_t audio = 0;
      for (size_t v = 0; v < s.h264.accessUnits.size(); ++v) {
        s.steps.push_back({true, v});
        for (; audio < s.aac.frames.size() && AudioPts(audio) <= static_cast<int64_t>(v) * kFrameTime; ++audio)
          s.steps.push_back({false, audio});
      }
      return s;
    }();
    return s;
  }
};

std::u16string U16(const std::string& utf8) {
  std::u16string out;
  EXPECT_TRUE(sys::Utf8ToUtf16(utf8, out));
  return out;
}

void WriteSteps(OvixMp4Writer& w, size_t from, size_t to) {
  const Source& s = Source::Get();
  for (size_t i = from; i < to; ++i) {
    const Step& step = s.steps[i];
    if (step.video) {
      const Bytes& au = s.h264.accessUnits[step.index];
      ASSERT_TRUE(w.WriteVideoSample(au.data(), au.size(), static_cast<int64_t>(step.index) * kFrameTime,
                                     s.h264.keys[step.index]));
    } else {
      if (!w.AudioEnabled()) w.EnableAudioTrack(kSampleRate, 2, 128000, s.aac.audioSpecificConfig);
      const Bytes& f = s.aac.frames[step.index];
      ASSERT_TRUE(w.WriteAudioSample(f.data(), f.size(), Source::AudioPts(step.index), 0));
    }
  }
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class Mp4RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Source::Get().error, ""); }

  // The file the writer completes after the first `count` steps.
  Bytes Completed(size_t count) {
    const std::string path = dir_.File("reference_" + std::to_string(count) + ".mp4");
    OvixMp4Writer w;
    const Source& s = Source::Get();
    EXPECT_TRUE(w.Open(U16(path), 320, 240, 30, s.h264.sps, s.h264.pps));
    WriteSteps(w, 0, count);
    EXPECT_TRUE(w.Finalize());
    return test::ReadFileBytes(path);
  }

  // What a process killed now leaves: the segment and its journal as the
  // disk has them (bytes still in the writer's own buffer are lost).
  void Snapshot(const std::string& live, const std::string& name) {
    WriteFile(dir_.File(name), test::ReadFileBytes(live));
    WriteFile(dir_.File(name + ".journal"), test::ReadFileBytes(live + ".journal"));
  }

  test::TempDir dir_{"ovix_recovery"};
};

// A crash after every single sample: the recovered file is the completed
// file of the samples the journal had, which are at least all up to the
// last key picture.
TEST_F(Mp4RecoveryTest, AfterACrashAtAnySampleTheFileIsTheOneFinalizeWrites) {
  const Source& s = Source::Get();
  const std::string live = dir_.File("live.mp4");
  dir_.File("live.mp4.journal");
  OvixMp4Writer w;
  ASSERT_TRUE(w.Open(U16(live), 320, 240, 30, s.h264.sps, s.h264.pps));
  size_t lastKeyStep = 0;
  for (size_t k = 0; k < s.steps.size(); ++k) {
    WriteSteps(w, k, k + 1);
    if (s.steps[k].video && s.h264.keys[s.steps[k].index]) lastKeyStep = k;
    const std::string name = "crash_" + std::to_string(k) + ".mp4";
    Snapshot(live, name);
    SCOPED_TRACE(name);
    const Mp4RecoveryReport r = RecoverMp4Segment(dir_.Path() + "/" + name);
    ASSERT_EQ(r.result, Mp4RecoveryResult::kRecovered) << r.message;
    const size_t kept = r.videoSamples + r.audioSamples;
    EXPECT_GE(kept, lastKeyStep + 1);
    EXPECT_LE(kept, k + 1);
    EXPECT_EQ(r.missingSamples, 0u);
    EXPECT_TRUE(test::ReadFileBytes(dir_.Path() + "/" + name) == Completed(kept)) << kept << " samples";
    EXPECT_FALSE(Exists(dir_.Path() + "/" + name + ".journal"));
  }
  w.Reset();

  // An independent reader agrees: the last recovered file probes and
  // decodes without a complaint and holds every picture it was given.
  const std::string last = dir_.Path() + "/crash_" + std::to_string(s.steps.size() - 1) + ".mp4";
  EXPECT_EQ(test::RunShell("ffprobe -v error '" + last + "' 2>&1"), "");
  EXPECT_EQ(test::RunShell("ffmpeg -nostdin -v error -i '" + last + "' -f null - 2>&1"), "");
  EXPECT_EQ(test::RunShell("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames "
                           "-of csv=p=0 '" + last + "'"),
            std::to_string(kFrames) + "\n");
}

// Damage on top of a crash with every sample journaled.
TEST_F(Mp4RecoveryTest, DamageIsCutAwayOrTheFileIsLeftAsItWas) {
  const Source& s = Source::Get();
  const size_t all = s.steps.size();
  const std::string live = dir_.File("live.mp4");
  dir_.File("live.mp4.journal");
  OvixMp4Writer w;
  ASSERT_TRUE(w.Open(U16(live), 320, 240, 30, s.h264.sps, s.h264.pps));
  WriteSteps(w, 0, all);  // the last step is a key picture: everything is journaled
  const Bytes media = test::ReadFileBytes(live);
  const Bytes journal = test::ReadFileBytes(live + ".journal");
  const Mp4SampleEntry lastVideo = w.VideoSamples().back();
  w.Reset();
  Mp4JournalContents contents = ReadMp4Journal(journal);
  ASSERT_EQ(contents.samples.size(), all);
  ASSERT_TRUE(s.steps.back().video);
  const Bytes completed = Completed(all);

  // The samples of the journal's first batches, up to a byte in the middle.
  const size_t middle = journal.size() / 2;
  const size_t keptBeforeMiddle = ReadMp4Journal(std::span(journal).first(middle)).samples.size();
  ASSERT_GT(keptBeforeMiddle, 0u);
  ASSERT_LT(keptBeforeMiddle, all);

  enum class Expect { kCompletedAfter, kUntouched };
  struct Case {
    const char* name;
    Bytes media;
    Bytes journal;  // empty: none
    Mp4RecoveryResult result;
    size_t kept;  // samples, for kCompletedAfter
    Expect expect;
  };
  const auto cut = [](Bytes b, size_t size) {
    b.resize(size);
    return b;
  };
  Bytes zeroed = media;
  std::fill(zeroed.begin() + lastVideo.offset, zeroed.begin() + lastVideo.offset + lastVideo.size, 0);
  Bytes flipped = journal;
  flipped[middle] ^= 0x20;
  Bytes alien = journal;
  alien[0] = 'X';
  // An intact journal whose sixth entry has a time no recording reaches.
  const std::string craftedPath = dir_.File("crafted.journal");
  {
    OvixMp4Journal crafted;
    ASSERT_TRUE(crafted.Create(craftedPath));
    crafted.AddVideoTrack(contents.video);
    bool audioAdded = false;
    for (size_t i = 0; i < 6; ++i) {
      Mp4JournalSample e = contents.samples[i];
      if (i == 5) e.pts = INT64_MAX - 1;
      if (e.track == mp4journal::kAudio && !audioAdded) {
        crafted.AddAudioTrack(contents.audio);
        audioAdded = true;
      }
      crafted.AddSample(e);
    }
    ASSERT_TRUE(crafted.Flush());
    crafted.Close();
  }
  const Bytes halfIndex = cut(completed, media.size() + (completed.size() - media.size()) / 2);
  const std::vector<Case> cases = {
      {"crash", media, journal, Mp4RecoveryResult::kRecovered, all, Expect::kCompletedAfter},
      {"last picture cut short", cut(media, media.size() - 1), journal, Mp4RecoveryResult::kRecovered, all - 1,
       Expect::kCompletedAfter},
      {"last picture never written (zeros)", zeroed, journal, Mp4RecoveryResult::kRecovered, all - 1,
       Expect::kCompletedAfter},
      {"garbage after the last sample", [&] {
         Bytes b = media;
         b.insert(b.end(), 5000, 0x5A);
         return b;
       }(), journal, Mp4RecoveryResult::kRecovered, all, Expect::kCompletedAfter},
      {"index half written", halfIndex, journal, Mp4RecoveryResult::kRecovered, all, Expect::kCompletedAfter},
      {"completed, journal not yet removed", completed, journal, Mp4RecoveryResult::kRecovered, all,
       Expect::kCompletedAfter},
      {"journal damaged in the middle", media, flipped, Mp4RecoveryResult::kRecovered, keptBeforeMiddle,
       Expect::kCompletedAfter},
      {"journal cut in the middle", media, cut(journal, middle), Mp4RecoveryResult::kRecovered, keptBeforeMiddle,
       Expect::kCompletedAfter},
      {"a time beyond any recording", media, test::ReadFileBytes(craftedPath), Mp4RecoveryResult::kRecovered, 5,
       Expect::kCompletedAfter},
      {"no journal", media, {}, Mp4RecoveryResult::kNoJournal, 0, Expect::kUntouched},
      {"not a journal", media, alien, Mp4RecoveryResult::kUnusableJournal, 0, Expect::kUntouched},
      {"journal without its track", media, cut(journal, mp4journal::kFileHeaderSize),
       Mp4RecoveryResult::kUnusableJournal, 0, Expect::kUntouched},
      {"not a segment", Bytes(media.size(), 0x33), journal, Mp4RecoveryResult::kNotASegment, 0, Expect::kUntouched},
      {"cut before the first picture ended", cut(media, 60), journal, Mp4RecoveryResult::kNoCompleteSample, 0,
       Expect::kUntouched},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("case_" + std::to_string(n++) + ".mp4");
    const std::string journalPath = dir_.File(std::filesystem::path(path).filename().string() + ".journal");
    WriteFile(path, c.media);
    if (!c.journal.empty()) WriteFile(journalPath, c.journal);
    const Mp4RecoveryReport r = RecoverMp4Segment(path);
    EXPECT_EQ(r.result, c.result) << r.message;
    EXPECT_FALSE(r.message.empty());
    if (c.expect == Expect::kUntouched) {
      EXPECT_TRUE(test::ReadFileBytes(path) == c.media);
      EXPECT_EQ(Exists(journalPath), !c.journal.empty()) << "a journal that could not be used is kept";
      continue;
    }
    EXPECT_EQ(r.videoSamples + r.audioSamples, c.kept);
    EXPECT_TRUE(test::ReadFileBytes(path) == (c.kept == all ? completed : Completed(c.kept)));
    EXPECT_FALSE(Exists(journalPath));
    // Once recovered, again is nothing to do.
    const Bytes recovered = test::ReadFileBytes(path);
    EXPECT_EQ(RecoverMp4Segment(path).result, Mp4RecoveryResult::kNoJournal);
    EXPECT_TRUE(test::ReadFileBytes(path) == recovered);
  }
  EXPECT_EQ(RecoverMp4Segment(dir_.Path() + "/missing.mp4").result, Mp4RecoveryResult::kNotASegment);
}

}  // namespace
}  // namespace ovix
