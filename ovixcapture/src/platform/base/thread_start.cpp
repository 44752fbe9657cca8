/*
 * Starts library threads whose body runs inside a catch-all. A failure to create the thread
 * becomes an errno-style return, and an escaping exception becomes one log line. ReportEscape is
 * noexcept and swallows log failures, so nothing thrown on the thread reaches std::terminate.
 */
#include "platform/base/thread_start.h"

#include <cerrno>
#include <exception>
#include <system_error>

#include "core/log.h"
#include "platform/base/fault_points.h"

namespace ovix::platform {
namespace {

void ReportEscape(const char* logTag, const char* name, const char* what) noexcept {
  try {
    OVIX_LOG(logTag, "%s ended by an exception: %s", name, what);
  } catch (...) {
    // Not even the log line could be written: the thread still ends quietly.
  }
}

void RunGuarded(const char* logTag, const char* name, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    ReportEscape(logTag, name, e.what());
  } catch (...) {
    ReportEscape(logTag, name, "unknown exception");
  }
}

}  // namespace

int StartThread(std::thread& out, const char* logTag, const char* name, std::function<void()> body) {
  // An armed fault point returns its errno when the result carries one, otherwise EAGAIN.
  if (HRESULT hr = FaultCheck("CreateThread"); Failed(hr))
    return IsErrnoHr(hr) ? static_cast<int>(static_cast<uint32_t>(hr) & 0xFFFFu) : EAGAIN;
  try {
    // body is moved into the lambda, so the thread owns it. logTag and name are captured as raw
    // pointers, so the texts must outlive the thread.
    out = std::thread([logTag, name, body = std::move(body)] { RunGuarded(logTag, name, body); });
    return 0;
  } catch (const std::system_error& e) {
    // A zero error code falls back to EAGAIN, so a failed start never returns 0.
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (...) {
    return ENOMEM;
  }
}

}  // namespace ovix::platform
