#include "core/port_registry.h"

#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <vector>

namespace ovix::port_registry {
namespace {

static_assert(sizeof(uintptr_t) >= 8, "a handle carries a 32-bit slot and a 32-bit generation");

struct Slot {
  OvixPortBase* port = nullptr;
  uint32_t generation = 1;
};

struct Table {
  std::shared_mutex mutex;
  std::vector<Slot> slots;
  // Free slots, oldest first: a slot is reused as late as possible.
  std::deque<uint32_t> free;
  size_t live = 0;
};

Table& Get() {
  static Table table;
  return table;
}

OvixPortHandle Encode(uint32_t index, uint32_t generation) {
  const uintptr_t value = (static_cast<uintptr_t>(generation) << 32) | (static_cast<uintptr_t>(index) + 1);
  return reinterpret_cast<OvixPortHandle>(value);
}

// The slot a handle names when its generation is current, else null.
// Called with the table's lock held.
OvixPortBase* Lookup(Table& t, OvixPortHandle handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  const uint64_t low = value & 0xFFFFFFFFu;
  if (low == 0 || low > t.slots.size()) return nullptr;
  const Slot& slot = t.slots[low - 1];
  if (slot.generation != static_cast<uint32_t>(value >> 32)) return nullptr;
  return slot.port;
}

}  // namespace

OvixPortHandle Add(OvixPortBase* port) {
  Table& t = Get();
  std::unique_lock lock(t.mutex);
  uint32_t index;
  if (!t.free.empty()) {
    index = t.free.front();
    t.free.pop_front();
  } else {
    index = static_cast<uint32_t>(t.slots.size());
    t.slots.emplace_back();
  }
  Slot& slot = t.slots[index];
  slot.port = port;
  ++t.live;
  const OvixPortHandle handle = Encode(index, slot.generation);
  SetPortHandle(*port, handle);
  return handle;
}

bool Remove(OvixPortBase* port) {
  Table& t = Get();
  std::unique_lock lock(t.mutex);
  const OvixPortHandle handle = port->Handle();
  if (!handle || Lookup(t, handle) != port) return false;
  const uint32_t index = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(handle) & 0xFFFFFFFFu) - 1);
  Slot& slot = t.slots[index];
  slot.port = nullptr;
  // Generation 0 is skipped so that no handle's upper half is ever zero.
  if (++slot.generation == 0) slot.generation = 1;
  t.free.push_back(index);
  --t.live;
  return true;
}

PortRef<OvixPortBase> Acquire(OvixPortHandle handle) {
  if (!handle) return {};
  Table& t = Get();
  std::shared_lock lock(t.mutex);
  // Taken under the lock, so a destroy that removed the port after this
  // sees the hold and waits for it.
  return PortRef<OvixPortBase>(Lookup(t, handle));
}

OvixPortBase* Find(OvixPortHandle handle) {
  if (!handle) return nullptr;
  Table& t = Get();
  std::shared_lock lock(t.mutex);
  return Lookup(t, handle);
}

void ForEach(const std::function<void(OvixPortBase&)>& fn) {
  Table& t = Get();
  std::shared_lock lock(t.mutex);
  for (const Slot& slot : t.slots)
    if (slot.port) fn(*slot.port);
}

size_t Count() {
  Table& t = Get();
  std::shared_lock lock(t.mutex);
  return t.live;
}

}  // namespace ovix::port_registry
