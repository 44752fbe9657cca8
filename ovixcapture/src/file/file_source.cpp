/*
 * Runs the file source's lifecycle and its controls. The constructor settles the configuration and
 * registers both outputs. Start launches the reader thread and blocks until the reader reports the
 * open, then launches one delivery thread per stream found; Stop wakes all three threads and joins
 * them. Pause and Seek only change state under the state lock or post an atomic request, then wake
 * every waiter so that the reader and delivery threads act on it. Event callbacks run outside the
 * state lock, from a copy taken under it.
 */
#include "file/file_source.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/log_tags.h"
#include "core/port_registry.h"
#include "platform/base/sys.h"
#include "platform/base/thread_start.h"

namespace ovix {

namespace {

// Queue depths in entries: a requested size below 1 takes the default, and a larger one is capped
// at the maximum.
constexpr int32_t kDefaultVideoQueue = 12;
constexpr int32_t kMaxVideoQueue = 120;
constexpr int32_t kDefaultAudioQueue = 64;
constexpr int32_t kMaxAudioQueue = 512;
// The open result before the reader has reported one.
constexpr HRESULT kOpenPending = MakeHr(0x8000000Au);  // E_PENDING

// The source whose reader or delivery thread the calling thread is, if any.
thread_local const OvixFileSource* tlsOwnThreadOf = nullptr;

// Example: asked 0 gives the fallback, 12 for video; asked 500 gives the maximum, 120 for video;
// asked 30 stays 30.
int32_t QueueLimit(int32_t asked, int32_t fallback, int32_t most) {
  if (asked < 1) return fallback;
  return std::min(asked, most);
}

// Takes an output off the registry and every list, then waits for the
// exported calls that still hold it.
void Retire(OvixFileOutput& out) {
  // Remove is false when the output is no longer live, so retiring the same output twice does
  // nothing the second time.
  if (!port_registry::Remove(&out)) return;
  // Forget runs on every live port under the registry's lock; only after that are the output's
  // holds polled every millisecond until none is left.
  port_registry::ForEach([&out](OvixPortBase& other) { other.Forget(&out); });
  while (out.Holds() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// config_ starts as a copy. Only the queue limits and a zero video format are changed here, so
// Start can still refuse any other format.
OvixFileSource::OvixFileSource(const OvixFileSourceConfig& config)
    : OvixPortBase(OVIX_PORT_FILE_SOURCE), config_(config) {
  config_.maxVideoQueue = QueueLimit(config.maxVideoQueue, kDefaultVideoQueue, kMaxVideoQueue);
  config_.maxAudioQueue = QueueLimit(config.maxAudioQueue, kDefaultAudioQueue, kMaxAudioQueue);
  if (config_.videoFormat == 0) config_.videoFormat = OVIX_FORMAT_NV12;
  // The path is kept in UTF-16 for opening the file and in UTF-8 only for log lines.
  path_ = sys::Utf16Field(config_.path);
  sys::Utf16ToUtf8(path_, logPath_);
  // The outputs get their handles here, before MakePort registers the source itself, so the output
  // getters can answer as soon as the source handle exists.
  port_registry::Add(&videoOut_);
  port_registry::Add(&audioOut_);
}

// Stop joins the threads first, so no delivery from this source is still running when the outputs
// are retired.
OvixFileSource::~OvixFileSource() {
  Stop();
  Retire(videoOut_);
  Retire(audioOut_);
}

// The empty locked scope forces a waiter that has just checked its predicate under the state lock
// to reach its wait first, so a flag stored outside the lock is not missed.
void OvixFileSource::Broadcast() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

// Maps media time mediaBase to now on the monotonic clock. While paused, the pause counts as
// starting now, so resuming shifts the clock only by the time since this reset. A
// lastPositionEvent_ of -1 makes the next delivered entry raise a position event.
void OvixFileSource::ResetClockLocked(int64_t mediaBase) {
  mediaBase_ = mediaBase;
  clockBaseNs_ = sys::MonotonicNs();
  lastPositionEvent_ = -1;
  if (paused_) pauseStartNs_ = clockBaseNs_;
}

// The callback and its user value are copied under the state lock and run without it, so a
// callback can call back into the source without deadlocking on the non-recursive mutex.
void OvixFileSource::RaiseEvent(int32_t type, int32_t value, int64_t detail) {
  OvixFileSourceEvent event{};
  OvixFileSourceEventCallback fn;
  void* user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fn = eventFn_;
    user = eventUser_;
    event.duration = info_.duration;
  }
  if (!fn) return;
  event.type = type;
  event.value = value;
  event.position = Position();
  event.detail = detail;
  fn(Handle(), &event, user);
}

int OvixFileSource::Start() {
  std::lock_guard<std::mutex> life(lifecycle_);
  if (running_.load(std::memory_order_acquire)) return OVIX_OK;
  if (path_.empty()) return OVIX_ERR_INVALID_ARG;
  // Only NV12 is produced, so any other format is refused before a thread starts.
  if (config_.videoFormat != OVIX_FORMAT_NV12) return OVIX_ERR_UNSUPPORTED;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    videoQueue_.clear();
    audioQueue_.clear();
    info_ = OvixFileSourceInfo{};
    opened_ = false;
    openResult_ = kOpenPending;
    endReported_ = false;
    lastPositionEvent_ = -1;
    mediaBase_ = 0;
    clockBaseNs_ = sys::MonotonicNs();
    paused_ = false;
    videoInDelivery_ = audioInDelivery_ = 0;
  }
  stopRequested_.store(false);
  endReached_.store(false);
  failed_.store(false);
  seekRequest_.store(-1);
  position_.store(0);
  generation_.fetch_add(1);
  frameNumber_ = 0;
  layoutLogged_ = false;
  // running_ is set before the reader starts and cleared again when the reader cannot be started.
  running_.store(true, std::memory_order_release);
  if (platform::StartThread(reader_, kTagFileSource, "FileSource reader", [this] { ReaderThread(); }) != 0) {
    running_.store(false, std::memory_order_release);
    return OVIX_ERR_FAILED;
  }
  bool ok;
  OvixFileSourceInfo info;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait ends when the reader has recorded the open's result, failed or not, or when Stop
    // has been requested from another thread.
    changed_.wait(lock, [this] { return opened_ || StopRequested(); });
    ok = opened_ && Succeeded(openResult_);
    info = info_;
  }
  if (!ok) {
    // StopLocked is used here because lifecycle_ is already held; it joins the reader that
    // reported the failure.
    StopLocked();
    return OVIX_ERR_FAILED;
  }
  // A delivery thread starts only for a stream the open found; the other thread object stays
  // unjoinable, and StopLocked skips it.
  if ((info.hasVideo && platform::StartThread(videoThread_, kTagFileSource, "FileSource video",
                                              [this] { VideoDeliveryThread(); }) != 0) ||
      (info.hasAudio && platform::StartThread(audioThread_, kTagFileSource, "FileSource audio",
                                              [this] { AudioDeliveryThread(); }) != 0)) {
    StopLocked();
    return OVIX_ERR_FAILED;
  }
  RaiseEvent(OVIX_FILE_EVENT_STARTED, 0, 0);
  OVIX_LOG(kTagFileSource, "FileSource start path=%s video=%d %dx%d audio=%d %dHz/%dch duration=%lld", logPath_.c_str(),
           info.hasVideo, info.width, info.height, info.hasAudio, info.sampleRate, info.channels,
           static_cast<long long>(info.duration));
  return OVIX_OK;
}

void OvixFileSource::MarkOwnThread() { tlsOwnThreadOf = this; }

int OvixFileSource::Stop() {
  // Joining its own thread would never end.
  if (tlsOwnThreadOf == this) {
    OVIX_LOG(kTagFileSource, "FileSource stop refused on its own thread");
    return OVIX_ERR_FAILED;
  }
  // Ends a Start that is waiting for the file to open before queueing
  // behind it.
  stopRequested_.store(true, std::memory_order_release);
  Broadcast();
  std::lock_guard<std::mutex> life(lifecycle_);
  return StopLocked();
}

// Also reached from Start's failure paths, which have not set stopRequested_, hence the store
// here. The flag stays set until the next Start clears it.
int OvixFileSource::StopLocked() {
  stopRequested_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
  }
  changed_.notify_all();
  // Threads that were never started are not joinable and are skipped. After the joins nothing
  // reads the queues, so clearing them frees the buffered media.
  for (std::thread* t : {&reader_, &videoThread_, &audioThread_})
    if (t->joinable()) t->join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    videoQueue_.clear();
    audioQueue_.clear();
  }
  running_.store(false, std::memory_order_release);
  OVIX_LOG(kTagFileSource, "FileSource stop");
  return OVIX_OK;
}

int OvixFileSource::GetInfo(OvixFileSourceInfo& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out = info_;
  return opened_ && Succeeded(openResult_) ? OVIX_OK : OVIX_ERR_FAILED;
}

void OvixFileSource::SetEventCallback(OvixFileSourceEventCallback fn, void* user) {
  std::lock_guard<std::mutex> lock(mutex_);
  eventFn_ = fn;
  eventUser_ = user;
}

// Example: paused at 10 s on the monotonic clock and resumed at 12 s, clockBaseNs_ moves forward
// 2,000,000,000 ns, so every due time shifts by the length of the pause.
int OvixFileSource::Pause(bool pause) {
  if (!running_.load(std::memory_order_acquire)) return OVIX_ERR_FAILED;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated request changes nothing and does not reach the audio destinations.
    if (paused_ == pause) return OVIX_OK;
    const int64_t now = sys::MonotonicNs();
    if (pause)
      pauseStartNs_ = now;
    else
      clockBaseNs_ += now - pauseStartNs_;
    paused_ = pause;
  }
  // Each destination of the audio output is told outside the state lock; Broadcast then wakes
  // delivery threads waiting out the pause or a due time.
  for (const auto& dst : audioOut_.HeldDownstream()) dst->SetPaused(pause);
  Broadcast();
  return OVIX_OK;
}

int OvixFileSource::Seek(int64_t position) {
  if (!running_.load(std::memory_order_acquire)) return OVIX_ERR_FAILED;
  int64_t duration;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    duration = info_.duration;
  }
  // Example: with a duration of 600,000,000, a request of 700,000,000 becomes 600,000,000 and -5
  // becomes 0. With no known duration, only the lower bound applies.
  position = std::max<int64_t>(position, 0);
  if (duration > 0 && duration < position) position = duration;
  // Only the latest request is kept. The reader takes it and clears it; Broadcast wakes the reader
  // from its wait for queue space or its wait after the end.
  seekRequest_.store(position, std::memory_order_release);
  Broadcast();
  return OVIX_OK;
}

}  // namespace ovix
