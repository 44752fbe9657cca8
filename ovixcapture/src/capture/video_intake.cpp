// From the device's streaming thread to the consumers: the intake checks
// each buffer against the connected format, turns bottom-up RGB upright,
// stamps it and queues a copy (at most 4, oldest dropped); the dispatch
// thread delivers it to the callback, the downstream ports and the shared
// clients.
#include <chrono>
#include <cstring>

#include "capture/video_input.h"
#include "core/log.h"
#include "core/log_tags.h"
#include "platform/base/sys.h"

namespace ovix {

namespace {

// Queue depth: with four frames waiting, the next one pushes out the oldest. A slow consumer
// therefore gets the newest frames with gaps, and memory does not grow.
constexpr size_t kQueueLimit = 4;
// Just under half a second in nanoseconds. A whole chain (callback, downstream ports, shared
// clients) that takes longer is logged.
constexpr int64_t kSlowChainNs = 499'999'999;
// Threshold in milliseconds for a single downstream port or shared client; a call that takes
// longer logs that target.
constexpr uint64_t kSlowTargetMs = 499;

// Strides and byte count of a tightly packed raw frame; false on overflow or
// a size that is not positive.
bool RawLayout(int32_t format, int32_t w, int32_t h, int32_t& stride0, int32_t& stride1, int64_t& required) {
  // The 64-bit copies keep the products from overflowing before the INT32_MAX check. For example,
  // NV12 at 640x481 needs 640*(481+241) = 462080 bytes, with the odd chroma height rounded up.
  const int64_t W = w, H = h;
  switch (format) {
    case OVIX_FORMAT_YUY2: stride0 = w * 2; stride1 = 0; required = W * H * 2; break;
    case OVIX_FORMAT_NV12: stride0 = w; stride1 = w; required = W * (H + (H + 1) / 2); break;
    case OVIX_FORMAT_RGB24: stride0 = w * 3; stride1 = 0; required = W * H * 3; break;
    case OVIX_FORMAT_RGB32: stride0 = w * 4; stride1 = 0; required = W * H * 4; break;
    default: return false;
  }
  return required > 0 && required <= INT32_MAX;
}

}  // namespace

int OvixVideoInput::SetVideoFrameCallback(OvixVideoFrameCallback fn, void* user) {
  {
    std::lock_guard lock(callbackMutex_);
    frameCallback_ = fn;
    frameCallbackUser_ = user;
  }
  // The same pair serves deliveries to this input as a shared client.
  videoCallback_.Set(fn, user);
  OVIX_LOG(kTagVideoInput, "Set video callback input=%p enabled=%d user=%p dispatchThreadOnly=1",
           LogId(), fn ? 1 : 0, user);
  return OVIX_OK;
}

void OvixVideoInput::OnCapturedBuffer(const uint8_t* buffer, long length) {
  // captureInFlight_ counts the threads inside the intake. Only the first to enter records its
  // thread id and start time, and only the last to leave clears them.
  if (captureInFlight_.fetch_add(1, std::memory_order_acq_rel) == 0) {
    callbackTid_.store(sys::CurrentThreadId(), std::memory_order_release);
    callbackStartMs_.store(sys::TickCountMs(), std::memory_order_release);
  }
  const int32_t w = intakeWidth_.load(std::memory_order_acquire);
  const int32_t h = intakeHeight_.load(std::memory_order_acquire);
  const int32_t format = intakeFormat_.load(std::memory_order_acquire);
  // This first running_ check skips the lock for a stopped input. The second check, under
  // callbackMutex_, catches a stop that happened while this thread waited for the lock.
  if (buffer && length > 0 && w > 0 && h > 0 && running_.load(std::memory_order_acquire)) {
    std::lock_guard lock(callbackMutex_);
    if (running_.load(std::memory_order_acquire)) {
      // Format ids outside the YUY2 to H264 range are logged and dropped.
      if (format < OVIX_FORMAT_YUY2 || format > OVIX_FORMAT_H264) {
        OVIX_LOG(kTagVideoInput, "Drop unsupported captured format=%d", format);
      } else {
        int32_t stride0 = 0, stride1 = 0;
        int64_t required = 0;
        bool keep = true;
        size_t byteCount = static_cast<size_t>(length);
        // Compressed frames have no fixed size, so the whole buffer is kept and its length serves
        // as stride0.
        if (format == OVIX_FORMAT_MJPG || format == OVIX_FORMAT_H264) {
          stride0 = static_cast<int32_t>(length);
        } else if (!RawLayout(format, w, h, stride0, stride1, required)) {
          keep = false;  // the size does not fit: dropped without a word
        } else if (length < required) {
          OVIX_LOG(kTagVideoInput, "Drop short video buffer len=%ld required=%ld fmt=%d", length,
                   static_cast<long>(required), format);
          keep = false;
        } else {
          byteCount = static_cast<size_t>(required);
        }
        if (keep) {
          const uint8_t* pixels = buffer;
          // Only RGB is flipped, by copying the rows in reverse; with h=720, source row 719
          // becomes row 0. flipBuffer_ is reused for every frame. It is safe to share only because
          // this runs under callbackMutex_ and EnqueueFrame copies it before the lock is released.
          if (intakeBottomUp_.load(std::memory_order_acquire) && (format == OVIX_FORMAT_RGB24 || format == OVIX_FORMAT_RGB32)) {
            flipBuffer_.resize(byteCount);
            const size_t row = static_cast<size_t>(stride0);
            for (int32_t i = 0; i < h; ++i)
              std::memcpy(flipBuffer_.data() + static_cast<size_t>(i) * row,
                          buffer + static_cast<size_t>(h - 1 - i) * row, row);
            pixels = flipBuffer_.data();
          }
          OvixVideoFrame frame{};
          frame.data[0] = const_cast<uint8_t*>(pixels);
          // The NV12 UV plane starts right after h rows of stride0 bytes; at 1280x720 that is
          // 921600 bytes in.
          frame.data[1] = format == OVIX_FORMAT_NV12 ? frame.data[0] + static_cast<size_t>(stride0) * h : nullptr;
          frame.stride[0] = stride0;
          frame.stride[1] = stride1;
          frame.width = w;
          frame.height = h;
          frame.format = format;
          // Timestamp in 100 ns units of the monotonic clock. Frames dropped above take no index,
          // but frames later pushed out of a full queue leave gaps in frameIndex.
          frame.timestamp = sys::MonotonicNs() / 100;
          frame.frameIndex = frameCounter_++;
          EnqueueFrame(frame, pixels, byteCount);
        }
      }
    }
  }
  if (captureInFlight_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    callbackTid_.store(0, std::memory_order_release);
    callbackStartMs_.store(0, std::memory_order_release);
  }
}

// The bytes are copied so the frame outlives the streaming thread's buffer and flipBuffer_.
// data[0], and data[1] for NV12, are then repointed into the copy.
void OvixVideoInput::EnqueueFrame(const OvixVideoFrame& frame, const uint8_t* bytes, size_t byteCount) {
  if (!bytes || byteCount == 0) return;
  QueuedVideoFrame entry;
  entry.bytes.reset(new uint8_t[byteCount]);
  std::memcpy(entry.bytes.get(), bytes, byteCount);
  entry.frame = frame;
  entry.frame.data[0] = entry.bytes.get();
  if (frame.format == OVIX_FORMAT_NV12)
    entry.frame.data[1] = entry.frame.data[0] + static_cast<size_t>(frame.stride[0]) * frame.height;
  {
    std::lock_guard lock(queueMutex_);
    // Once a stop is requested the copy is discarded instead of queued. The notify comes after the
    // lock is released.
    if (stopFlag_) return;
    if (queue_.size() >= kQueueLimit) queue_.pop_front();
    queue_.push_back(std::move(entry));
  }
  queueCv_.notify_one();
}

void OvixVideoInput::DispatchThreadMain() {
  dispatchThreadId_.store(sys::CurrentThreadId(), std::memory_order_release);
  OVIX_LOG(kTagVideoInput, "Video dispatch thread enter device=%d input=%p", Device(), LogId());
  for (;;) {
    QueuedVideoFrame entry;
    {
      std::unique_lock lock(queueMutex_);
      // The thread wakes for a frame or a stop. On a stop it first drains the frames still queued,
      // and exits only when the queue is empty.
      queueCv_.wait(lock, [&] { return !queue_.empty() || stopFlag_; });
      if (stopFlag_ && queue_.empty()) {
        OVIX_LOG(kTagVideoInput, "Video dispatch thread exit device=%d input=%p", Device(),
                 LogId());
        return;
      }
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    // Frames taken after running_ clears are discarded, not delivered.
    if (!running_.load(std::memory_order_acquire)) continue;

    const int64_t start = sys::MonotonicNs();
    OvixVideoFrameCallback fn;
    void* user;
    {
      std::lock_guard lock(callbackMutex_);
      fn = frameCallback_;
      user = frameCallbackUser_;
    }
    // All consumers are called in turn on this one thread: callback, then downstream ports, then
    // shared clients. One slow target delays every later one and the next frame.
    if (fn) fn(&entry.frame, user);
    DispatchToDownstream(&entry.frame);
    DispatchToSharedClients(&entry.frame);
    const int64_t elapsed = sys::MonotonicNs() - start;
    if (elapsed > kSlowChainNs)
      OVIX_LOG(kTagVideoInput, "Slow video dispatch chain device=%d source=%p elapsed=%lldms", Device(),
               LogId(), static_cast<long long>(elapsed / 1'000'000));
  }
}

void OvixVideoInput::DispatchToDownstream(const OvixVideoFrame* frame) {
  if (!frame || IsDestroyed()) return;
  for (const auto& held : HeldDownstream()) {
    OvixPortBase* target = held.get();
    const uint64_t tick = sys::TickCountMs();
    // While each target runs, these fields record the stage, thread, start tick, target id and
    // target type. They are zeroed afterwards, so a reader can tell which port a stuck dispatch is
    // inside.
    dispatchStage_.store(1, std::memory_order_release);
    dispatchTid_.store(sys::CurrentThreadId(), std::memory_order_release);
    dispatchStartMs_.store(tick, std::memory_order_release);
    dispatchTarget_.store(target->LogId(), std::memory_order_release);
    dispatchTargetType_.store(target->Type(), std::memory_order_release);
    target->OnVideoFrame(frame);
    dispatchStage_.store(0, std::memory_order_release);
    dispatchTid_.store(0, std::memory_order_release);
    dispatchStartMs_.store(0, std::memory_order_release);
    dispatchTarget_.store(nullptr, std::memory_order_release);
    dispatchTargetType_.store(0, std::memory_order_release);
    const uint64_t elapsed = sys::TickCountMs() - tick;
    if (elapsed > kSlowTargetMs)
      OVIX_LOG(kTagVideoInput, "Slow source downstream dispatch device=%d source=%p target=%p type=%d elapsed=%llums",
               Device(), LogId(), LogIdOf(target), target->Type(),
               static_cast<unsigned long long>(elapsed));
  }
}

void OvixVideoInput::DispatchToSharedClients(const OvixVideoFrame* frame) {
  if (!frame || !running_.load(std::memory_order_acquire)) return;
  std::vector<std::shared_ptr<SharedClientSlot>> slots;
  {
    std::lock_guard lock(slotListMutex_);
    // The list is copied so slotListMutex_ is not held while clients run, and slots can be added
    // or removed meanwhile.
    slots = slots_;
  }
  for (const auto& slot : slots) {
    OvixVideoInput* client = nullptr;
    {
      std::lock_guard lock(slot->mutex);
      // A closed slot or one without a client is skipped. inFlight is raised before the slot's
      // lock is released, so a closer that waits for it to reach zero cannot see the slot idle
      // during this call.
      if (slot->closed || !slot->client) continue;
      ++slot->inFlight;
      client = slot->client;
    }
    const int64_t start = sys::MonotonicNs();
    slot->stage.store(1, std::memory_order_release);
    slot->dispatchTid.store(sys::CurrentThreadId(), std::memory_order_release);
    slot->dispatchStartMs.store(sys::TickCountMs(), std::memory_order_release);
    client->OnVideoFrame(frame);
    slot->stage.store(0, std::memory_order_release);
    slot->dispatchTid.store(0, std::memory_order_release);
    slot->dispatchStartMs.store(0, std::memory_order_release);
    const int64_t elapsedMs = (sys::MonotonicNs() - start) / 1'000'000;
    {
      std::lock_guard lock(slot->mutex);
      // The guard keeps inFlight from going below zero.
      if (slot->inFlight > 0) --slot->inFlight;
    }
    if (elapsedMs > static_cast<int64_t>(kSlowTargetMs))
      OVIX_LOG(kTagVideoInput, "Slow shared video dispatch device=%d source=%p client=%p slot=%p elapsed=%lldms",
               Device(), LogId(), LogIdOf(client), static_cast<void*>(slot.get()),
               static_cast<long long>(elapsedMs));
  }
}

// Frames from a shared source are passed on only while this input runs. A stopped input drops the
// frame and still returns OVIX_OK.
int OvixVideoInput::OnVideoFrame(const OvixVideoFrame* frame) {
  if (!frame) return OVIX_ERR_INVALID_ARG;
  if (running_.load(std::memory_order_acquire)) DeliverVideo(frame);
  return OVIX_OK;
}

}  // namespace ovix
