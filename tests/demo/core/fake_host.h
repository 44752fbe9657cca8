// A host for the channel manager without a window: it records the message
// boxes, answers save dialogs from a queue of paths, counts repaints per
// pane and keeps the debugger lines.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "demo_clock.h"
#include "demo_host.h"

namespace ovix::demo::test {

struct ShownMessage {
  std::string text;
  std::string caption;
  OvixDemoMessageIcon icon;
};

class FakeHost final : public OvixDemoHost {
 public:
  void ShowMessage(const std::string& text, const std::string& caption, OvixDemoMessageIcon icon) override {
    messages.push_back({text, caption, icon});
  }
  bool AskSaveFilePath(const OvixDemoSaveFileRequest& request, std::string& path) override {
    requests.push_back(request);
    if (answers.empty()) return false;  // the user cancels
    path = answers.front();
    answers.pop_front();
    return true;
  }
  void InvalidatePane(int paneIndex) override { invalidated.push_back(paneIndex); }
  void DebugOutput(const std::string& line) override {
    std::lock_guard lock(debugMutex_);
    debugLines_.push_back(line);
    debugChanged_.notify_all();
  }

  std::vector<std::string> DebugLines() {
    std::lock_guard lock(debugMutex_);
    return debugLines_;
  }
  // Waits (bounded) until a debugger line starts with prefix.
  bool WaitForDebugLine(const std::string& prefix) {
    std::unique_lock lock(debugMutex_);
    return debugChanged_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const std::string& line : debugLines_)
        if (line.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  std::vector<ShownMessage> messages;
  std::vector<OvixDemoSaveFileRequest> requests;
  std::deque<std::string> answers;
  std::vector<int> invalidated;

 private:
  std::mutex debugMutex_;
  std::condition_variable debugChanged_;
  std::vector<std::string> debugLines_;
};

// A clock that shows what the test sets.
class FixedClock final : public OvixDemoClock {
 public:
  OvixDemoLocalTime Now() const override { return now; }
  OvixDemoLocalTime now{2026, 3, 4, 5, 6, 7};
};

}  // namespace ovix::demo::test
