// libav* error codes as the platform's result codes: a system error (a full
// disk, a missing folder) keeps its errno, ENOMEM is E_OUTOFMEMORY, anything
// else of libav's own is E_FAIL. And the log level the library's own codec
// contexts get, so that they do not write to the application's standard
// error: every failure reaches the caller as a result code instead.
#pragma once

#include <cerrno>

#include "platform/base/hresult.h"

namespace ovix::platform {

inline HRESULT HrFromAvError(int err) {
  if (err >= 0) return S_OK;
  if (err == -ENOMEM) return E_OUTOFMEMORY;
  // libav's own codes are negated four-character tags, far below any errno.
  if (err > -4096) return HrFromErrno(-err);
  return E_FAIL;
}

// Added to the level of every message of a codec context: even an error
// lands below what libav prints by default.
inline constexpr int kQuietCodecLogOffset = 56;  // AV_LOG_TRACE

}  // namespace ovix::platform
