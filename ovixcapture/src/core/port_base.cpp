/*
 * Implements the shared port behaviour: callback slots, a deduplicated downstream list, an
 * optional second output list, and frame delivery. A delivery first checks the destroyed flag,
 * then takes a hold on its own port. It then runs the application callback and passes the frame to
 * every downstream port through a held snapshot, so no list lock is held during those calls. The
 * destructor raises the destroyed flag before emptying the lists and clearing the callbacks. From
 * then on, Connect refuses new links and any delivery that starts returns at once.
 */
#include "core/port_base.h"

#include "core/port_registry.h"

namespace ovix {

OvixPortBase::OvixPortBase(int32_t type, bool withSecondOutput)
    : type_(type), second_(withSecondOutput ? std::make_unique<SecondOutput>() : nullptr) {}

OvixPortBase::~OvixPortBase() {
  // Raised first, so that Connect, which reads the flag under the list lock, and any delivery
  // entering from now on both see the teardown.
  destroyed_.exchange(true, std::memory_order_acq_rel);
  downstream_.Clear();
  if (second_) second_->list.Clear();
  videoCallback_.Set(nullptr, nullptr);
  audioCallback_.Set(nullptr, nullptr);
}

int OvixPortBase::SetVideoFrameCallback(OvixVideoFrameCallback fn, void* user) {
  videoCallback_.Set(fn, user);
  return OVIX_OK;
}

int OvixPortBase::SetAudioFrameCallback(OvixAudioFrameCallback fn, void* user) {
  audioCallback_.Set(fn, user);
  return OVIX_OK;
}

int OvixPortBase::Connect(OvixPortBase* dst) {
  if (!dst) return OVIX_ERR_INVALID_ARG;
  return downstream_.WithLock([&](std::vector<OvixPortBase*>& list) {
    if (destroyed_.load(std::memory_order_acquire)) return OVIX_ERR_FAILED;
    // A port already in the list is not added again, so it receives each frame once. Connecting an
    // existing link still returns OVIX_OK.
    if (std::find(list.begin(), list.end(), dst) == list.end()) list.push_back(dst);
    return OVIX_OK;
  });
}

// Only the main list is touched; Forget also clears the second output list.
void OvixPortBase::Disconnect(const OvixPortBase* dst) { downstream_.Remove(dst); }

void OvixPortBase::Forget(const OvixPortBase* dst) {
  downstream_.Remove(dst);
  if (second_) second_->list.Remove(dst);
}

// A registry lookup only; the caller must not keep the pointer past the port's lifetime.
OvixPortBase* OvixPortBase::FromHandle(OvixPortHandle h) { return port_registry::Find(h); }

void SetPortHandle(OvixPortBase& port, OvixPortHandle handle) {
  // The release store pairs with the acquire load in Handle, so a thread that reads the handle
  // also sees the registration.
  port.handle_.store(handle, std::memory_order_release);
}

// Each delivery holds the delivering port (so that a destroy issued from
// inside it, on this thread, is refused) and every destination it calls.
void OvixPortBase::DeliverVideo(const OvixVideoFrame* frame) {
  if (destroyed_.load(std::memory_order_acquire)) return;
  PortRef<OvixPortBase> self(this);
  const auto cb = videoCallback_.Get();
  if (cb.fn) cb.fn(frame, cb.user);
  // Checked again because the application callback may have begun destroying this port; in that
  // case no downstream port is called.
  if (destroyed_.load(std::memory_order_acquire)) return;
  // The snapshot holds each destination for the length of its call, so a destination cannot be
  // freed while it is being handed the frame.
  for (const auto& dst : downstream_.HeldSnapshot()) dst->OnVideoFrame(frame);
}

void OvixPortBase::CallVideoCallback(const OvixVideoFrame* frame) {
  if (destroyed_.load(std::memory_order_acquire)) return;
  PortRef<OvixPortBase> self(this);
  const auto cb = videoCallback_.Get();
  if (cb.fn) cb.fn(frame, cb.user);
}

void OvixPortBase::DeliverAudio(const OvixAudioFrame* frame) {
  if (destroyed_.load(std::memory_order_acquire)) return;
  PortRef<OvixPortBase> self(this);
  const auto cb = audioCallback_.Get();
  if (cb.fn) cb.fn(frame, cb.user);
  for (const auto& dst : downstream_.HeldSnapshot()) dst->OnAudioFrame(frame);
}

void OvixPortBase::DeliverSecondOutput(const OvixVideoFrame* frame) {
  if (!second_ || destroyed_.load(std::memory_order_acquire)) return;
  PortRef<OvixPortBase> self(this);
  // The in-flight count brackets the whole loop, so code waiting for it to return to zero knows no
  // destination in this list is still being called.
  second_->inFlight.fetch_add(1, std::memory_order_acq_rel);
  for (const auto& dst : second_->list.HeldSnapshot()) dst->OnVideoFrame(frame);
  second_->inFlight.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace ovix
