// A scripted kernel for the V4L2 backend: device nodes with their
// capabilities, formats, frame sizes and intervals, a driver that may adjust
// a format, mmap buffers filled from a script of frames, injected errors for
// any call, and an unplug. Every call is answered under one lock; the
// streaming thread's poll waits on a condition the test drives.
#pragma once

#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/linux/v4l2_io.h"

namespace ovix::test {

struct FakeFormat {
  uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
  uint32_t sizeType = V4L2_FRMSIZE_TYPE_DISCRETE;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;  // discrete sizes
  v4l2_frmsize_stepwise range{};                     // stepwise and continuous
  uint32_t intervalType = V4L2_FRMIVAL_TYPE_DISCRETE;
  std::vector<v4l2_fract> intervals;  // discrete; the same for every size
  v4l2_frmival_stepwise intervalRange{};
};

struct FakeNode {
  std::string path;
  std::string card = "Fake Camera";
  std::string busInfo = "usb-0000:00:14.0-1";
  uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  int openErrno = 0;  // the node cannot be opened
  std::vector<FakeFormat> formats;
  bool controls = false;
  // Applied to the format a S_FMT asks for: a driver that adjusts it.
  std::function<void(v4l2_pix_format&)> adjust;
};

// One frame the device fills into the next queued buffer.
struct FakeFrame {
  uint32_t bytesUsed = 0;  // 0: the whole buffer
  uint32_t flags = 0;
  int64_t stampUs = 0;
  uint8_t fill = 0;
};

class FakeV4l2Io final : public platform::v4l2::V4l2Io {
 public:
  void AddNode(FakeNode node);

  // The next call of name ("open", "mmap", "poll", "VIDIOC_S_FMT", ...)
  // fails with err, times times in a row.
  void Fail(const std::string& name, int err, int times = 1);
  // Frames the device produces, in order.
  void Produce(std::vector<FakeFrame> frames);
  // The device goes away: poll reports an error, every call ENODEV.
  void Unplug();
  // Waits until the streaming thread has waited in poll with nothing to
  // deliver at least count times since the last Produce.
  bool WaitIdlePolls(int count);
  // Waits until the device has handed out count frames in all.
  bool WaitDequeued(int count);
  // Waits until no buffer is mapped any more.
  bool WaitUnmapped();

  int Calls(const std::string& name);
  int OpenFds();
  int Mappings();
  bool Streaming();
  v4l2_pix_format CurrentFormat(const std::string& path);

  int ListNodes(std::vector<std::string>& out) override;
  int Open(const std::string& path) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* arg) override;
  int Mmap(int fd, size_t length, int64_t offset, void*& out) override;
  int Munmap(void* addr, size_t length) override;
  int Poll(int fd, int timeoutMs, short& revents) override;

 private:
  struct NodeState {
    FakeNode desc;
    v4l2_pix_format format{};
    v4l2_fract timePerFrame{1, 30};
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;
    bool streaming = false;
  };
  static constexpr int64_t kPage = 4096;

  int Injected(const std::string& name);  // with mutex_ held
  int Answer(NodeState& n, unsigned long request, void* arg);
  NodeState* NodeOf(int fd);
  bool Ready(const NodeState& n) const;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, NodeState> nodes_;
  std::vector<std::string> order_;
  std::map<int, std::string> fds_;
  int nextFd_ = 100;
  std::map<std::string, std::deque<int>> failures_;
  std::map<std::string, int> calls_;
  std::deque<FakeFrame> frames_;
  std::map<void*, size_t> mappings_;
  bool unplugged_ = false;
  int idlePolls_ = 0;
  int dequeued_ = 0;
};

}  // namespace ovix::test
