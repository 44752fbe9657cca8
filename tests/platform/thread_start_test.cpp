// Library threads: nothing a thread's body throws ends the process; the
// thread ends with a log line naming what escaped.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log_tags.h"
#include "ovixcapture.h"
#include "platform/base/thread_start.h"
#include "support/log_capture.h"

namespace ovix::test {
namespace {

// Each body throws a different kind of value, or nothing. The expected line carries a std
// exception's message, the library's text for bad_alloc, or "unknown exception" for a
// non-exception type; "Quiet thread" expects no line.
TEST(StartThread, WhatABodyThrowsEndsItsThreadWithALogLine) {
  // Logging must be enabled for CountLogLines to see any line.
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  const struct {
    const char* name;
    std::function<void()> body;
    const char* line;  // "" for none
  } cases[] = {
      {"Runtime error thread", [] { throw std::runtime_error("boom"); },
       "Runtime error thread ended by an exception: boom"},
      {"Allocation thread", [] { throw std::bad_alloc(); }, "Allocation thread ended by an exception: std::bad_alloc"},
      {"Integer thread", [] { throw 42; }, "Integer thread ended by an exception: unknown exception"},
      {"Quiet thread", [] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    std::thread t;
    ASSERT_EQ(platform::StartThread(t, kTagCore, c.name, [&] {
                ran = true;
                c.body();
              }),
              0);
    ASSERT_TRUE(t.joinable());
    t.join();
    EXPECT_TRUE(ran);
    // Counts the generic prefix first, so a quiet thread proves no line was written at all. For
    // throwing threads it then checks the full text.
    EXPECT_EQ(CountLogLines(std::string(c.name) + " ended by an exception"), *c.line ? 1 : 0);
    if (*c.line) {
      EXPECT_EQ(CountLogLines(c.line), 1);
    }
  }
}

}  // namespace
}  // namespace ovix::test
