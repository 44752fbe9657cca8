// The connection of a capture device's output pin, as the device keeps it
// under its own lock: the peer and the type it was made with. A running
// device's streaming thread holds the peer, so the link does not come apart
// while it runs.
#pragma once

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

}  // namespace ovix::platform
