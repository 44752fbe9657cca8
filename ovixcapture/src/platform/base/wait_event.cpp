/*
 * Builds an auto-reset event from a mutex, a flag and a condition variable. Fault points turn
 * armed faults into errno values.
 */
#include "platform/base/wait_event.h"

#include <cerrno>
#include <chrono>

#include "platform/base/fault_points.h"

namespace ovix::platform {
namespace {

// A result that carries an errno yields its low 16 bits; any other failure becomes EINVAL.
int ErrorOf(HRESULT hr) { return IsErrnoHr(hr) ? static_cast<int>(static_cast<uint32_t>(hr) & 0xFFFFu) : EINVAL; }

}  // namespace

int WaitEvent::Create(std::shared_ptr<WaitEvent>& out) {
  out.reset();
  if (HRESULT hr = FaultCheck("CreateEvent"); Failed(hr)) return ErrorOf(hr);
  out = std::make_shared<WaitEvent>();
  return 0;
}

void WaitEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    signaled_ = true;
  }
  // The flag is set under the lock, so a waiter that arrives after this notify still sees it.
  cv_.notify_one();
}

WaitEvent::Result WaitEvent::Wait(int timeoutMs, int& error) {
  error = 0;
  if (HRESULT hr = FaultCheck("WaitForSingleObject"); Failed(hr)) {
    error = ErrorOf(hr);
    return Result::Failed;
  }
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a Set that came before the wait. A negative timeout
  // is clamped to 0, which just polls the flag.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), [&] { return signaled_; }))
    return Result::Timeout;
  // Clearing under the lock makes the event auto-reset: one Set releases one Wait.
  signaled_ = false;
  return Result::Signaled;
}

}  // namespace ovix::platform
