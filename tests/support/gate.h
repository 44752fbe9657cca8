// A one-shot gate a delivery can wait at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ovix::test {

// A one-shot latch: Open sets the flag under the mutex and wakes every waiter. Wait blocks until
// it is set, and WaitFor returns false if the seconds pass first. Nothing resets it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitFor(int seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace ovix::test
