// The render's recorder of its final frame against the recorder port's
// encoder path, on the same frames: the virtual camera at 1920x1080 YUY2,
// 30 frames a second in real time, for OVIX_BENCH_RECORD_SECONDS (20 by
// default) each. The anchor runs first: the camera into a recorder port
// (H.264 by libx264 at 8 Mbit/s). Then the camera into a render (a small
// virtual window; the final frame is the frame's size whatever the window)
// recording its final frame at 30 fps and 8 Mbit/s. Both count the whole
// process's CPU time (the camera's pattern, llvmpipe's threads, libx264's
// threads) per frame written, and the ratio is printed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ovixcapture.h"
#include "platform/virtual/control.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
double g_anchorCpuMsPerFrame = 0;

double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

int Seconds() {
  const char* env = std::getenv("OVIX_BENCH_RECORD_SECONDS");
  return env && std::atoi(env) > 0 ? std::atoi(env) : 20;
}

int FramesIn(const std::string& file) {
  const std::string command = "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                              "stream=nb_read_frames -of csv=p=0 '" + file + "' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char line[64] = {0};
  const char* got = std::fgets(line, sizeof line, p);
  pclose(p);
  return got ? std::atoi(line) : -1;
}

// The camera, made afresh for each run, and the library around it.
struct Camera {
  Camera() {
    namespace v = ovix::virt;
    v::Reset();
    v::ClearDevices();
    v::CameraSpec spec;
    spec.id = "bench-1080p30";
    spec.friendlyName = std::string("Bench Camera 1080p30");
    spec.capabilities = {v::Capability(ovix::platform::subtype::kYUY2, kWidth, kHeight, 30)};
    spec.realTime = true;
    v::AddCamera(spec);
    OVIX_Init();
    input = OVIX_CreateVideoInput();
    OVIX_SetVideoInputFormat(input, kWidth, kHeight, 30, OVIX_FORMAT_YUY2);
  }
  ~Camera() {
    OVIX_DestroyPort(input);
    OVIX_Shutdown();
    ovix::virt::Reset();
  }
  OvixPortHandle input = nullptr;
};

void BM_RecorderPortEncoderPath(benchmark::State& state) {
  const std::string path = "/tmp/ovix_bench_port_record.mp4";
  for (auto _ : state) {
    Camera camera;
    OvixPortHandle rec = OVIX_CreateRecorder(path.c_str());
    OvixRecorderConfig config{};
    config.inputFps = 30;
    config.bitrate = 8'000'000;
    OVIX_SetRecorderConfig(rec, &config);
    OVIX_Connect(camera.input, rec);
    if (OVIX_Start(rec) != OVIX_OK || OVIX_Start(camera.input) != OVIX_OK) {
      state.SkipWithError("start failed");
      OVIX_DestroyPort(rec);
      break;
    }
    const double cpu0 = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(Seconds()));
    OVIX_Stop(camera.input);
    OVIX_Stop(rec);
    const double cpu = ProcessCpuMs() - cpu0;
    OVIX_DestroyPort(rec);
    const int written = FramesIn(path);
    state.counters["written"] = written;
    g_anchorCpuMsPerFrame = cpu / std::max(written, 1);
    state.counters["cpu_ms_per_frame"] = g_anchorCpuMsPerFrame;
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_RecorderPortEncoderPath)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RenderGpuRecord(benchmark::State& state) {
  const std::string path = "/tmp/ovix_bench_gpu_record.mp4";
  for (auto _ : state) {
    Camera camera;
    void* window = ovix::virt::CreateVirtualWindow(320, 180);
    OvixPortHandle render = OVIX_CreateVideoRender(window);
    std::atomic<int> rendered{0};
    OVIX_SetVideoFrameCallback(
        render, [](const OvixVideoFrame*, void* u) { static_cast<std::atomic<int>*>(u)->fetch_add(1); }, &rendered);
    OvixGpuRecordConfig cfg{};
    for (size_t i = 0; i < path.size(); ++i) cfg.path[i] = static_cast<OvixWChar>(path[i]);
    cfg.fps = 30;
    cfg.bitrate = 8'000'000;
    OVIX_Connect(camera.input, render);
    if (OVIX_StartVideoRenderGpuRecord(render, &cfg) != OVIX_OK || OVIX_Start(camera.input) != OVIX_OK) {
      state.SkipWithError("start failed");
      OVIX_DestroyPort(render);
      break;
    }
    const double cpu0 = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(Seconds()));
    OVIX_Stop(camera.input);
    OVIX_StopVideoRenderGpuRecord(render);
    const double cpu = ProcessCpuMs() - cpu0;
    OVIX_DestroyPort(render);
    const int written = FramesIn(path);
    state.counters["delivered_s"] = Seconds() * 30;
    state.counters["rendered"] = rendered.load();
    state.counters["written"] = written;
    const double ours = cpu / std::max(written, 1);
    state.counters["cpu_ms_per_frame"] = ours;
    if (g_anchorCpuMsPerFrame > 0) state.counters["ratio_to_recorder_port"] = ours / g_anchorCpuMsPerFrame;
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_RenderGpuRecord)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
