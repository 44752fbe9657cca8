/*
 * Keeps a process-wide table of named fault points, each counting its uses and optionally failing
 * a window of them. ArmFault and CountUses add or replace an entry and raise the armed flag,
 * FaultCheck counts and decides under the mutex, and ClearFaults empties the table and lowers the
 * flag, so that unarmed checks return without taking the lock.
 */
#include "platform/base/fault_points.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace ovix::platform {
namespace {

struct Fault {
  int uses = 0;
  int nth = 0;     // 0: only counted
  int times = 1;   // 0: for ever
  HRESULT hr = S_OK;
};

std::mutex g_mutex;
std::atomic<bool> g_armed{false};

std::map<std::string, Fault, std::less<>>& Faults() {
  static std::map<std::string, Fault, std::less<>> faults;
  return faults;
}

}  // namespace

HRESULT FaultCheck(const char* call) {
  if (!g_armed.load(std::memory_order_acquire) || !call) return S_OK;
  std::lock_guard lock(g_mutex);
  auto it = Faults().find(std::string_view(call));
  if (it == Faults().end()) return S_OK;
  Fault& f = it->second;
  const int use = ++f.uses;
  if (f.nth <= 0 || use < f.nth) return S_OK;
  // With nth 3 and times 2, uses 1 and 2 pass, uses 3 and 4 fail (4 < 3 + 2), and use 5 passes
  // again.
  if (f.times == 0 || use < f.nth + f.times) return f.hr;
  return S_OK;
}

void ArmFault(const char* call, int nth, HRESULT hr, int times) {
  std::lock_guard lock(g_mutex);
  Faults()[call] = Fault{0, nth < 1 ? 1 : nth, times < 0 ? 1 : times, hr};
  g_armed.store(true, std::memory_order_release);
}

void CountUses(const char* call) {
  std::lock_guard lock(g_mutex);
  Faults()[call] = Fault{};
  g_armed.store(true, std::memory_order_release);
}

int FaultUses(const char* call) {
  std::lock_guard lock(g_mutex);
  auto it = Faults().find(std::string_view(call));
  return it == Faults().end() ? 0 : it->second.uses;
}

void ClearFaults() {
  std::lock_guard lock(g_mutex);
  Faults().clear();
  g_armed.store(false, std::memory_order_release);
}

}  // namespace ovix::platform
