// The file source, measured two ways on files ffmpeg makes at start-up:
//  - decode throughput: a 1080p30 H.264 file played through the source with
//    pacing off (every picture delivered as NV12 as soon as it is decoded),
//    against `ffmpeg -i FILE -pix_fmt nv12 -f null -` decoding the same file
//    to NV12, both timed by the wall clock;
//  - pacing accuracy: a 60 fps file played at its own pace, each picture's
//    delivery time minus its due time, median and 99th percentile; the anchor is a plain
//    sleep_until loop on the same 60 fps schedule, the scheduler's own
//    lateness.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/port_base.h"
#include "file/file_source.h"
#include "ovixcapture.h"
#include "run_times.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string gDir;
std::string gHdFile;    // 1920x1080, 30 fps, 10 s of H.264
std::string gFastFile;  // 640x360, 60 fps, 10 s of H.264
constexpr int kHdFrames = 300;
constexpr int kFastFrames = 600;

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double gOurCpu = 0, gFfmpegCpu = 0;  // per play, seconds

bool MakeFile(const std::string& path, const std::string& args) {
  const std::string command = "ffmpeg -v error -y " + args + " " + path;
  return std::system(command.c_str()) == 0;
}

// One play of a file through a file source: pictures counted, their
// delivery times kept, done at the end event.
class Play {
 public:
  Play(const std::string& path, bool paced) {
    OvixFileSourceConfig c{};
    for (size_t i = 0; i < path.size() && i + 1 < OVIX_PATH_SIZE; ++i) c.path[i] = static_cast<OvixWChar>(path[i]);
    source_ = OVIX_CreateFileSource(&c);
    if (!source_) return;
    static_cast<ovix::OvixFileSource*>(ovix::OvixPortBase::FromHandle(source_))->SetPacing(paced);
    OVIX_SetVideoFrameCallback(OVIX_FileSourceGetVideoOutput(source_), &Play::OnVideo, this);
    OVIX_FileSourceSetEventCallback(source_, &Play::OnEvent, this);
    deliveries_.reserve(kFastFrames + 16);
  }
  ~Play() {
    if (source_) OVIX_DestroyPort(source_);
  }
  // Plays to the end; false on a failure or when nothing ends in a minute.
  bool Run() {
    if (!source_ || OVIX_Start(source_) != OVIX_OK) return false;
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::minutes(1), [&] { return ended_ || failed_; }) && !failed_;
  }
  size_t Pictures() const { return deliveries_.size(); }
  // Delivery minus due time of each picture, in ms. No picture goes out
  // before it is due, so the clock's start is taken where the pictures came
  // earliest against their time stamps (the first one may well be late).
  std::vector<double> LatenessMs() const {
    std::vector<double> offsets;
    for (size_t i = 0; i < deliveries_.size(); ++i)
      offsets.push_back(std::chrono::duration<double, std::milli>(deliveries_[i] - deliveries_[0]).count() -
                        static_cast<double>(times_[i] - times_[0]) / 1e4);
    const double start = offsets.empty() ? 0 : *std::min_element(offsets.begin(), offsets.end());
    for (double& o : offsets) o -= start;
    return offsets;
  }

 private:
  static void OnVideo(const OvixVideoFrame* f, void* user) {
    auto* self = static_cast<Play*>(user);
    const Clock::time_point now = Clock::now();
    benchmark::DoNotOptimize(f->data[0][0]);
    std::lock_guard lock(self->mutex_);
    self->deliveries_.push_back(now);
    self->times_.push_back(f->timestamp);
  }
  static void OnEvent(OvixPortHandle, const OvixFileSourceEvent* e, void* user) {
    auto* self = static_cast<Play*>(user);
    {
      std::lock_guard lock(self->mutex_);
      self->ended_ = self->ended_ || e->type == OVIX_FILE_EVENT_END;
      self->failed_ = self->failed_ || e->type == OVIX_FILE_EVENT_ERROR;
    }
    self->done_.notify_all();
  }

  OvixPortHandle source_ = nullptr;
  std::mutex mutex_;
  std::condition_variable done_;
  bool ended_ = false, failed_ = false;
  std::vector<Clock::time_point> deliveries_;
  std::vector<int64_t> times_;
};

void BM_FileSourceDecodeHd(benchmark::State& state) {
  const double cpuBefore = CpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    const auto start = Clock::now();
    Play play(gHdFile, false);
    if (!play.Run() || play.Pictures() != kHdFrames) {
      state.SkipWithError("the file source did not deliver every picture");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  gOurCpu = (CpuSeconds(RUSAGE_SELF) - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["cpu_s"] = gOurCpu;
  state.counters["fps"] = benchmark::Counter(kHdFrames, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FileSourceDecodeHd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_FfmpegDecodeHd(benchmark::State& state) {
  const std::string command = "ffmpeg -v error -nostdin -i " + gHdFile + " -pix_fmt nv12 -f null -";
  const double cpuBefore = CpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  gFfmpegCpu = (CpuSeconds(RUSAGE_CHILDREN) - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["cpu_s"] = gFfmpegCpu;
  state.counters["fps"] = benchmark::Counter(kHdFrames, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FfmpegDecodeHd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

struct Lateness {
  double median = 0, p99 = 0;
};
Lateness gOurs, gSleep;

void BM_FileSourcePacing60(benchmark::State& state) {
  for (auto _ : state) {
    Play play(gFastFile, true);
    if (!play.Run() || play.Pictures() != kFastFrames) {
      state.SkipWithError("the file source did not deliver every picture");
      return;
    }
    const std::vector<double> late = play.LatenessMs();
    gOurs = {Percentile(late, 0.5), Percentile(late, 0.99)};
  }
  state.counters["median_ms"] = gOurs.median;
  state.counters["p99_ms"] = gOurs.p99;
}
BENCHMARK(BM_FileSourcePacing60)->Unit(benchmark::kMillisecond)->Iterations(1);

// The anchor: the same schedule kept by sleep_until alone.
void BM_SleepUntilPacing60(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> late;
    const auto start = Clock::now();
    for (int i = 0; i < kFastFrames; ++i) {
      const auto due = start + std::chrono::microseconds(int64_t{i} * 1'000'000 / 60);
      std::this_thread::sleep_until(due);
      late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    }
    gSleep = {Percentile(late, 0.5), Percentile(late, 0.99)};
  }
  state.counters["median_ms"] = gSleep.median;
  state.counters["p99_ms"] = gSleep.p99;
}
BENCHMARK(BM_SleepUntilPacing60)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/ovix_bench_file_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  gDir = dir;
  gHdFile = gDir + "/hd.mp4";
  gFastFile = gDir + "/fast.mp4";
  std::printf("making the files...\n");
  std::fflush(stdout);
  if (!MakeFile(gHdFile, "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 -c:v libx264 -preset veryfast "
                         "-pix_fmt yuv420p") ||
      !MakeFile(gFastFile, "-f lavfi -i testsrc2=size=640x360:rate=60:duration=10 -c:v libx264 -preset veryfast "
                           "-pix_fmt yuv420p")) {
    std::fprintf(stderr, "ffmpeg could not make the files\n");
    return 1;
  }
  OVIX_Init();
  benchmark::Initialize(&argc, argv);
  ovix::bench::RunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  times.PrintRatio("1080p H.264 decode to NV12, file source / ffmpeg", "BM_FileSourceDecodeHd/iterations:3/manual_time",
                   "BM_FfmpegDecodeHd/iterations:3/manual_time", "goal <= 1.2");
  if (gOurCpu > 0 && gFfmpegCpu > 0)
    std::printf("ratio: 1080p H.264 decode to NV12 CPU time, file source / ffmpeg = %.3f (goal <= 1.2)\n",
                gOurCpu / gFfmpegCpu);
  if (gOurs.p99 > 0 || gOurs.median != 0)
    std::printf("pacing at 60 fps: delivery - due median %.3f ms, p99 %.3f ms; sleep_until alone median %.3f ms, "
                "p99 %.3f ms\n",
                gOurs.median, gOurs.p99, gSleep.median, gSleep.p99);
  OVIX_Shutdown();
  benchmark::Shutdown();
  std::system(("rm -rf " + gDir).c_str());
  return 0;
}
