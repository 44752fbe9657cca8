// The CPU video processors against their anchors, measured in the same run
// on 1920x1080 frames: the colour engine's YUY2 -> RGB32 and NV12 -> RGB32
// conversions against libyuv (whose matrix and range differ: a speed anchor
// only), the engine's 33-point LUT on RGB32 against FFmpeg's lut3d filter
// with trilinear interpolation on one thread, and a 1280x720 crop against a
// memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/port_base.h"
#include "ovixcapture.h"
#include "platform/base/sys.h"
#include "run_times.h"

namespace {

// Every full-size input is 1920x1080. The crop keeps a 1280x720 window, which is also what the
// memcpy anchor copies: 1280*4*720 = 3,686,400 bytes.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kCropWidth = 1280, kCropHeight = 720;

// A picture with smooth gradients and some noise, like a camera's.
std::vector<uint8_t> NaturalBytes(size_t rowBytes, int rows) {
  // Holds rowBytes*rows bytes. NV12 at stride 1920 with 1620 rows takes 3,110,400.
  std::vector<uint8_t> bytes(rowBytes * static_cast<size_t>(rows));
  // A fixed seed gives every benchmark and every run the same bytes.
  std::mt19937 rng(7);
  // Each byte is a horizontal ramp (x*255/rowBytes), plus a slow vertical rise (y*3/4), plus a
  // 4-byte cycle of 0/40/80/120 and noise of 0..7, wrapped to 8 bits. At x=3840 of 7680 and y=0
  // with x%4=0, that gives 127..134.
  for (int y = 0; y < rows; ++y)
    for (size_t x = 0; x < rowBytes; ++x)
      bytes[y * rowBytes + x] = static_cast<uint8_t>((x * 255 / rowBytes + y * 3 / 4 + (x % 4) * 40 + rng() % 8) & 255);
  return bytes;
}

// The frame points into bytes without copying, so bytes must outlive it. Width and height are
// always the full size, whatever the stride.
OvixVideoFrame FrameOf(std::vector<uint8_t>& bytes, int32_t format, int stride) {
  OvixVideoFrame f{};
  f.data[0] = bytes.data();
  f.stride[0] = stride;
  if (format == OVIX_FORMAT_NV12) {
    // The second NV12 plane starts right after the 1080 luma rows, at 1920*1080 = 2,073,600 bytes
    // for stride 1920.
    f.data[1] = bytes.data() + static_cast<size_t>(stride) * kHeight;
    f.stride[1] = stride;
  }
  f.width = kWidth;
  f.height = kHeight;
  f.format = format;
  return f;
}

// A 33-point table that bends every channel, written once for both LUT runs.
const std::string& CubeFile() {
  // The static local writes the file on the first call only. Both LUT benchmarks read that same
  // path, and main removes it at the end.
  static const std::string path = [] {
    std::string p = "/tmp/ovix_bench_XXXXXX.cube";
    // mkstemps fills in the XXXXXX and keeps the 5-character ".cube" suffix.
    const int fd = mkstemps(p.data(), 5);
    FILE* f = fdopen(fd, "w");
    std::fprintf(f, "LUT_3D_SIZE 33\n");
    // 33^3 = 35,937 rows follow, with r varying fastest, then g, then b. At r=32, g=0, b=0 the row
    // is 0.95, 0.05 and 0.1.
    for (int b = 0; b < 33; ++b)
      for (int g = 0; g < 33; ++g)
        for (int r = 0; r < 33; ++r)
          std::fprintf(f, "%.6f %.6f %.6f\n", std::pow(r / 32.0, 0.8) * 0.95 + 0.02 * b / 32.0,
                       g / 32.0 * 0.9 + 0.05 * r / 32.0, std::sqrt(b / 32.0) * 0.85 + 0.1);
    std::fclose(f);
    return p;
  }();
  return path;
}

// Brings the library up for the length of one benchmark function and shuts it down when that
// function returns.
struct Library {
  Library() { OVIX_Init(); }
  ~Library() { OVIX_Shutdown(); }
};

// The same frame is pushed straight into the port's OnVideoFrame on each iteration, with no device
// or connection. The callback counts deliveries, so a port that drops frames marks the run failed.
void RunEngine(benchmark::State& state, int32_t inFormat, int stride, uint32_t outFmt, bool lut) {
  Library library;
  // NV12 takes 1.5 rows per picture row: 1080*3/2 = 1620 rows.
  std::vector<uint8_t> bytes = NaturalBytes(static_cast<size_t>(stride), inFormat == OVIX_FORMAT_NV12 ? kHeight * 3 / 2 : kHeight);
  const OvixVideoFrame frame = FrameOf(bytes, inFormat, stride);
  OvixPortHandle engine = OVIX_CreateVideoColorEngine();
  if (lut) {
    std::u16string path;
    ovix::sys::Utf8ToUtf16(CubeFile(), path);
    if (OVIX_LoadVideoColorEngineCubeFile(engine, path.c_str()) != OVIX_OK) state.SkipWithError("cube not loaded");
  }
  // Only the second field (1 for the LUT run) and the third (the output format) differ between the
  // three engine benchmarks.
  const OvixColorConfig cfg{1, lut ? 1 : 0, outFmt, 2, 2, 1.0f};
  OVIX_SetVideoColorEngineConfig(engine, &cfg);
  int delivered = 0;
  OVIX_SetVideoFrameCallback(
      engine, [](const OvixVideoFrame* f, void* u) {
        benchmark::DoNotOptimize(f->data[0]);
        // The callback has no captures, so it converts to a plain function pointer, and the
        // counter reaches it through the user value.
        ++*static_cast<int*>(u);
      }, &delivered);
  ovix::OvixPortBase* port = ovix::OvixPortBase::FromHandle(engine);
  for (auto _ : state) port->OnVideoFrame(&frame);
  // Each OnVideoFrame call must deliver exactly one frame.
  if (delivered != static_cast<int>(state.iterations())) state.SkipWithError("frames not converted");
  OVIX_DestroyPort(engine);
}

// YUY2 packs 2 bytes per pixel, so the stride is 3840.
void BM_EngineYuy2ToRgb32(benchmark::State& state) { RunEngine(state, OVIX_FORMAT_YUY2, kWidth * 2, OVIX_FORMAT_RGB32, false); }
BENCHMARK(BM_EngineYuy2ToRgb32)->Unit(benchmark::kMillisecond);

void BM_LibyuvYuy2ToArgb(benchmark::State& state) {
  // The destination is 1920*1080*4 = 8,294,400 bytes.
  std::vector<uint8_t> src = NaturalBytes(kWidth * 2, kHeight), dst(static_cast<size_t>(kWidth) * kHeight * 4);
  for (auto _ : state) {
    libyuv::YUY2ToARGB(src.data(), kWidth * 2, dst.data(), kWidth * 4, kWidth, kHeight);
    // Keeps the destination writes from being optimised away.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvYuy2ToArgb)->Unit(benchmark::kMillisecond);

void BM_EngineNv12ToRgb32(benchmark::State& state) { RunEngine(state, OVIX_FORMAT_NV12, kWidth, OVIX_FORMAT_RGB32, false); }
BENCHMARK(BM_EngineNv12ToRgb32)->Unit(benchmark::kMillisecond);

void BM_LibyuvNv12ToArgb(benchmark::State& state) {
  std::vector<uint8_t> src = NaturalBytes(kWidth, kHeight * 3 / 2), dst(static_cast<size_t>(kWidth) * kHeight * 4);
  for (auto _ : state) {
    // The interleaved UV plane starts at kWidth*kHeight, the same place FrameOf uses.
    libyuv::NV12ToARGB(src.data(), kWidth, src.data() + kWidth * kHeight, kWidth, dst.data(), kWidth * 4, kWidth,
                       kHeight);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvNv12ToArgb)->Unit(benchmark::kMillisecond);

// Input and output are both RGB32, at stride 7680; the output format argument is 0.
void BM_EngineLut33Rgb32(benchmark::State& state) { RunEngine(state, OVIX_FORMAT_RGB32, kWidth * 4, 0, true); }
BENCHMARK(BM_EngineLut33Rgb32)->Unit(benchmark::kMillisecond);

void BM_FfmpegLut3dTrilinear(benchmark::State& state) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  // One thread, so that both sides of the ratio use a single core.
  graph->nb_threads = 1;
  AVFilterContext *src = nullptr, *sink = nullptr;
  char args[160];
  // The pixel format goes in as its enum number.
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", kWidth, kHeight,
                AV_PIX_FMT_BGRA);
  // The && short-circuits, so the sink is made only after the source was.
  bool ok = avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph) >= 0 &&
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) >= 0;
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  // These name the buffer source as "in" and the sink as "out", the labels the parsed lut3d
  // description is linked between.
  outputs->name = av_strdup("in");
  outputs->filter_ctx = src;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink;
  const std::string description = "lut3d=file=" + CubeFile() + ":interp=trilinear";
  ok = ok && avfilter_graph_parse_ptr(graph, description.c_str(), &inputs, &outputs, nullptr) >= 0 &&
       avfilter_graph_config(graph, nullptr) >= 0;
  // Parsing may consume or replace the lists; whatever remains is freed.
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  AVFrame* in = av_frame_alloc();
  AVFrame* out = av_frame_alloc();
  in->format = AV_PIX_FMT_BGRA;
  in->width = kWidth;
  in->height = kHeight;
  // The allocated linesize may be wider than 7680, so the picture is copied one row at a time
  // below.
  ok = ok && av_frame_get_buffer(in, 0) >= 0;
  if (!ok) {
    state.SkipWithError("lut3d graph not built");
  } else {
    const std::vector<uint8_t> bytes = NaturalBytes(kWidth * 4, kHeight);
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(in->data[0] + static_cast<ptrdiff_t>(y) * in->linesize[0], bytes.data() + y * kWidth * 4, kWidth * 4);
    // Each frame sent gets the next timestamp.
    int64_t pts = 0;
    for (auto _ : state) {
      in->pts = pts++;
      // KEEP_REF has the source take a new reference rather than `in` itself, so the same frame
      // can be sent on every iteration. The filtered frame is then pulled back within the same
      // iteration.
      if (av_buffersrc_add_frame_flags(src, in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
          av_buffersink_get_frame(sink, out) < 0) {
        state.SkipWithError("lut3d failed");
        break;
      }
      // If lut3d chose another pixel format, the time would include a conversion.
      if (out->format != AV_PIX_FMT_BGRA) state.SkipWithError("lut3d converted the pixel format");
      // Releases the output buffer before the next iteration pulls another.
      av_frame_unref(out);
    }
  }
  // Runs on the error path too; av_frame_free and avfilter_graph_free take the pointers they were
  // given, and the graph frees the filters it owns.
  av_frame_free(&in);
  av_frame_free(&out);
  avfilter_graph_free(&graph);
}
BENCHMARK(BM_FfmpegLut3dTrilinear)->Unit(benchmark::kMillisecond);

void BM_Crop720pOf1080pRgb32(benchmark::State& state) {
  Library library;
  std::vector<uint8_t> bytes = NaturalBytes(kWidth * 4, kHeight);
  const OvixVideoFrame frame = FrameOf(bytes, OVIX_FORMAT_RGB32, kWidth * 4);
  OvixPortHandle crop = OVIX_CreateVideoCrop();
  // (320,180) centres 1280x720 in 1920x1080: (1920-1280)/2 = 320 and (1080-720)/2 = 180.
  const OvixCropRect rect{320, 180, kCropWidth, kCropHeight};
  OVIX_SetVideoCropRect(crop, &rect);
  OVIX_EnableVideoCrop(crop, 1);
  int delivered = 0;
  OVIX_SetVideoFrameCallback(
      crop, [](const OvixVideoFrame* f, void* u) {
        benchmark::DoNotOptimize(f->data[0]);
        *static_cast<int*>(u) += f->width == kCropWidth;
      }, &delivered);
  ovix::OvixPortBase* port = ovix::OvixPortBase::FromHandle(crop);
  for (auto _ : state) port->OnVideoFrame(&frame);
  if (delivered != static_cast<int>(state.iterations())) state.SkipWithError("frames not cropped");
  OVIX_DestroyPort(crop);
}
BENCHMARK(BM_Crop720pOf1080pRgb32)->Unit(benchmark::kMillisecond);

void BM_Memcpy720pRgb32(benchmark::State& state) {
  // The anchor copies the 3,686,400 bytes that the crop output holds, in one contiguous block.
  std::vector<uint8_t> src = NaturalBytes(kCropWidth * 4, kCropHeight), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy720pRgb32)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Command-line flags apply as given, with no interleaving or repetitions added.
  benchmark::Initialize(&argc, argv);
  ovix::bench::RunTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each ratio is printed only when both runs have a recorded time. With no arguments, the names
  // are the bare function names.
  reporter.PrintRatio("engine YUY2->RGB32 / libyuv YUY2ToARGB", "BM_EngineYuy2ToRgb32", "BM_LibyuvYuy2ToArgb",
                      "goal <= 2");
  reporter.PrintRatio("engine NV12->RGB32 / libyuv NV12ToARGB", "BM_EngineNv12ToRgb32", "BM_LibyuvNv12ToArgb",
                      "goal <= 2");
  // Here the engine is the anchor, so the engine LUT must be at least five times faster than
  // FFmpeg.
  reporter.PrintRatio("FFmpeg lut3d trilinear / engine 33-point LUT on RGB32", "BM_FfmpegLut3dTrilinear",
                      "BM_EngineLut33Rgb32", "goal >= 5");
  reporter.PrintRatio("crop 1280x720 of 1080p RGB32 / memcpy of its bytes", "BM_Crop720pOf1080pRgb32",
                      "BM_Memcpy720pRgb32", "goal <= 1.2");
  // Removes the temporary cube file. If no LUT benchmark ran, this call writes it first.
  std::remove(CubeFile().c_str());
  benchmark::Shutdown();
  return 0;
}
