/*
 * Start builds a stream, lets Prepare request, map and queue the buffers and turn streaming on,
 * and only then starts the thread running Loop. Loop polls the node, dequeues a filled buffer,
 * passes it through Deliver to the peer with a time relative to the first frame, and queues it
 * again. When the loop ends, Release runs on that thread; Start calls Release itself when a step
 * fails.
 */
#include "platform/capture/linux/v4l2_stream.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "core/log.h"
#include "core/log_tags.h"
#include "platform/capture/linux/v4l2_ioctl.h"
#include "platform/base/thread_start.h"

namespace ovix::platform::v4l2 {
namespace {

constexpr uint64_t kErrorFrameLogEvery = 30;

v4l2_buffer MmapBuffer(uint32_t index = 0) {
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  b.index = index;
  return b;
}

}  // namespace

V4l2Stream::V4l2Stream(std::shared_ptr<V4l2Fd> fd, Pin* peer) : fd_(std::move(fd)), peer_(peer) {}

V4l2Stream::~V4l2Stream() {
  // Destroying a joinable std::thread calls std::terminate, so a thread still attached is detached
  // first.
  if (thread_.joinable()) thread_.detach();  // only a detached stream's own thread can be last
  Release();
}

HRESULT V4l2Stream::Start(std::shared_ptr<V4l2Fd> fd, Pin* peer, std::shared_ptr<V4l2Stream>& out) {
  out.reset();
  auto stream = std::make_shared<V4l2Stream>(std::move(fd), peer);
  if (HRESULT hr = stream->Prepare(); Failed(hr)) {
    stream->Release();
    return hr;
  }
  // The lambda holds a copy of stream, which keeps the stream alive until Loop returns, even if
  // out is dropped.
  if (const int err = StartThread(stream->thread_, kTagVideoInput, "V4L2 streaming thread",
                                  [stream] { stream->Loop(); });
      err != 0) {
    stream->Release();
    return HrFromErrno(err);
  }
  out = std::move(stream);
  return S_OK;
}

HRESULT V4l2Stream::Prepare() {
  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (const int err = Xioctl(*fd_, VIDIOC_REQBUFS, "VIDIOC_REQBUFS", &req)) return HrFromV4l2(err);
  // Set as soon as REQBUFS succeeds, so Release frees the driver's buffers even when a later step
  // fails.
  requested_ = true;
  if (req.count == 0) {
    OVIX_LOG(kTagVideoInput, "V4L2 no buffers granted device=%s", fd_->Path().c_str());
    return E_OUTOFMEMORY;
  }
  // The driver may grant a count other than kBufferCount; req.count now holds what it granted, and
  // each buffer is mapped at the offset QUERYBUF reports.
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b = MmapBuffer(i);
    if (const int err = Xioctl(*fd_, VIDIOC_QUERYBUF, "VIDIOC_QUERYBUF", &b)) return HrFromV4l2(err);
    void* addr = nullptr;
    if (const int r = fd_->Io().Mmap(fd_->Get(), b.length, b.m.offset, addr); r < 0) {
      LogCallFailure("mmap", fd_->Path(), -r);
      return HrFromErrno(-r);
    }
    buffers_.emplace_back(&fd_->Io(), addr, b.length);
  }
  for (uint32_t i = 0; i < buffers_.size(); ++i) {
    v4l2_buffer b = MmapBuffer(i);
    if (const int err = Xioctl(*fd_, VIDIOC_QBUF, "VIDIOC_QBUF", &b)) return HrFromV4l2(err);
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (const int err = Xioctl(*fd_, VIDIOC_STREAMON, "VIDIOC_STREAMON", &type)) return HrFromV4l2(err);
  streaming_ = true;
  return S_OK;
}

void V4l2Stream::Release() {
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Xioctl(*fd_, VIDIOC_STREAMOFF, "VIDIOC_STREAMOFF", &type);
    streaming_ = false;
  }
  buffers_.clear();  // unmapped before the driver frees them
  if (requested_) {
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // A zero count asks the driver to free its buffers.
    Xioctl(*fd_, VIDIOC_REQBUFS, "VIDIOC_REQBUFS", &req);
    requested_ = false;
  }
}

void V4l2Stream::Join() {
  if (thread_.joinable() && !IsStreamingThread()) thread_.join();
}

void V4l2Stream::Detach() {
  if (thread_.joinable()) thread_.detach();
}

void V4l2Stream::Loop() {
  // Keeps the stream, its buffers and its node alive while the thread runs,
  // even when its owner let go of it from inside a delivery.
  const std::shared_ptr<V4l2Stream> self = shared_from_this();
  const std::string& path = fd_->Path();
  bool lost = false;
  while (!stop_.load()) {
    short revents = 0;
    const int r = fd_->Io().Poll(fd_->Get(), kPollTimeoutMs, revents);
    // A timeout or an interrupted wait only leads back to the stop check, so kPollTimeoutMs bounds
    // how long a stop request waits.
    if (r == -EINTR || r == -EAGAIN || r == 0) continue;
    if (r < 0) {
      LogCallFailure("poll", path, -r);
      lost = r == -ENODEV;
      break;
    }
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      lost = true;
      break;
    }
    if (!(revents & POLLIN)) continue;

    v4l2_buffer b = MmapBuffer();
    // EAGAIN is passed as quiet: on the non-blocking node it only means no filled buffer is ready,
    // so it is not logged.
    if (const int err = Xioctl(*fd_, VIDIOC_DQBUF, "VIDIOC_DQBUF", &b, EAGAIN)) {
      if (err == EAGAIN || err == EIO) continue;  // nothing ready after all; EIO: that buffer was lost
      lost = err == ENODEV;
      break;
    }
    // An index beyond the mapped buffers cannot be read, so that buffer is neither delivered nor
    // queued again.
    if (b.index >= buffers_.size()) continue;
    if (b.flags & V4L2_BUF_FLAG_ERROR) {
      // The first error frame and every 30th one after it are logged: counts 1, 30, 60 and so on.
      const uint64_t n = errorFrames_.fetch_add(1) + 1;
      if (n == 1 || n % kErrorFrameLogEvery == 0)
        OVIX_LOG(kTagVideoInput, "V4L2 error-flagged buffer dropped device=%s count=%llu", path.c_str(),
                 static_cast<unsigned long long>(n));
    } else {
      // The driver's timeval becomes nanoseconds; for example, 2 s and 500 us give 2,000,500,000
      // ns.
      const int64_t stampNs = static_cast<int64_t>(b.timestamp.tv_sec) * 1'000'000'000 +
                              static_cast<int64_t>(b.timestamp.tv_usec) * 1'000;
      Deliver(b.index, b.bytesused, stampNs);
    }
    // After a stop request the buffer is not queued again; Release takes it back along with the
    // rest.
    if (stop_.load()) break;
    v4l2_buffer q = MmapBuffer(b.index);
    if (const int err = Xioctl(*fd_, VIDIOC_QBUF, "VIDIOC_QBUF", &q); err == ENODEV) {
      lost = true;
      break;
    }
  }
  // Unplugged: the poll, the dequeue or the queueing reports it, whichever
  // the thread was in.
  if (lost) OVIX_LOG(kTagVideoInput, "V4L2 device lost device=%s", path.c_str());
  OVIX_LOG(kTagVideoInput, "V4L2 streaming thread ended device=%s lost=%d frames=%llu errorFrames=%llu",
           path.c_str(), lost ? 1 : 0, static_cast<unsigned long long>(delivered_.load()),
           static_cast<unsigned long long>(errorFrames_.load()));
  Release();
}

void V4l2Stream::Deliver(uint32_t index, uint32_t bytesUsed, int64_t stampNs) {
  const V4l2Mapping& m = buffers_[index];
  const size_t length = std::min<size_t>(bytesUsed, m.Length());
  if (length == 0) return;
  // Time from the stream's first frame, in 100 ns, never going backwards.
  if (firstStampNs_ < 0) firstStampNs_ = stampNs;
  // A first frame at 5,000,000,000 ns and this one at 5,033,333,000 ns give 33,333,000 / 100 =
  // 333,330; a stamp earlier than the first gives 0.
  const int64_t sampleTime = std::max<int64_t>(0, stampNs - firstStampNs_) / 100;
  delivered_.fetch_add(1);
  peer_->Receive(m.Data(), length, sampleTime);
}

}  // namespace ovix::platform::v4l2
