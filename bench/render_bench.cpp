// The video render's CPU per frame against GStreamer's glimagesink, both
// showing the same format and size in a 1280x720 window on $DISPLAY with
// EGL + OpenGL ES (llvmpipe where there is no GPU). Ours: the process's own
// user + system time (llvmpipe's threads included) over frames pushed
// through a frame source into the render. The peer: gst-launch-1.0's time
// with glimagesink minus its source alone into fakesink.
//
// glimagesink sizes its window to the video, and its render-rectangle does
// not resize a window it made itself; so while the peer runs, this program
// acts as the display's window manager and holds every new top-level window
// at 1280x720. glimagesink then does what it does in a window of that size:
// upload, convert to RGBA at frame size, scale into the window, swap.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gst_peer.h"
#include "ovixcapture.h"

namespace {

constexpr int kWindowWidth = 1280, kWindowHeight = 720;
constexpr int kFrames = 60;      // frames timed on our side
constexpr int kPeerFrames = 60;  // frames of each gst-launch run
constexpr int kWarmUpFrames = 5;  // device creation, shader compile, first texture

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A top-level 1280x720 window of our own, override-redirect (so no window
// manager, nor the sizer below, touches it), mapped before the first frame.
class BenchWindow {
 public:
  BenchWindow() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    id_ = xcb_generate_id(conn_);
    const uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, kWindowWidth, kWindowHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, id_);
    xcb_flush(conn_);
    while (xcb_generic_event_t* e = xcb_wait_for_event(conn_)) {
      const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
      free(e);
      if (mapped) {
        ok_ = true;
        break;
      }
    }
  }
  ~BenchWindow() {
    if (ok_) xcb_destroy_window(conn_, id_);
    xcb_disconnect(conn_);
  }
  BenchWindow(const BenchWindow&) = delete;
  BenchWindow& operator=(const BenchWindow&) = delete;

  bool Ok() const { return ok_; }
  void* Handle() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(id_)); }

 private:
  xcb_connection_t* conn_ = nullptr;
  uint32_t id_ = 0;
  bool ok_ = false;
};

// Acts as the display's window manager while it lives: every top-level
// window that asks to be mapped or configured is given 1280x720 at (0, 0).
// Ok() is false when another client already manages the display.
class WindowSizer {
 public:
  WindowSizer() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_generic_error_t* error =
        xcb_request_check(conn_, xcb_change_window_attributes_checked(conn_, root, XCB_CW_EVENT_MASK, &mask));
    if (error) {
      free(error);
      return;
    }
    ok_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  ~WindowSizer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(conn_);
  }
  WindowSizer(const WindowSizer&) = delete;
  WindowSizer& operator=(const WindowSizer&) = delete;

  bool Ok() const { return ok_; }
  int Sized() const { return sized_.load(); }

 private:
  void Size(xcb_window_t window) {
    const uint32_t geometry[] = {0, 0, kWindowWidth, kWindowHeight};
    xcb_configure_window(conn_, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         geometry);
  }

  void Run() {
    pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
    while (!stop_) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        switch (e->response_type & 0x7f) {
          case XCB_MAP_REQUEST: {
            const xcb_window_t w = reinterpret_cast<xcb_map_request_event_t*>(e)->window;
            Size(w);
            xcb_map_window(conn_, w);
            ++sized_;
            break;
          }
          case XCB_CONFIGURE_REQUEST:
            Size(reinterpret_cast<xcb_configure_request_event_t*>(e)->window);
            break;
          default:
            break;
        }
        free(e);
      }
      xcb_flush(conn_);
      poll(&fd, 1, 20);
    }
  }

  xcb_connection_t* conn_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> sized_{0};
  std::thread thread_;
};

// A picture with gradients and noise; seed makes each one different.
std::vector<uint8_t> NaturalBytes(size_t rowBytes, int rows, unsigned seed) {
  std::vector<uint8_t> bytes(rowBytes * static_cast<size_t>(rows));
  std::mt19937 rng(seed);
  for (int y = 0; y < rows; ++y)
    for (size_t x = 0; x < rowBytes; ++x)
      bytes[y * rowBytes + x] =
          static_cast<uint8_t>((x * 255 / rowBytes + y * 3 / 4 + seed * 37 + (x % 4) * 40 + rng() % 8) & 255);
  return bytes;
}

struct Library {
  Library() { OVIX_Init(); }
  ~Library() { OVIX_Shutdown(); }
};

// Ours and glimagesink's CPU per frame of width x height in a 1280x720 window.
void RunRender(benchmark::State& state, int32_t format, int width, int height) {
  const bool nv12 = format == OVIX_FORMAT_NV12;
  Library library;
  BenchWindow window;
  if (!window.Ok()) {
    state.SkipWithError("cannot make a window on $DISPLAY");
    return;
  }
  // Two pictures taken in turn, so no frame repeats the one before.
  const size_t rowBytes = static_cast<size_t>(nv12 ? width : width * 2);
  const int rows = nv12 ? height * 3 / 2 : height;
  std::vector<uint8_t> pictures[2] = {NaturalBytes(rowBytes, rows, 1), NaturalBytes(rowBytes, rows, 2)};
  OvixVideoFrame frames[2]{};
  for (int i = 0; i < 2; ++i) {
    frames[i].data[0] = pictures[i].data();
    frames[i].stride[0] = static_cast<int32_t>(rowBytes);
    if (nv12) {
      frames[i].data[1] = pictures[i].data() + rowBytes * static_cast<size_t>(height);
      frames[i].stride[1] = static_cast<int32_t>(rowBytes);
    }
    frames[i].width = width;
    frames[i].height = height;
    frames[i].format = format;
  }

  OvixPortHandle source = OVIX_CreateVideoFrameSource();
  OvixPortHandle render = OVIX_CreateVideoRender(window.Handle());
  int drawn = 0;
  OVIX_SetVideoFrameCallback(render, [](const OvixVideoFrame*, void* u) { ++*static_cast<int*>(u); }, &drawn);
  if (!source || !render || OVIX_Connect(source, render) != OVIX_OK) {
    state.SkipWithError("frame source and render not connected");
  } else {
    int64_t index = 0;
    bool pushed = true;
    for (int i = 0; i < kWarmUpFrames; ++i, ++index) {
      frames[index & 1].frameIndex = index;
      pushed = pushed && OVIX_PushVideoFrame(source, &frames[index & 1]) == OVIX_OK;
    }
    if (drawn != kWarmUpFrames) state.SkipWithError("the render did not draw the warm-up frames");
    drawn = 0;
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
      frames[index & 1].frameIndex = index;
      pushed = pushed && OVIX_PushVideoFrame(source, &frames[index & 1]) == OVIX_OK;
      ++index;
    }
    const double cpu = ProcessCpuSeconds() - cpuStart;
    if (!pushed || drawn != static_cast<int>(state.iterations())) {
      state.SkipWithError("frames were refused or not drawn");
    } else {
      const double ours = cpu / static_cast<double>(state.iterations()) * 1e3;
      state.counters["cpu_ms_per_frame"] = ours;
      // The peer runs after ours is measured, with our window still up, as
      // both would be on a desktop.
      const std::string sizeName = std::to_string(width) + "x" + std::to_string(height);
      WindowSizer sizer;
      if (!sizer.Ok()) {
        state.SkipWithError("another window manager runs on $DISPLAY: glimagesink's window cannot be held at 1280x720");
      } else {
        const ovix::bench::PeerCost peer = ovix::bench::MeasureSinkCpu(
            "glimagesink sync=false", nv12 ? "NV12" : "YUY2", width, height, kPeerFrames);
        if (!peer.ok) {
          state.SkipWithError(("glimagesink " + sizeName + ": " + peer.error).c_str());
        } else if (sizer.Sized() < 1) {
          state.SkipWithError("glimagesink's window was never mapped");
        } else {
          const double theirs = peer.cpuSecondsPerFrame * 1e3;
          state.counters["peer_cpu_ms_per_frame"] = theirs;
          state.counters["ratio"] = theirs > 0 ? ours / theirs : 0.0;
        }
      }
    }
  }
  OVIX_DestroyPort(render);
  OVIX_DestroyPort(source);
}

void BM_RenderNv12_1080pIn720pWindow(benchmark::State& state) { RunRender(state, OVIX_FORMAT_NV12, 1920, 1080); }
BENCHMARK(BM_RenderNv12_1080pIn720pWindow)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

void BM_RenderYuy2_1080pIn720pWindow(benchmark::State& state) { RunRender(state, OVIX_FORMAT_YUY2, 1920, 1080); }
BENCHMARK(BM_RenderYuy2_1080pIn720pWindow)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

void BM_RenderNv12_720pIn720pWindow(benchmark::State& state) { RunRender(state, OVIX_FORMAT_NV12, 1280, 720); }
BENCHMARK(BM_RenderNv12_720pIn720pWindow)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

void BM_RenderYuy2_720pIn720pWindow(benchmark::State& state) { RunRender(state, OVIX_FORMAT_YUY2, 1280, 720); }
BENCHMARK(BM_RenderYuy2_720pIn720pWindow)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
  const bool display = !xcb_connection_has_error(probe);
  xcb_disconnect(probe);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr,
                 "bench_render: cannot open the X display '%s'; it draws into real windows. Run it as\n"
                 "  bash scripts/with_xvfb.sh build/default/bench/bench_render\n",
                 name ? name : "(DISPLAY not set)");
    return 2;
  }
  // Both sides on EGL + OpenGL ES, as the library's renderer.
  setenv("GST_GL_PLATFORM", "egl", 1);
  setenv("GST_GL_API", "gles2", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("ratio = cpu_ms_per_frame / peer_cpu_ms_per_frame (goal <= 1); the peer is glimagesink "
              "sync=false in a 1280x720 window, its source's own CPU subtracted\n");
  benchmark::Shutdown();
  return 0;
}
