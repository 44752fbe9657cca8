// The base of every port: its type, its downstream list, its application
// callbacks, and the delivery step that hands a frame to the callback first
// and then to each downstream port, in connection order, on the calling
// thread, with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/callback_slot.h"
#include "core/port_hold.h"
#include "core/port_list.h"
#include "ovixcapture.h"

namespace ovix {

class OvixPortBase {
 public:
  OvixPortBase(const OvixPortBase&) = delete;
  OvixPortBase& operator=(const OvixPortBase&) = delete;

  // Ends in the base teardown: destroyed is set, both lists emptied and the
  // callbacks cleared.
  virtual ~OvixPortBase();
  virtual bool IsBorrowed() const { return false; }
  virtual int Start() { return OVIX_OK; }
  virtual int Stop() { return OVIX_OK; }
  virtual int Flush() { return OVIX_OK; }
  virtual int SetPaused(bool paused) {
    (void)paused;
    return OVIX_OK;
  }
  virtual int OnVideoFrame(const OvixVideoFrame* frame) {
    (void)frame;
    return OVIX_OK;
  }
  virtual int OnAudioFrame(const OvixAudioFrame* frame) {
    (void)frame;
    return OVIX_OK;
  }
  virtual int SetVideoFrameCallback(OvixVideoFrameCallback fn, void* user);
  virtual int SetAudioFrameCallback(OvixAudioFrameCallback fn, void* user);

  int32_t Type() const { return type_; }
  bool IsDestroyed() const { return destroyed_.load(std::memory_order_acquire); }

  // Adds dst to the downstream list (once). -2 for null, -1 once teardown
  // has begun.
  int Connect(OvixPortBase* dst);
  // Removes every occurrence of dst from the downstream list.
  void Disconnect(const OvixPortBase* dst);
  // Removes dst from every list of this port (a destroyed port).
  void Forget(const OvixPortBase* dst);

  SecondOutput* GetSecondOutput() { return second_.get(); }
  std::vector<OvixPortBase*> DownstreamSnapshot() const { return downstream_.Snapshot(); }
  // The same, each entry held until the list goes (for deliveries).
  std::vector<PortRef<OvixPortBase>> HeldDownstream() const { return downstream_.HeldSnapshot(); }

  // The handle the application holds for this port (null until registered).
  OvixPortHandle Handle() const { return handle_.load(std::memory_order_acquire); }
  // What log lines print for this port: its handle, so that a log and the
  // application's handles match.
  void* LogId() const {
    OvixPortHandle h = Handle();
    return h ? static_cast<void*>(h) : const_cast<OvixPortBase*>(this);
  }
  // The live port behind a handle, or null; no hold is taken.
  static OvixPortBase* FromHandle(OvixPortHandle h);
  // Holds taken on this port by all threads.
  int Holds() const { return holds_.load(std::memory_order_acquire); }

 protected:
  explicit OvixPortBase(int32_t type, bool withSecondOutput = false);

  void DeliverVideo(const OvixVideoFrame* frame);
  // The port's frame callback alone, for sinks that forward nothing.
  void CallVideoCallback(const OvixVideoFrame* frame);
  void DeliverAudio(const OvixAudioFrame* frame);
  // Hands frame to the second output list, counting the delivery in flight so
  // that a disconnect from that list can wait for it to end.
  void DeliverSecondOutput(const OvixVideoFrame* frame);

  CallbackSlot<OvixVideoFrameCallback> videoCallback_;
  CallbackSlot<OvixAudioFrameCallback> audioCallback_;

 private:
  const int32_t type_;
  PortList downstream_;
  std::unique_ptr<SecondOutput> second_;
  std::atomic<bool> destroyed_{false};
  std::atomic<int> holds_{0};
  std::atomic<OvixPortHandle> handle_{nullptr};

  friend void port_hold::Acquire(OvixPortBase*);
  friend void port_hold::Release(OvixPortBase*);
  friend void SetPortHandle(OvixPortBase& port, OvixPortHandle handle);
};

// What a log line prints for a port that may be null.
inline void* LogIdOf(const OvixPortBase* port) { return port ? port->LogId() : nullptr; }

// Called by the port registry alone.
void SetPortHandle(OvixPortBase& port, OvixPortHandle handle);

}  // namespace ovix
