// Connecting, disconnecting, starting, stopping and destroying ports, and
// their application callbacks.
#include <chrono>
#include <thread>

#include "core/api_guard.h"
#include "core/connection_rules.h"
#include "core/log.h"
#include "core/log_tags.h"
#include "core/port_registry.h"
#include "ovixcapture.h"
#include "platform/base/sent_calls.h"
#include "platform/base/sys.h"

using namespace ovix;

namespace {

// A delivery to the second output list that is still running when a
// destination is taken off it is waited for, 1 ms at a time, this often.
constexpr int kSecondOutputWaitSteps = 200;
constexpr int kHoldSliceMs = 20;
constexpr uint64_t kHoldReportMs = 2000;

// Waits until no thread but this one holds port: deliveries and exported
// calls that reached it before it left the registry and every list. Sent
// calls are handled meanwhile, since a delivery may be waiting for this
// thread.
void WaitForOtherHolds(OvixPortBase& port, int own) {
  const uint64_t start = sys::TickCountMs();
  uint64_t nextReport = start + kHoldReportMs;
  platform::Event never(true);
  while (port.Holds() > own) {
    platform::WaitPumping(never, kHoldSliceMs, nullptr);
    const uint64_t now = sys::TickCountMs();
    if (now >= nextReport) {
      OVIX_LOG(kTagApi, "OVIX_DestroyPort waiting for deliveries port=%p type=%d holds=%d waitedMs=%llu",
               port.LogId(), port.Type(), port.Holds() - own, static_cast<unsigned long long>(now - start));
      nextReport = now + kHoldReportMs;
    }
  }
}

}  // namespace

extern "C" {

int OVIX_Connect(OvixPortHandle src, OvixPortHandle dst) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    PortRef<OvixPortBase> s = LivePort(src);
    PortRef<OvixPortBase> d = LivePort(dst);
    if (!s || !d) {
      OVIX_LOG(kTagApi, "OVIX_Connect invalid src=%p dst=%p", static_cast<void*>(src), static_cast<void*>(dst));
      return OVIX_ERR_INVALID_ARG;
    }
    if (!ConnectionAllowed(s->Type(), d->Type())) {
      OVIX_LOG(kTagApi, "OVIX_Connect unsupported srcType=%d dstType=%d", s->Type(), d->Type());
      return OVIX_ERR_UNSUPPORTED;
    }
    const int result = s->Connect(d.get());
    OVIX_LOG(kTagApi, "OVIX_Connect src=%p type=%d dst=%p type=%d result=%d", s->LogId(), s->Type(), d->LogId(),
             d->Type(), result);
    return result;
  });
}

int OVIX_Disconnect(OvixPortHandle src, OvixPortHandle dst) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    PortRef<OvixPortBase> s = LivePort(src);
    if (!s || !dst) return OVIX_ERR_INVALID_ARG;
    // A destination that is already gone was taken off every list when it
    // was destroyed; there is nothing left to remove.
    PortRef<OvixPortBase> d = LivePort(dst);
    if (!d) return OVIX_OK;
    if (SecondOutput* second = s->GetSecondOutput()) {
      second->list.Remove(d.get());
      for (int i = 0; i < kSecondOutputWaitSteps && second->inFlight.load(std::memory_order_acquire) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s->Disconnect(d.get());
    return OVIX_OK;
  });
}

int OVIX_DestroyPort(OvixPortHandle port) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    PortRef<OvixPortBase> held = LivePort(port);
    if (!held) return OVIX_ERR_INVALID_ARG;
    OvixPortBase* p = held.get();
    const int32_t type = p->Type();
    void* const id = p->LogId();
    if (p->IsBorrowed()) {
      OVIX_LOG(kTagApi, "OVIX_DestroyPort rejected borrowed file output port=%p type=%d", id, type);
      return OVIX_ERR_UNSUPPORTED;
    }
    OVIX_LOG(kTagApi, "OVIX_DestroyPort begin port=%p type=%d", id, type);
    // This thread is inside a delivery of the port, or of a port about to
    // call it: the delivery on the stack would read freed memory.
    if (port_hold::HeldByThisThread(p) > 1) {
      OVIX_LOG(kTagApi, "OVIX_DestroyPort rejected inside its own delivery port=%p type=%d", id, type);
      return OVIX_ERR_FAILED;
    }
    const int stopResult = p->Stop();
    OVIX_LOG(kTagApi, "OVIX_DestroyPort stopped port=%p type=%d result=%d", id, type, stopResult);
    if (stopResult != OVIX_OK) {
      OVIX_LOG(kTagApi, "OVIX_DestroyPort aborted port=%p type=%d stopResult=%d", id, type, stopResult);
      return stopResult;
    }
    // Another thread destroyed it meanwhile.
    if (!port_registry::Remove(p)) return OVIX_ERR_INVALID_ARG;
    // A source still listing the port would hand the next frame to freed
    // memory; take the port off every list first, then let the deliveries
    // that already hold it finish.
    port_registry::ForEach([p](OvixPortBase& other) { other.Forget(p); });
    WaitForOtherHolds(*p, 1);
    held.Reset();
    delete p;
    OVIX_LOG(kTagApi, "OVIX_DestroyPort complete port=%p type=%d", id, type);
    return OVIX_OK;
  });
}

int OVIX_Start(OvixPortHandle port) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    PortRef<OvixPortBase> p = LivePort(port);
    if (!p) return OVIX_ERR_INVALID_ARG;
    const int result = p->Start();
    OVIX_LOG(kTagApi, "OVIX_Start port=%p type=%d result=%d", p->LogId(), p->Type(), result);
    return result;
  });
}

int OVIX_Stop(OvixPortHandle port) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    PortRef<OvixPortBase> p = LivePort(port);
    if (!p) return OVIX_ERR_INVALID_ARG;
    const int result = p->Stop();
    OVIX_LOG(kTagApi, "OVIX_Stop port=%p type=%d result=%d", p->LogId(), p->Type(), result);
    return result;
  });
}

int OVIX_SetVideoFrameCallback(OvixPortHandle port, OvixVideoFrameCallback fn, void* user) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    PortRef<OvixPortBase> p = LivePort(port);
    return p ? p->SetVideoFrameCallback(fn, user) : OVIX_ERR_INVALID_ARG;
  });
}

int OVIX_SetAudioFrameCallback(OvixPortHandle port, OvixAudioFrameCallback fn, void* user) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    PortRef<OvixPortBase> p = LivePort(port);
    return p ? p->SetAudioFrameCallback(fn, user) : OVIX_ERR_INVALID_ARG;
  });
}

}  // extern "C"
