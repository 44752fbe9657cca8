/*
 * Reads the library's log file back for tests and records its debug output. Line splitting is on
 * CRLF, and CountLogLines matches substrings within each line. DebugOutputCapture installs itself
 * as the debug output hook for its lifetime and appends each line under its mutex, because the
 * hook may be called from other threads.
 */
#include "support/log_capture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "platform/base/sys.h"

namespace ovix::test {

std::string ReadLogFile() {
  std::ifstream in(log::FilePath(), std::ios::binary);
  // A missing or unreadable log reads as empty, so LogFileLines returns no lines.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool LogFileExists() {
  std::ifstream in(log::FilePath(), std::ios::binary);
  return static_cast<bool>(in);
}

void RemoveLogFile() { std::remove(log::FilePath().c_str()); }

std::vector<std::string> LogFileLines() {
  std::vector<std::string> lines;
  const std::string all = ReadLogFile();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find("\r\n", start);
    // A last line without CRLF is still kept, and a file ending in CRLF adds no empty line.
    if (end == std::string::npos) {
      lines.push_back(all.substr(start));
      break;
    }
    lines.push_back(all.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

int CountLogLines(const std::string& text) {
  int n = 0;
  for (const std::string& l : LogFileLines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

DebugOutputCapture::DebugOutputCapture() { sys::SetDebugOutputHook(&DebugOutputCapture::Hook, this); }
DebugOutputCapture::~DebugOutputCapture() { sys::SetDebugOutputHook(nullptr, nullptr); }

std::vector<std::string> DebugOutputCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void DebugOutputCapture::Hook(const char* line, void* user) {
  auto* self = static_cast<DebugOutputCapture*>(user);
  std::lock_guard lock(self->mutex_);
  self->lines_.emplace_back(line);
}

}  // namespace ovix::test
