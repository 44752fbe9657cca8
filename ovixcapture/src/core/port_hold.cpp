#include "core/port_hold.h"

#include <algorithm>
#include <vector>

#include "core/port_base.h"

namespace ovix::port_hold {
namespace {

// The holds of this thread, innermost last; a port appears once per hold.
thread_local std::vector<const OvixPortBase*> t_holds;

}  // namespace

void Acquire(OvixPortBase* port) {
  port->holds_.fetch_add(1, std::memory_order_acq_rel);
  t_holds.push_back(port);
}

void Release(OvixPortBase* port) {
  auto it = std::find(t_holds.rbegin(), t_holds.rend(), port);
  if (it != t_holds.rend()) t_holds.erase(std::next(it).base());
  // The last access: once the count drops, a destroy waiting on another
  // thread may free the port.
  port->holds_.fetch_sub(1, std::memory_order_acq_rel);
}

int HeldByThisThread(const OvixPortBase* port) {
  return static_cast<int>(std::count(t_holds.begin(), t_holds.end(), port));
}

}  // namespace ovix::port_hold
