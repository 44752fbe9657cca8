// A hold on a port: while a thread holds a port, its memory stays valid.
// Every exported call holds the port its handle names for the length of the
// call, and every delivery holds the port that delivers and each destination
// it calls. A destroy therefore waits for the holds of other threads, and a
// destroy issued by a thread that holds the port itself (from inside a
// delivery of that port, or of a port that is about to call it) is refused:
// finishing it would free memory the delivery on the stack still reads.
#pragma once

#include <utility>

namespace ovix {

class OvixPortBase;

namespace port_hold {

// Both are called with the port known to be alive (a registry or list lock
// held, or an existing hold of the same thread).
void Acquire(OvixPortBase* port);
void Release(OvixPortBase* port);
// How many holds the calling thread has on port.
int HeldByThisThread(const OvixPortBase* port);

}  // namespace port_hold

// One hold, released when the object goes. T is the port's class.
template <typename T>
class PortRef {
 public:
  PortRef() = default;
  // Takes a hold on port (may be null).
  explicit PortRef(T* port) : port_(port) {
    if (port_) port_hold::Acquire(port_);
  }
  // Adopts a hold the caller already took.
  static PortRef Adopt(T* port) {
    PortRef r;
    r.port_ = port;
    return r;
  }
  PortRef(PortRef&& other) noexcept : port_(std::exchange(other.port_, nullptr)) {}
  PortRef& operator=(PortRef&& other) noexcept {
    if (this != &other) {
      Reset();
      port_ = std::exchange(other.port_, nullptr);
    }
    return *this;
  }
  PortRef(const PortRef&) = delete;
  PortRef& operator=(const PortRef&) = delete;
  ~PortRef() { Reset(); }

  void Reset() {
    if (T* p = std::exchange(port_, nullptr)) port_hold::Release(p);
  }
  // Gives the hold up without releasing it (the caller takes it over).
  T* Detach() { return std::exchange(port_, nullptr); }

  T* get() const { return port_; }
  T* operator->() const { return port_; }
  T& operator*() const { return *port_; }
  explicit operator bool() const { return port_ != nullptr; }

 private:
  T* port_ = nullptr;
};

}  // namespace ovix
