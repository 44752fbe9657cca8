// One run of a V4L2 capture node: memory-mapped buffers queued to the driver
// and a streaming thread that waits for filled ones, hands each to the
// connected pin and queues it again. The stream owns its buffers and gives
// them back to the driver when its thread ends, so a stop issued from inside
// its own delivery leaves nothing half-released behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/capture/capture_filter.h"
#include "platform/base/hresult.h"
#include "platform/capture/linux/v4l2_handles.h"

namespace ovix::platform::v4l2 {

class V4l2Stream : public std::enable_shared_from_this<V4l2Stream> {
 public:
  // Buffers requested of the driver; a driver may grant others.
  static constexpr uint32_t kBufferCount = 4;
  // The longest the thread waits for a frame before it looks at the stop flag.
  static constexpr int kPollTimeoutMs = 100;

  // Maps and queues the buffers, turns streaming on and starts the thread
  // that delivers to peer. peer must stay connected until the thread ended.
  static HRESULT Start(std::shared_ptr<V4l2Fd> fd, Pin* peer, std::shared_ptr<V4l2Stream>& out);

  V4l2Stream(std::shared_ptr<V4l2Fd> fd, Pin* peer);
  ~V4l2Stream();
  V4l2Stream(const V4l2Stream&) = delete;
  V4l2Stream& operator=(const V4l2Stream&) = delete;

  // Asks the thread to end after its current delivery.
  void RequestStop() { stop_.store(true); }
  bool IsStreamingThread() const { return thread_.get_id() == std::this_thread::get_id(); }
  // Joins the thread; the caller must not be it.
  void Join();
  // Leaves a thread that must end on its own (its owner is going away from
  // inside its delivery); it keeps the stream alive until then.
  void Detach();

  uint64_t FramesDelivered() const { return delivered_.load(); }
  uint64_t ErrorFramesDropped() const { return errorFrames_.load(); }

 private:
  HRESULT Prepare();
  void Loop();
  // Turns streaming off and gives the buffers back; on the thread's way out,
  // or when starting it failed.
  void Release();
  void Deliver(uint32_t index, uint32_t bytesUsed, int64_t stampNs);

  const std::shared_ptr<V4l2Fd> fd_;
  Pin* const peer_;
  std::vector<V4l2Mapping> buffers_;
  bool streaming_ = false;
  bool requested_ = false;
  int64_t firstStampNs_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> errorFrames_{0};
  std::thread thread_;
};

}  // namespace ovix::platform::v4l2
