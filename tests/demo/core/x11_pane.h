// A real X11 window to serve as a preview pane (the renderer keeps what it
// draws there, which snapshots need), over a connection of its own.
#pragma once

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace ovix::demo::test {

class X11Pane {
 public:
  X11Pane(int width, int height);
  ~X11Pane();
  X11Pane(const X11Pane&) = delete;
  X11Pane& operator=(const X11Pane&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  void* Handle() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(id_)); }

 private:
  xcb_connection_t* conn_ = nullptr;
  uint32_t id_ = 0;
  std::string error_;
};

}  // namespace ovix::demo::test
