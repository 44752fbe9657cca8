// Starting and stopping an input, and sharing one device among several
// inputs: the first to start owns the graph (the source); the others attach
// to it as shared clients through slots, and when the source stops its
// clients are detached safely and restarted, one becoming the new source.
#include <algorithm>

#include "capture/capture_registry.h"
#include "capture/video_input.h"
#include "core/device_registry.h"
#include "core/log.h"
#include "core/log_tags.h"
#include "core/port_registry.h"
#include "platform/base/sent_calls.h"
#include "platform/base/sys.h"

namespace ovix {

namespace {

constexpr uint64_t kReportEveryMs = 2000;
constexpr int kSlotSliceMs = 20;
// A slot that went idle is logged only if the wait took at least this long or ran a sent call.
constexpr uint64_t kQuietWaitMs = 50;

// A higher rank is a more preferred format. A running format satisfies a request when its rank is
// at least the requested one. For example, YUY2 (300) satisfies RGB32 (100), but RGB32 does not
// satisfy NV12 (200); an unlisted requested format ranks 0 and is satisfied by anything.
int FormatRank(int32_t format) {
  switch (format) {
    case OVIX_FORMAT_YUY2: return 300;
    case OVIX_FORMAT_NV12: return 200;
    case OVIX_FORMAT_MJPG: return 160;
    case OVIX_FORMAT_H264: return 150;
    case OVIX_FORMAT_RGB32: return 100;
    case OVIX_FORMAT_RGB24: return 90;
    default: return 0;
  }
}

}  // namespace

OvixVideoInput::OvixVideoInput() : OvixPortBase(OVIX_PORT_VIDEO_INPUT) {}

// The stop result is ignored here.
OvixVideoInput::~OvixVideoInput() {
  int result = OVIX_OK;
  {
    std::lock_guard lock(lifecycleMutex_);
    StopInternal(&result);
  }
  // A stop refused as a self-join leaves the dispatch thread attached; it
  // must not outlive the input.
  if (dispatchThread_.joinable()) {
    // A thread that is still attached is detached when the destructor runs on that thread itself,
    // and joined from any other thread.
    if (dispatchThread_.get_id() == std::this_thread::get_id()) dispatchThread_.detach();
    else dispatchThread_.join();
  }
  std::lock_guard lock(queueMutex_);
  queue_.clear();
}

// Used after detaching, when a source hands its clients over, and after a failed restart of a
// client. The slot is dropped under slotMemberMutex_.
void OvixVideoInput::ClearSharedState() {
  running_.store(false, std::memory_order_release);
  sharedClient_.store(false, std::memory_order_release);
  sharedSource_.store(nullptr, std::memory_order_release);
  std::lock_guard lock(slotMemberMutex_);
  slot_.reset();
}

// Looks first at this input's own client slot, then at every slot it owns as a source. A slot with
// stage 1 whose dispatchTid is the calling thread counts as a delivery on this thread. The two
// mutexes are taken one after the other, never together.
bool OvixVideoInput::DeliveringOnThisThread() {
  const uint32_t me = sys::CurrentThreadId();
  {
    std::lock_guard lock(slotMemberMutex_);
    if (slot_ && slot_->stage.load(std::memory_order_acquire) == 1 &&
        slot_->dispatchTid.load(std::memory_order_acquire) == me)
      return true;
  }
  std::lock_guard lock(slotListMutex_);
  for (const auto& s : slots_)
    if (s->stage.load(std::memory_order_acquire) == 1 && s->dispatchTid.load(std::memory_order_acquire) == me)
      return true;
  return false;
}

// On this input's dispatch thread, or inside one of its deliveries, only a try-lock is made. The
// lifecycle lock may be held by a stop that is waiting for exactly that delivery, and blocking
// would deadlock. Returns false when the try-lock fails; any other thread blocks until it gets the
// lock.
bool OvixVideoInput::LockLifecycle(std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock(lifecycleMutex_, std::defer_lock);
  const bool onDispatch = dispatchThreadId_.load(std::memory_order_acquire) == sys::CurrentThreadId();
  if (onDispatch || DeliveringOnThisThread()) return lock.try_lock();
  lock.lock();
  return true;
}

int OvixVideoInput::Start() {
  std::unique_lock<std::mutex> lock;
  if (!LockLifecycle(lock)) {
    OVIX_LOG(kTagVideoInput, "Video input start rejected while it stops device=%d input=%p", Device(),
             LogId());
    return OVIX_ERR_FAILED;
  }
  return StartLocked();
}

// The caller holds lifecycleMutex_. An input that is already running returns OVIX_OK at once. The
// devices are enumerated again once if the index is out of range.
int OvixVideoInput::StartLocked() {
  if (running_.load(std::memory_order_acquire)) return OVIX_OK;
  OvixDeviceRegistry& devices = device_registry::Get();
  if (deviceIndex < 0 || deviceIndex >= devices.VideoCount()) {
    devices.Enumerate();
    if (deviceIndex < 0 || deviceIndex >= devices.VideoCount()) {
      OVIX_LOG(kTagVideoInput, "Invalid video device index=%d deviceCount=%d", deviceIndex, devices.VideoCount());
      return OVIX_ERR_INVALID_ARG;
    }
  }
  // The device this run uses; a later change of deviceIndex takes effect at
  // the next start, so the stop releases exactly what this start took.
  const int32_t previous = Device();
  runDevice_.store(deviceIndex, std::memory_order_release);
  // When the index changed, the shared request left under the previous run device is withdrawn.
  if (previous != deviceIndex) capture_registry::UnregisterSharedRequest(previous, this);
  OVIX_LOG(kTagVideoInput, "Video input start device=%d target=%dx%d fps=%d fmt=%d", deviceIndex, selectedWidth,
           selectedHeight, selectedFps, selectedFormat);

  // The held reference keeps the active source alive while this input attaches to it.
  PortRef<OvixVideoInput> held = capture_registry::HoldActiveVideoSource(Device());
  OvixVideoInput* source = held.get();
  if (source && source != this) {
    OVIX_LOG(kTagVideoInput,
             "Video device index=%d is already active. Force shared mux path for stable multi-preview.",
             Device());
    capture_registry::RegisterSharedRequest(Device(), this);
    const int attached = AttachToSharedSource();
    if (attached != OVIX_OK) {
      capture_registry::UnregisterSharedRequest(Device(), this);
    } else {
      // Never wait for a source that is starting or stopping on another
      // thread (that thread may be handing its clients over to this one); it
      // negotiates for every request itself when it is done.
      std::unique_lock sourceLock(source->lifecycleMutex_, std::try_to_lock);
      // When the lock is obtained, the source checks the combined requests and rebuilds its graph
      // if they are not met.
      if (sourceLock.owns_lock()) source->RestartSharedSourceIfNeeded();
    }
    return attached;
  }

  capture_registry::RegisterSharedRequest(Device(), this);
  const int built = StartDirectShow();
  if (built != OVIX_OK) {
    capture_registry::UnregisterSharedRequest(Device(), this);
    OVIX_LOG(kTagVideoInput, "Independent open failed for device index=%d, try shared mux path", Device());
    // A failed open falls back to attaching to a source that may have become active meanwhile;
    // with none, the result is OVIX_ERR_FAILED.
    return AttachToSharedSource();
  }
  sharedClient_.store(false, std::memory_order_release);
  sharedSource_.store(nullptr, std::memory_order_release);
  capture_registry::RegisterActiveVideoDevice(Device(), this);
  OVIX_LOG(kTagVideoInput, "Video device index=%d opened as independent DirectShow graph", Device());
  return OVIX_OK;
}

int OvixVideoInput::Stop() {
  // Cleared before taking the lock, so a handoff in progress will not restart this client:
  // CompleteSourceHandoff skips it when the flag is false.
  handoffPending_.store(false, std::memory_order_release);
  std::unique_lock<std::mutex> lock;
  if (!LockLifecycle(lock)) {
    OVIX_LOG(kTagVideoInput, "Video input stop rejected inside its own delivery device=%d input=%p tid=%lu",
             Device(), LogId(), static_cast<unsigned long>(sys::CurrentThreadId()));
    return OVIX_ERR_FAILED;
  }
  int result = OVIX_OK;
  StopInternal(&result);
  return result;
}

// The caller holds lifecycleMutex_. A client only detaches. A source first clears running_, so
// RegisterSharedClient rejects new clients. It then takes its clients, leaves the registry so
// restarted clients cannot find it, and stops the graph before restarting them. The handoff
// happens even if StopDirectShow fails.
void OvixVideoInput::StopInternal(int* result) {
  OVIX_LOG(kTagVideoInput, "Video input stop begin device=%d input=%p sharedClient=%d running=%d", Device(),
           LogId(), IsSharedClient() ? 1 : 0, IsRunning() ? 1 : 0);
  // A stop from inside a delivery to this very input would wait for itself.
  if (DeliveringOnThisThread()) {
    OVIX_LOG(kTagVideoInput, "Video input stop rejected inside its own delivery device=%d input=%p tid=%lu",
             Device(), LogId(), static_cast<unsigned long>(sys::CurrentThreadId()));
    *result = OVIX_ERR_FAILED;
    return;
  }
  if (IsSharedClient()) {
    DetachSharedClient();
    OVIX_LOG(kTagVideoInput, "Video input stop shared client complete device=%d input=%p", Device(),
             LogId());
    *result = OVIX_OK;
    return;
  }
  running_.store(false, std::memory_order_release);
  std::vector<PortRef<OvixVideoInput>> clients = PrepareSourceHandoff();
  capture_registry::UnregisterActiveVideoDevice(Device(), this);
  *result = StopDirectShow();
  for (OvixPortBase* p : DownstreamSnapshot()) Disconnect(p);
  CompleteSourceHandoff(std::move(clients));
  OVIX_LOG(kTagVideoInput, "Video input stop source complete device=%d input=%p result=%d", Device(),
           LogId(), *result);
}

// The slot is registered with the source before any client state is published, and running_ is set
// last.
int OvixVideoInput::AttachToSharedSource() {
  PortRef<OvixVideoInput> held = capture_registry::HoldActiveVideoSource(Device());
  OvixVideoInput* source = held.get();
  if (!source || source == this) {
    OVIX_LOG(kTagVideoInput, "No active shared source for device index=%d", Device());
    return OVIX_ERR_FAILED;
  }
  std::shared_ptr<SharedClientSlot> slot;
  const int r = source->RegisterSharedClient(this, slot);
  if (r != OVIX_OK) return r;
  sharedClient_.store(true, std::memory_order_release);
  sharedSource_.store(source, std::memory_order_release);
  sharedSourceId_.store(source->LogId(), std::memory_order_release);
  {
    std::lock_guard lock(slotMemberMutex_);
    slot_ = slot;
  }
  running_.store(true, std::memory_order_release);
  OVIX_LOG(kTagVideoInput, "Video device index=%d attached to existing source=%p as shared client=%p slot=%p",
           Device(), LogIdOf(source), LogId(), static_cast<void*>(slot.get()));
  return OVIX_OK;
}

// Returns an existing open slot when the client is already attached, discarding the fresh one.
// Under slotListMutex_ it rejects if this input is not running or is itself a client. Lock order
// here is slotListMutex_, then each slot's mutex.
int OvixVideoInput::RegisterSharedClient(OvixVideoInput* client, std::shared_ptr<SharedClientSlot>& out) {
  out.reset();
  if (!client || client == this) return OVIX_ERR_INVALID_ARG;
  auto fresh = std::make_shared<SharedClientSlot>();
  fresh->client = client;
  std::lock_guard lock(slotListMutex_);
  if (!IsRunning() || IsSharedClient()) {
    OVIX_LOG(kTagVideoInput, "Register shared client rejected source=%p client=%p running=%d sharedSource=%d",
             LogId(), LogIdOf(client), IsRunning() ? 1 : 0, IsSharedClient() ? 1 : 0);
    return OVIX_ERR_FAILED;
  }
  for (const auto& s : slots_) {
    std::lock_guard slotLock(s->mutex);
    if (!s->closed && s->client == client) {
      out = s;
      return OVIX_OK;
    }
  }
  slots_.push_back(fresh);
  out = fresh;
  OVIX_LOG(kTagVideoInput, "Shared client slot registered device=%d source=%p client=%p slot=%p", Device(),
           LogId(), LogIdOf(client), static_cast<void*>(fresh.get()));
  return OVIX_OK;
}

// Polls the slot's in-flight count under its mutex in 20 ms pumping slices, with no timeout.
// sourceId is used only in the logs. For example, a slot idle within 30 ms with no sent calls
// returns without logging.
void OvixVideoInput::WaitSlotIdle(const std::shared_ptr<SharedClientSlot>& slot, void* sourceId,
                                  const char* reason) {
  if (!reason) reason = "unknown";
  const uint64_t start = sys::TickCountMs();
  uint64_t nextReport = start + kReportEveryMs;
  unsigned wakeups = 0;
  platform::Event never(true);
  for (;;) {
    uint32_t inFlight;
    {
      std::lock_guard lock(slot->mutex);
      inFlight = slot->inFlight;
    }
    if (inFlight == 0) {
      const uint64_t waited = sys::TickCountMs() - start;
      if (waited >= kQuietWaitMs || wakeups > 0)
        OVIX_LOG(kTagVideoInput,
                 "Shared client slot idle reason=%s device=%d source=%p slot=%p waitedMs=%llu sentMsgWakeups=%u",
                 reason, Device(), sourceId, static_cast<void*>(slot.get()),
                 static_cast<unsigned long long>(waited), wakeups);
      return;
    }
    platform::WaitPumping(never, kSlotSliceMs, &wakeups);
    const uint64_t now = sys::TickCountMs();
    if (now >= nextReport) {
      uint32_t count;
      {
        std::lock_guard lock(slot->mutex);
        count = slot->inFlight;
      }
      const uint64_t since = slot->dispatchStartMs.load();
      OVIX_LOG(kTagVideoInput,
               "Shared client slot wait reason=%s device=%d source=%p slot=%p count=%u stage=%d dispatchTid=%lu "
               "dispatchMs=%llu sentMsgWakeups=%u",
               reason, Device(), sourceId, static_cast<void*>(slot.get()), count,
               slot->stage.load(), static_cast<unsigned long>(slot->dispatchTid.load()),
               static_cast<unsigned long long>(since ? now - since : 0), wakeups);
      nextReport = now + kReportEveryMs;
    }
  }
}

// The slot is marked closed and loses its client under its mutex before any wait. removeFromList
// is false when the caller has already taken the whole list out of slots_.
void OvixVideoInput::CloseSlotAndWait(const std::shared_ptr<SharedClientSlot>& slot, bool removeFromList) {
  {
    std::lock_guard lock(slot->mutex);
    slot->closed = true;
    slot->client = nullptr;
  }
  if (removeFromList) {
    std::lock_guard lock(slotListMutex_);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
  }
  uint32_t inFlight;
  {
    std::lock_guard lock(slot->mutex);
    inFlight = slot->inFlight;
  }
  if (inFlight != 0)
    OVIX_LOG(kTagVideoInput, "Shared client slot waiting in-flight device=%d source=%p slot=%p count=%u stage=%d dispatchTid=%lu",
             Device(), LogId(), static_cast<void*>(slot.get()), inFlight, slot->stage.load(),
             static_cast<unsigned long>(slot->dispatchTid.load()));
  WaitSlotIdle(slot, LogId(), "close");
}

void OvixVideoInput::DetachSharedClient() {
  std::shared_ptr<SharedClientSlot> slot;
  {
    std::lock_guard lock(slotMemberMutex_);
    // The slot and source are copied before ClearSharedState wipes them.
    slot = slot_;
  }
  OvixVideoInput* source = SharedSource();
  void* const sourceId = sharedSourceId_.load(std::memory_order_acquire);
  ClearSharedState();
  if (slot) {
    // Held, so the source stays in memory while this client leaves it; a
    // stale source (gone or replaced) is never touched.
    PortRef<OvixVideoInput> active = capture_registry::HoldActiveVideoSource(Device());
    if (source && active.get() == source) {
      source->CloseSlotAndWait(slot, true);
      OVIX_LOG(kTagVideoInput, "Shared client slot unregistered device=%d source=%p slot=%p", Device(),
               LogIdOf(source), static_cast<void*>(slot.get()));
      OVIX_LOG(kTagVideoInput, "Video device index=%d detached from shared source=%p client=%p slot=%p", Device(),
               LogIdOf(source), LogId(), static_cast<void*>(slot.get()));
    } else {
      {
        std::lock_guard lock(slot->mutex);
        slot->closed = true;
        slot->client = nullptr;
      }
      // A stale source is never touched: the slot is closed and waited for right here.
      WaitSlotIdle(slot, sourceId, "stale-detach");
      OVIX_LOG(kTagVideoInput, "Video device index=%d closed stale shared slot source=%p client=%p slot=%p active=%p",
               Device(), sourceId, LogId(), static_cast<void*>(slot.get()), LogIdOf(active.get()));
    }
  }
  // The shared request is withdrawn whether or not a slot existed.
  capture_registry::UnregisterSharedRequest(Device(), this);
}

int OvixVideoInput::RestartSharedSourceIfNeeded() {
  // A source that stopped since the client attached hands its clients over;
  // rebuilding its graph would leave a device open that nobody owns.
  if (IsSharedClient() || !IsRunning()) return OVIX_OK;
  AggregatedRequest req;
  // Combines every shared request registered for the device into one target.
  capture_registry::AggregateCaptureRequests(Device(), &req.width, &req.height, &req.fps, &req.format);
  // A decoded MJPG graph delivers RGB32 but is an MJPG source: measured by
  // what it delivers, it would be rebuilt for every client that prefers MJPG.
  const int32_t deviceFormat = deviceFormat_.load(std::memory_order_acquire);
  const int32_t actualFormat = deviceFormat != OVIX_FORMAT_UNKNOWN ? deviceFormat : selectedFormat;
  // An H264 request is met only by H264; any other request is met by rank.
  const bool formatOk = req.format == OVIX_FORMAT_H264 ? actualFormat == OVIX_FORMAT_H264
                                                        : FormatRank(actualFormat) >= FormatRank(req.format);
  // An fps of 0 or less on either side counts as met. Example: running 1280x720 YUY2 at 30 fps
  // with a request for 1920x1080 fails on width, so the graph is rebuilt.
  const bool satisfied = IsRunning() && selectedWidth >= req.width && selectedHeight >= req.height &&
                         (req.fps <= 0 || selectedFps <= 0 || selectedFps >= req.fps) && formatOk;
  if (satisfied) {
    OVIX_LOG(kTagVideoInput,
             "Shared source already satisfies requests device=%d actual=%dx%d fps=%d fmt=%d requested=%dx%d fps=%d "
             "fmt=%d",
             Device(), selectedWidth, selectedHeight, selectedFps, actualFormat, req.width, req.height, req.fps,
             req.format);
    return OVIX_OK;
  }
  OVIX_LOG(kTagVideoInput,
           "Restart shared source for new requests device=%d actual=%dx%d fps=%d fmt=%d requested=%dx%d fps=%d fmt=%d",
           Device(), selectedWidth, selectedHeight, selectedFps, actualFormat, req.width, req.height, req.fps,
           req.format);
  // Rebuilding runs StopDirectShow and StartDirectShow again; neither touches slots_, so attached
  // clients keep their slots.
  const int r = StartDirectShow();
  if (r != OVIX_OK) {
    OVIX_LOG(kTagVideoInput, "Restart shared source failed device=%d result=%d", Device(), r);
    return r;
  }
  OVIX_LOG(kTagVideoInput, "Restart shared source OK device=%d actual=%dx%d fps=%d fmt=%d", Device(),
           selectedWidth, selectedHeight, selectedFps, selectedFormat);
  return OVIX_OK;
}

std::vector<PortRef<OvixVideoInput>> OvixVideoInput::PrepareSourceHandoff() {
  std::vector<std::shared_ptr<SharedClientSlot>> moved;
  {
    std::lock_guard lock(slotListMutex_);
    // The whole list is taken under the lock, so no slot can be added to it afterwards.
    moved.swap(slots_);
  }
  std::vector<PortRef<OvixVideoInput>> clients;
  for (const auto& s : moved) {
    std::lock_guard lock(s->mutex);
    OvixVideoInput* c = s->client;
    // Held while the slot still names it: a client clears its slot under
    // this mutex before it can be freed, and its destroy waits for the hold.
    if (c && c != this && c->IsRunning() && !c->IsDestroyed()) clients.emplace_back(c);
    // Every slot is closed, including those whose client is not carried over.
    s->closed = true;
    s->client = nullptr;
  }
  // Waits for deliveries still in flight on each taken slot.
  for (const auto& s : moved) CloseSlotAndWait(s, false);
  if (!moved.empty())
    OVIX_LOG(kTagVideoInput, "Shared source handoff prepared device=%d source=%p slots=%u clients=%u", Device(),
             LogId(), static_cast<unsigned>(moved.size()), static_cast<unsigned>(clients.size()));
  for (const auto& c : clients) {
    c->ClearSharedState();
    // Marks the client for CompleteSourceHandoff; Stop clearing this flag keeps the client
    // stopped.
    c->handoffPending_.store(true, std::memory_order_release);
  }
  return clients;
}

// Restarts the held clients in order. The old source already left the registry and released its
// device, so the first client restarted usually opens the device as the new source and later ones
// attach to it.
void OvixVideoInput::CompleteSourceHandoff(std::vector<PortRef<OvixVideoInput>> clients) {
  if (clients.empty()) return;
  OVIX_LOG(kTagVideoInput, "Shared source handoff begin device=%d oldSource=%p clients=%u", Device(),
           LogId(), static_cast<unsigned>(clients.size()));
  unsigned restored = 0;
  for (const auto& held : clients) {
    OvixVideoInput* c = held.get();
    // A client whose destroy has begun (it left the registry and waits for
    // this hold) is not started again.
    if (!c || c == this || c->IsDestroyed() || port_registry::Find(c->Handle()) != c) continue;
    // A client that another thread is starting or stopping right now is left
    // to that thread; one stopped since the handoff began stays stopped.
    std::unique_lock<std::mutex> clientLock(c->lifecycleMutex_, std::try_to_lock);
    // Requires both the client's lifecycle lock, by try-lock, and a still-pending handoff; the
    // exchange consumes the flag so the client is restarted at most once.
    if (!clientLock.owns_lock() || !c->handoffPending_.exchange(false, std::memory_order_acq_rel)) continue;
    const int r = c->StartLocked();
    if (r == OVIX_OK) {
      ++restored;
      OVIX_LOG(kTagVideoInput, "Shared source handoff restored device=%d oldSource=%p client=%p role=%s", Device(),
               LogId(), LogIdOf(c), c->IsSharedClient() ? "shared" : "source");
    } else {
      // A client that fails to restart is left fully stopped.
      c->ClearSharedState();
      OVIX_LOG(kTagVideoInput, "Shared source handoff failed device=%d oldSource=%p client=%p result=%d", Device(),
               LogId(), LogIdOf(c), r);
    }
  }
  OVIX_LOG(kTagVideoInput,
           "Shared source handoff complete device=%d oldSource=%p restored=%u requested=%u newSource=%p", Device(),
           LogId(), restored, static_cast<unsigned>(clients.size()),
           LogIdOf(capture_registry::FindActiveVideoSource(Device())));
}

}  // namespace ovix
