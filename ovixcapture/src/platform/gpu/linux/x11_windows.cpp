#include "platform/gpu/linux/x11_windows.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/log_tags.h"

namespace ovix::platform {
namespace {

// X resource ids keep their top three bits clear.
constexpr uintptr_t kMaxResourceId = 0x1FFFFFFF;
constexpr auto kRetryInterval = std::chrono::milliseconds(2000);

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

const char* DisplayName() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "(unset)";
}

// The library's one connection, opened on first use.
class X11Link {
 public:
  xcb_connection_t* Get(int* screen) {
    std::lock_guard lock(mutex_);
    if (conn_ && xcb_connection_has_error(conn_) != 0) {
      OVIX_LOG(kTagVideoRender, "X11 connection lost display=%s error=%d", DisplayName(),
               xcb_connection_has_error(conn_));
      // Surfaces made on it may still point at it: kept, never freed.
      lost_.push_back(conn_);
      conn_ = nullptr;
    }
    if (!conn_ && !Connect()) return nullptr;
    if (screen) *screen = screen_;
    return conn_;
  }

 private:
  bool Connect() {
    const auto now = std::chrono::steady_clock::now();
    if (failing_ && now < nextTry_) return false;
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (const int err = xcb_connection_has_error(c); err != 0) {
      xcb_disconnect(c);  // frees the error object xcb hands back
      if (!failing_) OVIX_LOG(kTagVideoRender, "X11 connection failed display=%s error=%d", DisplayName(), err);
      failing_ = true;
      nextTry_ = now + kRetryInterval;
      return false;
    }
    OVIX_LOG(kTagVideoRender, "X11 connection opened display=%s screen=%d", DisplayName(), screen);
    failing_ = false;
    conn_ = c;
    screen_ = screen;
    return true;
  }

  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  int screen_ = 0;
  bool failing_ = false;
  std::chrono::steady_clock::time_point nextTry_{};
  std::vector<xcb_connection_t*> lost_;
};

X11Link& Link() {
  // Never destroyed: the GPU backend may use the connection until the very end.
  static X11Link* link = new X11Link;
  return *link;
}

bool FitsResourceId(void* window) {
  const auto value = reinterpret_cast<uintptr_t>(window);
  return value != 0 && value <= kMaxResourceId;
}

// The window's geometry; empty when it is not a live drawable or there is no
// server. xcb is thread-safe, so the round trip runs without the link's lock.
XcbReply<xcb_get_geometry_reply_t> Geometry(void* window) {
  if (!FitsResourceId(window)) return nullptr;
  xcb_connection_t* c = Link().Get(nullptr);
  if (!c) return nullptr;
  const auto id = static_cast<xcb_drawable_t>(reinterpret_cast<uintptr_t>(window));
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), &error));
  std::free(error);  // BadDrawable: the window is gone
  return reply;
}

class X11Windows final : public WindowSystem {
 public:
  bool Owns(void* window) override { return FitsResourceId(window); }
  bool Exists(void* window) override { return Geometry(window) != nullptr; }
  bool ClientSize(void* window, WindowSize& size) override {
    const auto g = Geometry(window);
    if (!g) return false;
    size.width = g->width;
    size.height = g->height;
    return true;
  }
};

}  // namespace

WindowSystem& X11WindowSystem() {
  static X11Windows windows;
  return windows;
}

xcb_connection_t* X11Connection(int* screen) { return Link().Get(screen); }

}  // namespace ovix::platform
