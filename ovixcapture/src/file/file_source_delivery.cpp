// The file source's delivery threads: each takes its queue's entries in
// order, waits until each falls due on the playback clock and hands it to
// its output; the last one to run dry after the end reports it.
#include <algorithm>
#include <chrono>

#include "file/file_source.h"
#include "platform/base/sys.h"

namespace ovix {

namespace {

// Pictures fall due exactly at their time stamp.
constexpr int64_t kVideoLead = 0;
// Audio goes out early so that the render's buffer is filled in time.
constexpr int64_t kAudioLead = 1'500'000;
// Delivered pictures kept for the reader to fill again.
constexpr size_t kSparePictures = 4;
// A position event at most about every 100 ms of media time.
constexpr int64_t kPositionEventStep = 999'999;

}  // namespace

// The loop rechecks every wake. A stop, or a seek (a new generation), returns false; a pause waits
// for its end; a timed wait recomputes due, since a pause or a seek may have moved clockBaseNs_ or
// mediaBase_. Time stamps are in 100 ns units. Example: with mediaBase_ 0 and t of 20,000,000,
// video is due 2,000,000,000 ns after clockBaseNs_, and audio 1,850,000,000 ns after it with its
// lead. A stamp before mediaBase_ plus the lead is due at once.
bool OvixFileSource::WaitUntilDue(std::unique_lock<std::mutex>& lock, int64_t t, int64_t lead, uint64_t generation) {
  while (!StopRequested() && generation_.load(std::memory_order_acquire) == generation) {
    if (paused_) {
      changed_.wait(lock, [&] {
        return StopRequested() || !paused_ || generation_.load(std::memory_order_acquire) != generation;
      });
      continue;
    }
    // Unpaced delivery still honours a pause, because the pause is checked first.
    if (!paced_.load(std::memory_order_acquire)) return true;
    const int64_t due = clockBaseNs_ + std::max<int64_t>(t - lead - mediaBase_, 0) * 100;
    const int64_t now = sys::MonotonicNs();
    if (now >= due) return true;
    changed_.wait_for(lock, std::chrono::nanoseconds(due - now));
  }
  return false;
}

void OvixFileSource::AdvancePosition(int64_t timestamp, uint64_t generation) {
  bool raise = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A seek carried out while the entry was out sets the position itself.
    if (generation_.load(std::memory_order_acquire) != generation) return;
    position_.store(std::max<int64_t>(timestamp, 0), std::memory_order_release);
    // Example: with lastPositionEvent_ at 0, stamps of 500,000 and 999,999 raise nothing, while
    // 1,000,000 raises an event and becomes the new mark.
    if (lastPositionEvent_ < 0 || timestamp > lastPositionEvent_ + kPositionEventStep) {
      lastPositionEvent_ = std::max<int64_t>(timestamp, 0);
      raise = true;
    }
  }
  // The event is raised after the state lock is dropped, since RaiseEvent takes that lock.
  if (raise) RaiseEvent(OVIX_FILE_EVENT_POSITION, 0, 0);
}

void OvixFileSource::AwaitAfterEnd(std::unique_lock<std::mutex>& lock) {
  // The end is reported once per run or seek, and only when both queues are empty and neither
  // thread has an entry out, so whichever thread drains last reports it.
  if (videoQueue_.empty() && audioQueue_.empty() && videoInDelivery_ == 0 && audioInDelivery_ == 0 && !endReported_) {
    endReported_ = true;
    lock.unlock();
    RaiseEvent(OVIX_FILE_EVENT_END, 0, 0);
    lock.lock();
  }
  // A seek clears endReached_, which sends the caller back to its loop.
  changed_.wait(lock, [this] {
    return StopRequested() || failed_.load(std::memory_order_acquire) || !endReached_.load(std::memory_order_acquire);
  });
}

void OvixFileSource::VideoDeliveryThread() {
  MarkOwnThread();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] {
      return StopRequested() || !videoQueue_.empty() || endReached_.load(std::memory_order_acquire) ||
             failed_.load(std::memory_order_acquire);
    });
    // Entries still queued are left for StopLocked to clear.
    if (StopRequested() || failed_.load(std::memory_order_acquire)) return;
    // Waking with nothing queued means the end was reached.
    if (videoQueue_.empty()) {
      AwaitAfterEnd(lock);
      continue;
    }
    VideoEntry entry = std::move(videoQueue_.front());
    videoQueue_.pop_front();
    // Counting the entry as out keeps AwaitAfterEnd from reporting the end early; the notify wakes
    // the reader waiting for queue space.
    ++videoInDelivery_;
    changed_.notify_all();
    const bool due = WaitUntilDue(lock, entry.timestamp, kVideoLead, entry.generation);
    // The lock is dropped for the delivery, so destinations and callbacks can reach the source.
    lock.unlock();
    if (due) {
      OvixVideoFrame frame{};
      frame.data[0] = entry.picture.data();
      // The picture is packed without padding at the visible width, so the interleaved chroma
      // plane starts after width times height bytes: 2,073,600 for 1920x1080.
      frame.data[1] = entry.picture.data() + static_cast<size_t>(entry.width) * entry.height;
      frame.stride[0] = frame.stride[1] = entry.width;
      frame.width = entry.width;
      frame.height = entry.height;
      frame.format = OVIX_FORMAT_NV12;
      frame.timestamp = entry.timestamp;
      frame.frameIndex = entry.frameIndex;
      videoOut_.DeliverVideo(&frame);
    }
    lock.lock();
    --videoInDelivery_;
    // The buffer is kept for QueuePicture to reuse, whether it was delivered or dropped, up to
    // four spares.
    if (sparePictures_.size() < kSparePictures) sparePictures_.push_back(std::move(entry.picture));
    lock.unlock();
    changed_.notify_all();
    if (due) AdvancePosition(entry.timestamp, entry.generation);
    lock.lock();
  }
}

void OvixFileSource::AudioDeliveryThread() {
  MarkOwnThread();
  std::unique_lock<std::mutex> lock(mutex_);
  // info_ is read once: Start only starts this thread after the open has stored it. Audio moves
  // the position only when there is no video.
  const bool drivesPosition = !info_.hasVideo;
  for (;;) {
    changed_.wait(lock, [this] {
      return StopRequested() || !audioQueue_.empty() || endReached_.load(std::memory_order_acquire) ||
             failed_.load(std::memory_order_acquire);
    });
    if (StopRequested() || failed_.load(std::memory_order_acquire)) return;
    if (audioQueue_.empty()) {
      AwaitAfterEnd(lock);
      continue;
    }
    AudioEntry entry = std::move(audioQueue_.front());
    audioQueue_.pop_front();
    ++audioInDelivery_;
    changed_.notify_all();
    const bool due = WaitUntilDue(lock, entry.timestamp, kAudioLead, entry.generation);
    lock.unlock();
    if (due) {
      OvixAudioFrame frame{};
      frame.data = entry.pcm.data();
      frame.size = static_cast<int32_t>(entry.pcm.size());
      frame.sampleRate = entry.sampleRate;
      frame.channels = entry.channels;
      frame.bitsPerSample = entry.bitsPerSample;
      frame.timestamp = entry.timestamp;
      audioOut_.DeliverAudio(&frame);
    }
    lock.lock();
    --audioInDelivery_;
    lock.unlock();
    changed_.notify_all();
    if (due && drivesPosition) AdvancePosition(entry.timestamp, entry.generation);
    lock.lock();
  }
}

}  // namespace ovix
