// Owners of what the V4L2 backend gets from the kernel: an open device node
// and a mapped buffer, each given back through the I/O it came from.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "platform/capture/linux/v4l2_io.h"

namespace ovix::platform::v4l2 {

// Owns one open descriptor and closes it through the I/O it came from. The user-declared move
// operations delete the implicit copies, so exactly one owner closes it. The path is kept for log
// lines.
class V4l2Fd {
 public:
  V4l2Fd() = default;
  V4l2Fd(std::shared_ptr<V4l2Io> io, int fd, std::string path) : io_(std::move(io)), fd_(fd), path_(std::move(path)) {}
  ~V4l2Fd() { Reset(); }
  // The source is left holding -1, so its destructor and Reset close nothing and the descriptor is
  // closed once.
  V4l2Fd(V4l2Fd&& o) noexcept : io_(std::move(o.io_)), fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  V4l2Fd& operator=(V4l2Fd&& o) noexcept {
    if (this != &o) {
      // The descriptor held before the move is closed first instead of being overwritten.
      Reset();
      io_ = std::move(o.io_);
      fd_ = std::exchange(o.fd_, -1);
      path_ = std::move(o.path_);
    }
    return *this;
  }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  V4l2Io& Io() const { return *io_; }
  const std::shared_ptr<V4l2Io>& SharedIo() const { return io_; }
  const std::string& Path() const { return path_; }

  void Reset() {
    if (fd_ >= 0 && io_) io_->Close(fd_);
    fd_ = -1;
  }

 private:
  std::shared_ptr<V4l2Io> io_;
  int fd_ = -1;
  std::string path_;
};

// Owns one mapped buffer and unmaps it through io_. That pointer is borrowed, not owned, so the
// I/O must outlive every mapping.
class V4l2Mapping {
 public:
  V4l2Mapping() = default;
  V4l2Mapping(V4l2Io* io, void* addr, size_t length) : io_(io), addr_(addr), length_(length) {}
  ~V4l2Mapping() { Reset(); }
  // io_ stays set in the source; its null addr_ alone keeps it from unmapping a second time.
  V4l2Mapping(V4l2Mapping&& o) noexcept
      : io_(o.io_), addr_(std::exchange(o.addr_, nullptr)), length_(std::exchange(o.length_, 0)) {}
  V4l2Mapping& operator=(V4l2Mapping&& o) noexcept {
    if (this != &o) {
      Reset();
      io_ = o.io_;
      addr_ = std::exchange(o.addr_, nullptr);
      length_ = std::exchange(o.length_, 0);
    }
    return *this;
  }

  const uint8_t* Data() const { return static_cast<const uint8_t*>(addr_); }
  size_t Length() const { return length_; }

  void Reset() {
    if (addr_ && io_) io_->Munmap(addr_, length_);
    addr_ = nullptr;
    length_ = 0;
  }

 private:
  V4l2Io* io_ = nullptr;
  void* addr_ = nullptr;
  size_t length_ = 0;
};

}  // namespace ovix::platform::v4l2
