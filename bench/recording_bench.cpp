// The encoder path against its anchors, in the same run:
//
// - the recorder's NV12 conversion of 1920x1080 frames: YUY2 against
//   libyuv's YUY2ToNV12, RGB32 against libyuv's ARGBToNV12 (libyuv averages
//   each 2x2 block's chroma where the recorder takes its top-left sample: a
//   speed anchor only), NV12 of the same size against a memcpy of its bytes;
// - libx264 through libavcodec on 1080p NV12 pictures at the sink writer's
//   preset and its neighbours: the CPU time a picture costs, which is what
//   the preset was chosen by (real time on two cores needs well under
//   2 x 33 ms of CPU per picture, with room for the capture around it);
// - sustained recording: a virtual camera delivering 1920x1080 YUY2 at 30
//   frames a second in real time, through a video input into a recorder with
//   the built-in sink writer, for 60 s (OVIX_BENCH_RECORD_SECONDS to change):
//   frames queued against frames written, the queue's drops (goal: none), and
//   the CPU time per written picture of the recorder's worker and of the
//   whole process, the latter as a ratio to the bare encoder's.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <sys/resource.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ovixcapture.h"
#include "platform/media/linux/sink_writer_libav.h"
#include "platform/virtual/control.h"
#include "record/nv12_convert.h"
#include "run_times.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A picture with smooth gradients and some noise, like a camera's.
std::vector<uint8_t> NaturalBytes(size_t bytes, int shift = 0) {
  std::vector<uint8_t> v(bytes);
  std::mt19937 rng(7);
  const size_t rowBytes = bytes / kHeight;
  for (size_t i = 0; i < bytes; ++i)
    v[i] = static_cast<uint8_t>(((i % rowBytes) * 255 / rowBytes + (i / rowBytes) * 3 / 4 + shift + rng() % 8) & 255);
  return v;
}

OvixVideoFrame FrameOf(std::vector<uint8_t>& bytes, int32_t format, int stride) {
  OvixVideoFrame f{};
  f.data[0] = bytes.data();
  f.stride[0] = stride;
  f.width = kWidth;
  f.height = kHeight;
  f.format = format;
  return f;
}

void Convert(benchmark::State& state, int32_t format, int bytesPerPixel) {
  std::vector<uint8_t> in = NaturalBytes(static_cast<size_t>(kWidth) * kHeight * bytesPerPixel);
  if (format == OVIX_FORMAT_NV12) in.resize(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  const OvixVideoFrame f = FrameOf(in, format, format == OVIX_FORMAT_NV12 ? kWidth : kWidth * bytesPerPixel);
  std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  for (auto _ : state) {
    ovix::ConvertToNv12(f, kWidth, kHeight, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_RecorderYuy2ToNv12(benchmark::State& state) { Convert(state, OVIX_FORMAT_YUY2, 2); }
void BM_RecorderRgb32ToNv12(benchmark::State& state) { Convert(state, OVIX_FORMAT_RGB32, 4); }
void BM_RecorderNv12ToNv12(benchmark::State& state) { Convert(state, OVIX_FORMAT_NV12, 1); }
BENCHMARK(BM_RecorderYuy2ToNv12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecorderRgb32ToNv12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecorderNv12ToNv12)->Unit(benchmark::kMicrosecond);

void BM_LibyuvYUY2ToNV12(benchmark::State& state) {
  std::vector<uint8_t> in = NaturalBytes(static_cast<size_t>(kWidth) * kHeight * 2);
  std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  for (auto _ : state) {
    libyuv::YUY2ToNV12(in.data(), kWidth * 2, out.data(), kWidth, out.data() + kWidth * kHeight, kWidth, kWidth,
                       kHeight);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_LibyuvARGBToNV12(benchmark::State& state) {
  std::vector<uint8_t> in = NaturalBytes(static_cast<size_t>(kWidth) * kHeight * 4);
  std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  for (auto _ : state) {
    libyuv::ARGBToNV12(in.data(), kWidth * 4, out.data(), kWidth, out.data() + kWidth * kHeight, kWidth, kWidth,
                       kHeight);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_MemcpyNv12(benchmark::State& state) {
  std::vector<uint8_t> in = NaturalBytes(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibyuvYUY2ToNV12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibyuvARGBToNV12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyNv12)->Unit(benchmark::kMicrosecond);

double ProcessCpuMs() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

const char* const kPresets[] = {"ultrafast", "superfast", "veryfast", "faster"};
double g_anchorCpuPerPicture = 0;

// libx264 as the sink writer opens it, on 1080p pictures that move: CPU
// and wall time per picture.
void BM_Libx264Encode1080p(benchmark::State& state) {
  const char* preset = kPresets[state.range(0)];
  state.SetLabel(preset);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!c) {
    state.SkipWithError("no libx264");
    return;
  }
  c->width = kWidth;
  c->height = kHeight;
  c->pix_fmt = AV_PIX_FMT_NV12;
  c->time_base = AVRational{1, 30};
  c->framerate = AVRational{30, 1};
  c->gop_size = 30;
  c->bit_rate = 8'000'000;
  c->log_level_offset = 56;
  av_opt_set(c->priv_data, "preset", preset, 0);
  av_opt_set(c->priv_data, "x264-params", "scenecut=0:log=0", 0);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->format = AV_PIX_FMT_NV12;
  frame->width = kWidth;
  frame->height = kHeight;
  if (avcodec_open2(c, codec, nullptr) < 0 || av_frame_get_buffer(frame, 0) < 0) {
    state.SkipWithError("libx264 did not open");
    return;
  }
  constexpr int kPictures = 90;
  std::vector<std::vector<uint8_t>> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(NaturalBytes(static_cast<size_t>(kWidth) * kHeight * 3 / 2, i * 5));
  int64_t pts = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuMs();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; ++i) {
      av_frame_make_writable(frame);
      const std::vector<uint8_t>& p = pictures[static_cast<size_t>(i) % pictures.size()];
      for (int y = 0; y < kHeight; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], p.data() + y * kWidth, kWidth);
      for (int y = 0; y < kHeight / 2; ++y)
        std::memcpy(frame->data[1] + y * frame->linesize[1], p.data() + (kHeight + y) * kWidth, kWidth);
      frame->pts = pts++;
      avcodec_send_frame(c, frame);
      while (avcodec_receive_packet(c, packet) == 0) av_packet_unref(packet);
    }
    avcodec_send_frame(c, nullptr);
    while (avcodec_receive_packet(c, packet) == 0) av_packet_unref(packet);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count() / kPictures);
    cpu = (ProcessCpuMs() - cpu0) / kPictures;
  }
  state.counters["cpu_ms_per_picture"] = cpu;
  // The bare encoder at the writer's preset (registered, so run, before the
  // recording) is the recording's anchor.
  if (std::strcmp(preset, ovix::platform::kX264Preset) == 0) g_anchorCpuPerPicture = cpu;
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
}
BENCHMARK(BM_Libx264Encode1080p)->DenseRange(0, 3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Recording {
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> written{0};
  double workerCpuFirst = -1, workerCpuLast = 0;  // the worker's own clock, at the first and last picture
};

void OnDelivered(const OvixVideoFrame*, void* user) { ++static_cast<Recording*>(user)->delivered; }
void OnWritten(const OvixEncodedVideoPacket*, void* user) {
  auto* r = static_cast<Recording*>(user);
  const double now = ThreadCpuMs();  // runs on the recorder's worker
  if (r->workerCpuFirst < 0) r->workerCpuFirst = now;
  r->workerCpuLast = now;
  ++r->written;
}

void BM_SustainedRecording1080p30(benchmark::State& state) {
  namespace v = ovix::virt;
  const char* env = std::getenv("OVIX_BENCH_RECORD_SECONDS");
  const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 60;
  v::ClearDevices();
  v::CameraSpec spec;
  spec.id = "bench-1080p30";
  spec.friendlyName = std::string("Bench Camera 1080p30");
  spec.capabilities = {v::Capability(ovix::platform::subtype::kYUY2, kWidth, kHeight, 30)};
  spec.realTime = true;
  v::AddCamera(spec);
  OVIX_Init();
  const std::string path = "/tmp/ovix_bench_recording.mp4";
  OvixPortHandle in = OVIX_CreateVideoInput();
  OvixPortHandle rec = OVIX_CreateRecorder(path.c_str());
  OvixRecorderConfig config{};
  config.inputFps = 30;
  config.bitrate = 8'000'000;
  Recording r;
  OVIX_SetVideoInputFormat(in, kWidth, kHeight, 30, OVIX_FORMAT_YUY2);
  OVIX_SetVideoFrameCallback(in, OnDelivered, &r);
  OVIX_SetRecorderConfig(rec, &config);
  OVIX_SetRecorderVideoCallback(rec, OnWritten, &r);
  OVIX_Connect(in, rec);
  if (OVIX_Start(rec) != OVIX_OK || OVIX_Start(in) != OVIX_OK) {
    state.SkipWithError("start failed");
  } else {
    for (auto _ : state) {
      const double cpu0 = ProcessCpuMs();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      OVIX_Stop(in);
      // The worker takes what is still queued before the stop below.
      OvixRecorderStats s{};
      for (int64_t seen = -1; OVIX_GetRecorderStats(rec, &s) == OVIX_OK && s.inputFrames != seen;) {
        seen = s.inputFrames;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      const double cpu = ProcessCpuMs() - cpu0;
      OVIX_Stop(rec);
      OVIX_GetRecorderStats(rec, &s);
      const double pictures = static_cast<double>(std::max<int64_t>(s.encodedFrames, 1));
      state.counters["queued"] = static_cast<double>(r.delivered.load());
      state.counters["taken"] = static_cast<double>(s.inputFrames);
      state.counters["written"] = static_cast<double>(s.encodedFrames);
      state.counters["queue_drops"] = static_cast<double>(r.delivered.load() - s.inputFrames);
      state.counters["pacing_drops"] = static_cast<double>(s.droppedFrames);
      state.counters["repeats"] = static_cast<double>(s.duplicatedFrames);
      state.counters["worker_cpu_ms_per_picture"] = (r.workerCpuLast - r.workerCpuFirst) / std::max(pictures - 1, 1.0);
      state.counters["process_cpu_ms_per_picture"] = cpu / pictures;
      if (g_anchorCpuPerPicture > 0)
        state.counters["process_cpu_over_bare_encoder"] = cpu / pictures / g_anchorCpuPerPicture;
    }
  }
  OVIX_DestroyPort(in);
  OVIX_DestroyPort(rec);
  OVIX_Shutdown();
  v::Reset();
  std::remove(path.c_str());
}
BENCHMARK(BM_SustainedRecording1080p30)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ovix::bench::RunTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("recorder YUY2->NV12 / libyuv YUY2ToNV12", "BM_RecorderYuy2ToNv12", "BM_LibyuvYUY2ToNV12",
                      "goal <= 1.5");
  reporter.PrintRatio("recorder RGB32->NV12 / libyuv ARGBToNV12", "BM_RecorderRgb32ToNv12", "BM_LibyuvARGBToNV12",
                      "goal <= 1.5");
  reporter.PrintRatio("recorder NV12 copy / memcpy", "BM_RecorderNv12ToNv12", "BM_MemcpyNv12", "goal <= 1.2");
  std::printf("sink writer preset: %s\n", ovix::platform::kX264Preset);
  benchmark::Shutdown();
  return 0;
}
