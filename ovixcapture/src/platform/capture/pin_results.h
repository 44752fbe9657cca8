// Pin-protocol results that the common result header does not name, shared
// by the graph's own filters and the devices' pins.
#pragma once

#include "platform/base/hresult.h"

namespace ovix::platform {

inline constexpr HRESULT kVfwInvalidMediaType = MakeHr(0x80040200u);  // VFW_E_INVALIDMEDIATYPE
inline constexpr HRESULT kVfwAlreadyConnected = MakeHr(0x80040204u);  // VFW_E_ALREADY_CONNECTED
inline constexpr HRESULT kVfwInvalidDirection = MakeHr(0x80040208u);  // VFW_E_INVALID_DIRECTION
inline constexpr HRESULT kVfwNotStopped = MakeHr(0x80040224u);        // VFW_E_NOT_STOPPED
inline constexpr HRESULT kVfwWrongState = MakeHr(0x80040227u);        // VFW_E_WRONG_STATE
inline constexpr HRESULT kVfwTypeNotAccepted = MakeHr(0x8004022Au);   // VFW_E_TYPE_NOT_ACCEPTED
inline constexpr HRESULT kVfwNotInGraph = MakeHr(0x8004025Fu);        // VFW_E_NOT_IN_GRAPH

}  // namespace ovix::platform
