/*
 * Keeps the virtual windows that tests create in one process-wide registry, keyed by handle value
 * and guarded by a single mutex. VirtualWindows answers the renderer's Owns, Exists and ClientSize
 * queries from that registry. StorePresentedPicture records what a swap chain presented. The virt
 * functions let tests create, resize, hook, read back and destroy windows. A handle is a counter
 * value cast to a pointer and is never dereferenced.
 */
#include "platform/gpu/virtual/virtual_windows.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "platform/virtual/control.h"

namespace ovix::platform {

namespace {

// Far above any X11 resource id (29 bits), so the two never meet.
constexpr uintptr_t kFirstHandle = uintptr_t{0x71} << 40;

// One window's state; onPresent, when set, runs on every StorePresentedPicture before the picture
// is stored.
struct Window {
  WindowSize client;
  virt::PresentedPicture presented;
  std::function<void()> onPresent;
};

struct Registry {
  std::mutex lock;
  std::map<uintptr_t, Window> windows;
  // Only ever grows, so the handle of a destroyed window is never handed out again, even after
  // DestroyVirtualWindows.
  uintptr_t next = kFirstHandle;
};

Registry& Windows() {
  static Registry registry;
  return registry;
}

class VirtualWindows final : public WindowSystem {
 public:
  // Any value at or above kFirstHandle counts, whether or not it was created; Exists is what tells
  // the live ones apart.
  bool Owns(void* window) override {
    const auto key = reinterpret_cast<uintptr_t>(window);
    return key >= kFirstHandle;
  }
  bool Exists(void* window) override {
    Registry& r = Windows();
    std::lock_guard lock(r.lock);
    return r.windows.count(reinterpret_cast<uintptr_t>(window)) != 0;
  }
  bool ClientSize(void* window, WindowSize& size) override {
    Registry& r = Windows();
    std::lock_guard lock(r.lock);
    auto it = r.windows.find(reinterpret_cast<uintptr_t>(window));
    if (it == r.windows.end()) return false;
    size = it->second.client;
    return true;
  }
};

}  // namespace

WindowSystem& VirtualWindowSystem() {
  static VirtualWindows windows;
  return windows;
}

bool StorePresentedPicture(void* window, int width, int height, const std::vector<uint8_t>& bgra) {
  Registry& r = Windows();
  std::function<void()> hook;
  {
    std::lock_guard lock(r.lock);
    auto it = r.windows.find(reinterpret_cast<uintptr_t>(window));
    if (it != r.windows.end()) hook = it->second.onPresent;
  }
  if (hook) hook();  // outside the lock: it may wait for the test
  // The lock was dropped while the hook ran, so the window is looked up again: if it was destroyed
  // meanwhile, nothing is stored and the call returns false.
  std::lock_guard lock(r.lock);
  auto it = r.windows.find(reinterpret_cast<uintptr_t>(window));
  if (it == r.windows.end()) return false;
  virt::PresentedPicture& p = it->second.presented;
  p.width = width;
  p.height = height;
  p.bgra = bgra;
  // Counts every successful store, even when the picture is unchanged.
  ++p.presents;
  return true;
}

}  // namespace ovix::platform

namespace ovix::virt {

void* CreateVirtualWindow(int width, int height) {
  platform::Registry& r = platform::Windows();
  std::lock_guard lock(r.lock);
  const uintptr_t key = r.next;
  // Steps of 16: the first window is 0x710000000000, the second 0x710000000010.
  r.next += 16;
  r.windows[key].client = {width, height};
  return reinterpret_cast<void*>(key);
}

bool ResizeVirtualWindow(void* window, int width, int height) {
  platform::Registry& r = platform::Windows();
  std::lock_guard lock(r.lock);
  auto it = r.windows.find(reinterpret_cast<uintptr_t>(window));
  if (it == r.windows.end()) return false;
  it->second.client = {width, height};
  return true;
}

bool SetPresentHook(void* window, std::function<void()> hook) {
  platform::Registry& r = platform::Windows();
  std::lock_guard lock(r.lock);
  auto it = r.windows.find(reinterpret_cast<uintptr_t>(window));
  if (it == r.windows.end()) return false;
  it->second.onPresent = std::move(hook);
  return true;
}

bool DestroyVirtualWindow(void* window) {
  platform::Registry& r = platform::Windows();
  std::lock_guard lock(r.lock);
  return r.windows.erase(reinterpret_cast<uintptr_t>(window)) != 0;
}

PresentedPicture PresentedOf(void* window) {
  platform::Registry& r = platform::Windows();
  std::lock_guard lock(r.lock);
  auto it = r.windows.find(reinterpret_cast<uintptr_t>(window));
  // An unknown or destroyed window reads back as a default PresentedPicture.
  return it == r.windows.end() ? PresentedPicture{} : it->second.presented;
}

void DestroyVirtualWindows() {
  platform::Registry& r = platform::Windows();
  std::lock_guard lock(r.lock);
  // The next counter is not reset, so later windows get fresh handles.
  r.windows.clear();
}

}  // namespace ovix::virt
