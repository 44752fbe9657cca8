// The connection of a capture device's output pin, as the device keeps it
// under its own lock: the peer and the type it was made with. A running
// device's streaming thread holds the peer, so the link does not come apart
// while it runs.
#pragma once

#include <mutex>

#include "platform/capture/capture_filter.h"
#include "platform/capture/pin_results.h"

namespace ovix::platform {

struct CapturePinLink {
  Pin* peer = nullptr;
  MediaType type;

  HRESULT Disconnect(bool running) {
    if (running) return kVfwNotStopped;
    if (!peer) return S_FALSE;
    peer = nullptr;
    type = MediaType{};
    return S_OK;
  }

  HRESULT ConnectionMediaType(MediaType& out) const {
    out = peer ? type : MediaType{};
    return peer ? S_OK : VFW_E_NOT_CONNECTED;
  }
};

// What a capture device's output pin does the same on every device: its
// direction, owner and category, and the link kept under the device's lock.
// The device supplies the types it offers and how a connect is made.
class CaptureOutputPin : public Pin {
 public:
  CaptureOutputPin(Filter& owner, std::mutex& mutex, CapturePinLink& link, const bool& running)
      : owner_(owner), mutex_(mutex), link_(link), running_(running) {}

  PinDirection Direction() const override { return PinDirection::Output; }
  Filter& Owner() override { return owner_; }
  bool IsCaptureCategory() const override { return true; }
  HRESULT ReceiveConnection(Pin&, const MediaType&) override { return E_UNEXPECTED; }
  HRESULT Receive(const uint8_t*, size_t, int64_t) override { return E_UNEXPECTED; }

  HRESULT Disconnect() override {
    std::lock_guard lock(mutex_);
    return link_.Disconnect(running_);
  }
  Pin* ConnectedTo() override {
    std::lock_guard lock(mutex_);
    return link_.peer;
  }
  HRESULT ConnectionMediaType(MediaType& out) override {
    std::lock_guard lock(mutex_);
    return link_.ConnectionMediaType(out);
  }

 private:
  Filter& owner_;
  std::mutex& mutex_;
  CapturePinLink& link_;
  const bool& running_;  // guarded by mutex_
};

}  // namespace ovix::platform
