// The live ports and their handles. A handle is a slot of this registry with
// the slot's generation, never an address: a destroyed port's slot moves to
// the next generation, so its old handle names nothing until that slot has
// been reused four billion times, and a foreign pointer names nothing at all.
// A handle that the application passes in is used only when it names a live
// port, and then under a hold that keeps the port alive for the call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>

#include "core/port_base.h"
#include "core/port_hold.h"

namespace ovix {

namespace port_registry {

// Enters the port and gives it its handle.
OvixPortHandle Add(OvixPortBase* port);
// Removes the port; false when it was not live (another thread removed it).
bool Remove(OvixPortBase* port);
// The live port behind a handle with a hold on it, or an empty reference.
PortRef<OvixPortBase> Acquire(OvixPortHandle handle);
// The live port behind a handle without a hold, or null.
OvixPortBase* Find(OvixPortHandle handle);
// Runs fn on every live port, under the registry's lock (fn may take a
// port's list lock, nothing else).
void ForEach(const std::function<void(OvixPortBase&)>& fn);
size_t Count();

}  // namespace port_registry

// The live port behind a handle, held for as long as the result lives.
inline PortRef<OvixPortBase> LivePort(OvixPortHandle handle) { return port_registry::Acquire(handle); }

// The live port behind a handle when it is of class T, held; empty otherwise.
template <typename T>
PortRef<T> LivePortAs(OvixPortHandle handle) {
  PortRef<OvixPortBase> port = port_registry::Acquire(handle);
  T* typed = dynamic_cast<T*>(port.get());
  if (!typed) return {};
  port.Detach();
  return PortRef<T>::Adopt(typed);
}

// Creates a port of class T and registers it; null when the allocation or
// the constructor fails.
template <typename T, typename... Args>
T* MakePort(Args&&... args) {
  try {
    auto port = std::make_unique<T>(std::forward<Args>(args)...);
    port_registry::Add(port.get());
    return port.release();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace ovix
