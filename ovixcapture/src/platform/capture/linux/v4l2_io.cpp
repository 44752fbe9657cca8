/*
 * SystemIo forwards each V4l2Io call to the matching POSIX call and turns a failure into -errno;
 * SystemV4l2Io hands every caller the same single instance, created on first use.
 */
#include "platform/capture/linux/v4l2_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ovix::platform::v4l2 {
namespace {

constexpr char kDevDir[] = "/dev";
constexpr char kPrefix[] = "video";

class SystemIo final : public V4l2Io {
 public:
  int ListNodes(std::vector<std::string>& out) override {
    out.clear();
    DIR* dir = opendir(kDevDir);
    if (!dir) return -errno;
    std::vector<std::pair<long, std::string>> nodes;
    while (const dirent* e = readdir(dir)) {
      const char* name = e->d_name;
      // Only names made of the prefix followed by a number that strtol reads to the very end of
      // the name count; video0 and video12 pass, while videoX and video0a are skipped.
      if (std::strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0) continue;
      const char* digits = name + sizeof(kPrefix) - 1;
      char* end = nullptr;
      const long n = std::strtol(digits, &end, 10);
      if (end == digits || *end != '\0') continue;
      nodes.emplace_back(n, std::string(kDevDir) + "/" + name);
    }
    closedir(dir);
    // Sorting on the number rather than the name puts video10 after video2, whatever order readdir
    // returned.
    std::sort(nodes.begin(), nodes.end());
    for (auto& [n, path] : nodes) out.push_back(std::move(path));
    return 0;
  }

  int Open(const std::string& path) override {
    // With O_NONBLOCK, VIDIOC_DQBUF answers EAGAIN instead of waiting, so the streaming thread
    // waits only in Poll; O_CLOEXEC keeps the node out of child processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }

  int Close(int fd) override { return ::close(fd) == 0 ? 0 : -errno; }

  int Ioctl(int fd, unsigned long request, void* arg) override {
    const int r = ::ioctl(fd, request, arg);
    return r >= 0 ? r : -errno;
  }

  int Mmap(int fd, size_t length, int64_t offset, void*& out) override {
    out = nullptr;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return -errno;
    out = p;
    return 0;
  }

  int Munmap(void* addr, size_t length) override { return ::munmap(addr, length) == 0 ? 0 : -errno; }

  int Poll(int fd, int timeoutMs, short& revents) override {
    revents = 0;
    // Only readability is asked for; poll reports POLLERR, POLLHUP and POLLNVAL in revents
    // regardless.
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) return -errno;
    revents = p.revents;
    return r;
  }
};

}  // namespace

std::shared_ptr<V4l2Io> SystemV4l2Io() {
  static const std::shared_ptr<V4l2Io> io = std::make_shared<SystemIo>();
  return io;
}

}  // namespace ovix::platform::v4l2
