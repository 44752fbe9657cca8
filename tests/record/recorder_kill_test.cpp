// Recording processes killed with SIGKILL at many points, splits and the
// final stop among them. After every segment that kept its journal is
// recovered, every file plays, together they hold the pictures written up
// to about a second before the kill, and the segments completed before the
// kill are untouched.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "recorder_fixture.h"
#include "record/big_endian.h"
#include "record/mp4_journal_reader.h"
#include "record/mp4_recovery.h"

extern char** environ;

namespace ovix::test {
namespace {

#ifndef OVIX_KILL_POINTS
#define OVIX_KILL_POINTS 56
#endif
#ifndef OVIX_KILL_PARALLEL
#define OVIX_KILL_PARALLEL 6
#endif

constexpr int kFps = 30;
constexpr int kGop = 15;
constexpr int kFrames = 100;  // what a child records before its final stop, 3.3 s
// A sample is journaled at the latest with the next key frame or a second
// after the last flush; a frame may wait in the queue and one be in hand.
constexpr int kMaxLoss = kFps + 8 + 1;

// Where a child is killed: `delay` after it starts recording (no mark), or
// after it reaches the marked segment close (see recorder_kill_child.cpp).
struct KillPoint {
  int frames = kFrames;
  int mark = 0;  // 0 none, k > 0 the k-th split, -1 the final stop
  bool hold = false;
  std::chrono::microseconds delay{0};
};

// A fixed seed: the same points every run. A quarter are at a split and an
// eighth at the final stop for certain: half of those held there before the
// segment's index is written, the others killed within the next
// milliseconds (in the index write, the journal's removal or the next
// segment's opening). The rest fall anywhere in the first 3 seconds.
std::vector<KillPoint> KillPoints(int count) {
  std::mt19937 random(20261213);
  const auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
  std::vector<KillPoint> points;
  for (int i = 0; i < count; ++i) {
    KillPoint p;
    switch (i % 8) {
      case 0:  // the split that closes segment 1, 2 or 3
      case 1:
        p.mark = static_cast<int>(uniform(1, 3));
        p.hold = i % 8 == 0;
        p.delay = std::chrono::microseconds(p.hold ? 0 : uniform(0, 20'000));
        break;
      case 2:  // the final stop after any number of frames
        p.frames = static_cast<int>(uniform(5, kFrames));
        p.mark = -1;
        p.hold = (i / 8) % 2 == 0;
        p.delay = std::chrono::microseconds(p.hold ? 0 : uniform(0, 5'000));
        break;
      default:  // anywhere in the first 3 seconds, well before the final stop
        p.delay = std::chrono::microseconds(uniform(0, 3'000'000));
    }
    points.push_back(p);
  }
  return points;
}

struct Outcome {
  bool killed = false;   // rather than ending on its own
  bool marked = false;   // reached its mark
  int handed = 0;        // frames the child saw written
  int recovered = -1;    // pictures in the folder's files after recovery
  int segments = 0;
  int finalised = 0;     // segments complete before the kill
  bool recoveredOpen = false;  // the open segment was recovered from its journal
  bool emptyTail = false;      // the last segment had no sample on the disk yet
};

// Runs one child to its kill point; the folder keeps its files.
Outcome KillChild(const KillPoint& p, const std::string& dir, const std::string& stream) {
  Outcome o;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return o;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // the copy loses close-on-exec
  const std::string out = dir + "/kill.mp4", frames = std::to_string(p.frames), mark = std::to_string(p.mark),
                    hold = p.hold ? "1" : "0";
  const char* argv[] = {OVIX_KILL_CHILD, out.c_str(), stream.c_str(), frames.c_str(), mark.c_str(), hold.c_str(),
                        nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, OVIX_KILL_CHILD, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    ADD_FAILURE() << "spawn: " << std::strerror(spawned);
    return o;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point never = Clock::time_point::max();
  Clock::time_point killAt = never;
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
  bool ended = false, sawEnd = false, sentKill = false;
  while (!ended) {
    const Clock::time_point now = Clock::now();
    if (!sentKill && (now >= killAt || now >= giveUp)) {
      EXPECT_LT(now, giveUp) << "the child never reached its kill point";
      kill(pid, SIGKILL);
      sentKill = true;
    }
    const Clock::time_point wake = sentKill ? giveUp + std::chrono::seconds(10) : std::min(killAt, giveUp);
    pollfd pfd{fds[0], POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    if (poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(wait, 0, 1000))) <= 0) continue;
    char bytes[256];
    const ssize_t n = read(fds[0], bytes, sizeof bytes);
    if (n <= 0) {
      ended = n == 0 || errno != EINTR;
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const Clock::time_point at = Clock::now();
      if (bytes[i] == 'f') ++o.handed;
      if (bytes[i] == 'E') sawEnd = true;
      if (bytes[i] == 'R' && p.mark == 0) killAt = at + p.delay;
      if (bytes[i] == 'M') {
        o.marked = true;
        killAt = at + p.delay;
      }
    }
  }
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // A kill sent just after the child ended on its own does not count.
  o.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!o.killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && sawEnd) << "status " << status;
  }
  return o;
}

std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Recovers what the kill left in the folder and judges every file.
void RecoverAndCheck(const std::string& dir, const std::vector<std::string>& inputMd5s, Outcome& o) {
  std::vector<std::string> segments;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().string();
    if (f.ends_with(".mp4")) segments.push_back(f);
  }
  std::sort(segments.begin(), segments.end());  // yyyymmdd_hhmmss_mmm_index: the order they were opened in
  o.segments = static_cast<int>(segments.size());
  std::vector<std::string> md5s;
  size_t recoveredPictures = 0;
  for (size_t k = 0; k < segments.size(); ++k) {
    const std::string& f = segments[k];
    SCOPED_TRACE(f);
    const bool last = k + 1 == segments.size();
    const std::string journal = f + ".journal";
    const bool completed = !std::filesystem::exists(journal);
    if (completed) {
      if (last && std::filesystem::file_size(f) <= 52) {
        // Killed between opening the file and its journal: only the file's
        // own header, no sample.
        o.emptyTail = true;
        continue;
      }
      // Completed before the kill: recovery leaves it alone.
      const std::string before = ReadAll(f);
      EXPECT_EQ(RecoverMp4Segment(f).result, Mp4RecoveryResult::kNoJournal);
      EXPECT_TRUE(ReadAll(f) == before) << "a completed segment changed";
      ++o.finalised;
    } else {
      EXPECT_TRUE(last) << "only the segment being written keeps its journal";
      Mp4JournalContents contents;
      const bool readable = ReadMp4JournalFile(journal, contents);
      size_t journaledVideo = 0;
      for (const Mp4JournalSample& s : contents.samples) journaledVideo += readable && s.track == mp4journal::kVideo;
      const Mp4RecoveryReport r = RecoverMp4Segment(f);
      if (!journaledVideo && r.result != Mp4RecoveryResult::kRecovered) {
        // Killed before the journal named a picture: nothing to recover yet.
        EXPECT_TRUE(r.result == Mp4RecoveryResult::kNoCompleteSample ||
                    r.result == Mp4RecoveryResult::kUnusableJournal)
            << r.message;
        o.emptyTail = true;
        continue;
      }
      EXPECT_EQ(r.result, Mp4RecoveryResult::kRecovered) << r.message;
      // A kill loses no written byte: every journaled picture is kept.
      EXPECT_EQ(r.missingSamples, 0u);
      EXPECT_EQ(r.videoSamples, journaledVideo);
      recoveredPictures = journaledVideo;
      EXPECT_FALSE(std::filesystem::exists(journal));
      o.recoveredOpen = true;
    }
    EXPECT_EQ(RunShell("ffprobe -v error '" + f + "' 2>&1 >/dev/null"), "");
    const DecodedFile d = DecodeFile(f);
    EXPECT_EQ(d.errors, "");
    EXPECT_GT(d.pictures.size(), 0u);
    if (!completed) {
      EXPECT_EQ(d.pictures.size(), recoveredPictures);
    }
    if (completed) {
      EXPECT_EQ(d.streams, 2);  // every segment closed normally got PCM
    }
    md5s.insert(md5s.end(), d.pictures.begin(), d.pictures.end());
  }
  o.recovered = static_cast<int>(md5s.size());
  ASSERT_LE(md5s.size(), inputMd5s.size());
  EXPECT_TRUE(std::equal(md5s.begin(), md5s.end(), inputMd5s.begin())) << "the pictures are not the input's first ones";
}

using RecorderKillTest = RecorderTest;

TEST_F(RecorderKillTest, AKilledRecordingLeavesPlayableSegmentsAndLosesAtMostASecond) {
  const auto start = std::chrono::steady_clock::now();
  // A key frame every kGop pictures, stamped at 30 a second.
  const auto units = MakeH264Stream(320, 240, kGop, kFrames);
  ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));
  const std::string stream = dir_ + "/input.bin", annexB = dir_ + "/input.h264";
  {
    std::ofstream out(stream, std::ios::binary);
    for (const auto& u : units) {
      uint8_t size[4];
      StoreBe32(size, static_cast<uint32_t>(u.size()));
      out.write(reinterpret_cast<const char*>(size), 4);
      out.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    }
  }
  WriteAnnexB(annexB, units);
  const std::vector<std::string> inputMd5s = DecodeFile(annexB).pictures;
  ASSERT_EQ(inputMd5s.size(), units.size());

  const std::vector<KillPoint> points = KillPoints(OVIX_KILL_POINTS);
  std::vector<Outcome> outcomes(points.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> runners;
  for (int t = 0; t < OVIX_KILL_PARALLEL; ++t)
    runners.emplace_back([&] {
      for (size_t i; (i = next++) < points.size();) {
        SCOPED_TRACE("kill point " + std::to_string(i));
        const std::string dir = dir_ + "/p" + std::to_string(i);
        std::filesystem::create_directory(dir);
        outcomes[i] = KillChild(points[i], dir, stream);
        RecoverAndCheck(dir, inputMd5s, outcomes[i]);
      }
    });
  for (std::thread& t : runners) t.join();

  int killed = 0, inSplit = 0, inStop = 0, closeCut = 0, recoveredOpen = 0, emptyTail = 0;
  int minLost = kFrames, maxLost = -kFrames;
  for (size_t i = 0; i < points.size(); ++i) {
    const KillPoint& p = points[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE("kill point " + std::to_string(i) + " mark " + std::to_string(p.mark) + " delay " +
                 std::to_string(p.delay.count()) + " us, handed " + std::to_string(o.handed));
    // Only a child let go on after the final stop's mark may end first.
    EXPECT_TRUE(p.mark == 0 || o.marked);
    EXPECT_TRUE(o.killed || (p.mark < 0 && !p.hold));
    // A child not killed within its recording ended normally: every frame in
    // completed segments.
    if (!o.killed) {
      EXPECT_EQ(o.recovered, p.frames);
      EXPECT_FALSE(o.recoveredOpen);
    }
    killed += o.killed;
    inSplit += o.killed && p.mark > 0;
    inStop += o.killed && p.mark < 0;
    recoveredOpen += o.recoveredOpen;
    // The closing segment itself was cut short and recovered.
    closeCut += o.killed && p.mark != 0 && o.recoveredOpen && (p.mark < 0 || o.segments == p.mark);
    emptyTail += o.emptyTail;
    // Every picture handed over is in the files, but for those written
    // after the last journal flush; the frame being written may be there too.
    const int lost = o.handed - o.recovered;
    EXPECT_LE(lost, kMaxLoss);
    EXPECT_GE(lost, -1);
    if (o.recovered == 0) {
      EXPECT_TRUE(o.emptyTail);
    }
    // A segment is only without a sample when its first picture had not
    // been written: at the start, or at a split.
    if (o.emptyTail) {
      EXPECT_EQ(o.handed % kFps, 0);
    }
    minLost = std::min(minLost, lost);
    maxLost = std::max(maxLost, lost);
    // A hold in a close stops before its index is written: the segment is
    // recovered from its journal, with every picture handed over.
    if (p.hold) {
      EXPECT_TRUE(o.recoveredOpen);
      EXPECT_EQ(o.finalised, o.segments - 1);
    }
  }
  EXPECT_GE(killed, std::min<int>(50, static_cast<int>(points.size()) - 2));
  EXPECT_GE(inSplit, static_cast<int>(points.size()) / 4);
  EXPECT_GE(inStop, static_cast<int>(points.size()) / 16);
  EXPECT_GE(recoveredOpen, killed * 3 / 4);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("kill points=%zu killed=%d inSplit=%d inFinalStop=%d closeCutShort=%d recoveredOpen=%d emptyTail=%d "
              "lost=%d..%d frames wall=%.1fs\n",
              points.size(), killed, inSplit, inStop, closeCut, recoveredOpen, emptyTail, minLost, maxLost, seconds);
}

}  // namespace
}  // namespace ovix::test
