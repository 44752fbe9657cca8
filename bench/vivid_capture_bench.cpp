// CPU time per frame of capturing from the kernel's vivid camera at
// 1280x720 YUY2 up to the application callback, beside v4l2-ctl streaming
// the same device for as many frames (its memory-mapped reader, the least a
// V4L2 client does). Both are charged only for their own process: vivid
// draws its frames in a kernel thread of its own. Needs vivid loaded: run it
// in the test guest, e.g.
//   scripts/vm/run.sh build/default/bench/bench_vivid_capture
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ovixcapture.h"
#include "run_times.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 12;  // vivid's highest rate at this size
constexpr int kWarmup = 5, kFrames = 60;
// Guards against a hang only.
constexpr auto kPatience = std::chrono::seconds(120);

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The library's index and the node of the vivid capture device; -1 when
// the library lists none.
int FindVivid(std::string& node) {
  for (int i = 0; i < OVIX_GetVideoDeviceCount(); ++i) {
    OvixDeviceInfo d{};
    if (OVIX_GetVideoDeviceInfo(i, &d) != OVIX_OK) continue;
    const std::string id = d.id;
    const size_t at = id.rfind(":/dev/");
    if (id.rfind("v4l2:", 0) != 0 || at == std::string::npos) continue;
    node = id.substr(at + 1);
    if (std::system(("v4l2-ctl -d " + node + " --info 2>/dev/null | grep -q 'Driver name *: vivid'").c_str()) == 0)
      return i;
  }
  return -1;
}

struct Counter {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  static void OnFrame(const OvixVideoFrame*, void* user) {
    auto* c = static_cast<Counter*>(user);
    std::lock_guard lock(c->mutex);
    ++c->count;
    c->cv.notify_all();
  }
  bool Await(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kPatience, [&] { return count >= n; });
  }
};

void BM_VividCaptureToCallback(benchmark::State& state) {
  OVIX_Init();
  std::string node;
  const int device = FindVivid(node);
  if (device < 0) {
    state.SkipWithError("no vivid capture device");
    OVIX_Shutdown();
    return;
  }
  for (auto _ : state) {
    Counter frames;
    OvixPortHandle in = OVIX_CreateVideoInput();
    OVIX_SetVideoInputDevice(in, device);
    OVIX_SetVideoInputFormat(in, kWidth, kHeight, kFps, OVIX_FORMAT_YUY2);
    OVIX_SetVideoFrameCallback(in, &Counter::OnFrame, &frames);
    OVIX_Start(in);
    bool ok = frames.Await(kWarmup);
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    int first = 0;
    {
      std::lock_guard lock(frames.mutex);
      first = frames.count;
    }
    ok = ok && frames.Await(first + kFrames);
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    int last = 0;
    {
      std::lock_guard lock(frames.mutex);
      last = frames.count;
    }
    OVIX_DestroyPort(in);
    if (!ok) {
      state.SkipWithError("vivid stopped delivering");
      break;
    }
    state.SetIterationTime(cpu / (last - first));
  }
  OVIX_Shutdown();
}

void BM_V4l2CtlStreamMmap(benchmark::State& state) {
  OVIX_Init();
  std::string node;
  const int device = FindVivid(node);
  OVIX_Shutdown();
  if (device < 0) {
    state.SkipWithError("no vivid capture device");
    return;
  }
  const std::string command = "v4l2-ctl -d " + node + " --set-fmt-video=width=" + std::to_string(kWidth) +
                              ",height=" + std::to_string(kHeight) + ",pixelformat=YUYV --set-parm=" +
                              std::to_string(kFps) + " --stream-mmap --stream-count=" +
                              std::to_string(kFrames + kWarmup) + " >/dev/null 2>&1";
  for (auto _ : state) {
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("v4l2-ctl failed");
      break;
    }
    state.SetIterationTime((CpuSeconds(RUSAGE_CHILDREN) - cpu0) / (kFrames + kWarmup));
  }
}

BENCHMARK(BM_VividCaptureToCallback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_V4l2CtlStreamMmap)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ovix::bench::RunTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("CPU per vivid 1280x720 YUY2 frame, capture to callback / v4l2-ctl --stream-mmap",
                      "BM_VividCaptureToCallback/iterations:1/manual_time",
                      "BM_V4l2CtlStreamMmap/iterations:1/manual_time", "report only");
  benchmark::Shutdown();
  return 0;
}
