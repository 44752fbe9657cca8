// Every system call the V4L2 backend makes goes through this interface, so
// that tests can stand a scripted kernel in for the devices. Results follow
// one rule: 0 or a positive value on success, -errno on failure; nothing
// retries, the callers decide what EINTR and EAGAIN mean to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovix::platform::v4l2 {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  // The /dev/video* nodes, in node-number order.
  virtual int ListNodes(std::vector<std::string>& out) = 0;
  // A descriptor opened read-write and non-blocking.
  virtual int Open(const std::string& path) = 0;
  virtual int Close(int fd) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual int Mmap(int fd, size_t length, int64_t offset, void*& out) = 0;
  virtual int Munmap(void* addr, size_t length) = 0;
  // Waits at most timeoutMs for fd to become readable: 1 with revents set,
  // 0 on time-out.
  virtual int Poll(int fd, int timeoutMs, short& revents) = 0;
};

// The real kernel.
std::shared_ptr<V4l2Io> SystemV4l2Io();

}  // namespace ovix::platform::v4l2
