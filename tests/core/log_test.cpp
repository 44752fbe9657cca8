// The diagnostic log: its file, its line formats, its limits, switching it on
// and off, closing and reopening around start-up and shut-down, the debugger
// mirror and concurrent writers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "ovixcapture.h"
#include "platform/base/sys.h"
#include "platform/virtual/control.h"
#include "support/log_capture.h"

namespace ovix::test {
namespace {

// Compared whole against the second line written right after logging is switched on, and counted
// to show that reopening the file does not write it again.
constexpr char kEnabledLine[] = "[LOG] runtime logging enabled, file is recreated for this application run.";
constexpr char kDisabledLine[] = "[LOG] runtime logging disabled.";
// Expected as the last line after OVIX_Shutdown, or after an OVIX_Init that fails.
constexpr char kClosedLine[] = "==== ovixcapture log closed ====";
// Only a prefix, because the rest of the header holds the date, time and pid; CountHeaders matches
// it with rfind(…, 0), which is a starts-with test.
constexpr char kHeaderStart[] = "==== ovixcapture log started ";

// The log's tid field is compared against this kernel thread id, not against std::thread::id.
unsigned long KernelTid() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

const std::regex& HeaderPattern() {
  // Anchored to the whole line. The groups are year, month, day, hour, minute, second and pid, in
  // that order.
  static const std::regex re(R"(^==== ovixcapture log started (\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) pid=(\d+) ====$)");
  return re;
}

// A message line: time, thread id, file name, line number, message.
struct MessageLine {
  // Filled from the regex groups of ParseMessageLine in the same order.
  unsigned hour, minute, second, millisecond;
  unsigned long tid;
  std::string file;
  int line;
  std::string message;
};

bool ParseMessageLine(const std::string& text, MessageLine& out) {
  // Groups 1 to 4 are the time, group 5 is the tid, group 6 is the file name, group 7 is a
  // possibly negative line number and group 8 is the message. The file group may be empty, so
  // lines for a null path or a path ending in a separator still parse.
  static const std::regex re(R"(^\[(\d{2}):(\d{2}):(\d{2})\.(\d{3})\]\[tid=(\d+)\]\[([^\]]*):(-?\d+)\] ([^\r\n]*)$)");
  std::smatch m;
  // Header and status lines do not match, so they return false and leave out untouched.
  if (!std::regex_match(text, m, re)) return false;
  // std::stoul and std::stoi cannot throw here, because the regex has already required digits in
  // each of these groups.
  out = MessageLine{static_cast<unsigned>(std::stoul(m[1])), static_cast<unsigned>(std::stoul(m[2])),
                    static_cast<unsigned>(std::stoul(m[3])), static_cast<unsigned>(std::stoul(m[4])),
                    std::stoul(m[5]), m[6], std::stoi(m[7]), m[8]};
  return true;
}

// Keeps only the message lines, which drops the header and the enabled, disabled and closing
// lines.
std::vector<std::string> MessageLines() {
  std::vector<std::string> out;
  MessageLine parsed;
  for (const std::string& l : LogFileLines())
    if (ParseMessageLine(l, parsed)) out.push_back(l);
  return out;
}

// The file gets one header each time it is opened, so this counts openings since the file was last
// recreated.
int CountHeaders() {
  int n = 0;
  for (const std::string& l : LogFileLines())
    if (l.rfind(kHeaderStart, 0) == 0) ++n;
  return n;
}

// Each test starts with logging off and no log file.
class LogTest : public testing::Test {
 protected:
  // Logging is switched off before the file is removed. Any disabled line that switching off
  // writes therefore goes into the file that is then deleted.
  void SetUp() override {
    OVIX_EnableLog(0);
    RemoveLogFile();
  }
};

// Puts a directory where the log file goes, so that the file cannot be
// created, and takes it away again.
class DirectoryAtLogPath {
 public:
  // The file is removed first, because mkdir would fail on an existing file. made_ records whether
  // this object created the directory.
  DirectoryAtLogPath() {
    RemoveLogFile();
    made_ = ::mkdir(log::FilePath().c_str(), 0755) == 0;
  }
  ~DirectoryAtLogPath() { Remove(); }
  bool Made() const { return made_; }
  // Removes only a directory this object made, and may be called more than once.
  void Remove() {
    if (made_) ::rmdir(log::FilePath().c_str());
    made_ = false;
  }

 private:
  bool made_ = false;
};

// --- The file and its lines -------------------------------------------------

TEST_F(LogTest, FileIsNextToTheExecutable) {
  namespace fs = std::filesystem;
  // The path is known before logging is on; the file itself appears only once logging is enabled.
  const fs::path file = log::FilePath();
  EXPECT_EQ(file.filename(), "ovixcapture.log");
  // /proc/self/exe is the symlink to the running executable, so its parent is the executable's
  // directory.
  EXPECT_EQ(file.parent_path(), fs::read_symlink("/proc/self/exe").parent_path());

  ASSERT_EQ(OVIX_EnableLog(1), 0);
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(LogTest, FileStartsWithHeaderAndEnabledLine) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  const std::vector<std::string> lines = LogFileLines();
  // Right after enabling, the file holds just the header and the enabled line.
  ASSERT_EQ(lines.size(), 2u);

  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, HeaderPattern())) << lines[0];
  EXPECT_GE(std::stoul(m[1]), 2020u);
  EXPECT_GE(std::stoul(m[2]), 1u);
  EXPECT_LE(std::stoul(m[2]), 12u);
  EXPECT_GE(std::stoul(m[3]), 1u);
  EXPECT_LE(std::stoul(m[3]), 31u);
  EXPECT_LE(std::stoul(m[4]), 23u);
  EXPECT_LE(std::stoul(m[5]), 59u);
  // 60 is allowed for a leap second.
  EXPECT_LE(std::stoul(m[6]), 60u);
  EXPECT_EQ(std::stoul(m[7]), static_cast<unsigned long>(::getpid()));

  EXPECT_EQ(lines[1], kEnabledLine);
  // The raw bytes show that each line ends in CRLF, that LogFileLines strips those ends, and that
  // nothing else is in the file.
  EXPECT_EQ(ReadLogFile(), lines[0] + "\r\n" + lines[1] + "\r\n");
}

TEST_F(LogTest, MessageLineCarriesTimeThreadFileLineAndMessage) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  // The call below is on the next line, and the log must report that call site's line.
  const int line = __LINE__ + 1;
  // The path is passed explicitly, and only its last component may appear in the line.
  OVIX_LOG("src/core/some_area.cpp", "value=%d name=%s", 42, "cam");

  const std::string raw = ReadLogFile();
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n");
  const std::vector<std::string> lines = LogFileLines();
  // Header, enabled line, then this message.
  ASSERT_EQ(lines.size(), 3u);
  MessageLine m;
  ASSERT_TRUE(ParseMessageLine(lines[2], m)) << lines[2];
  EXPECT_LE(m.hour, 23u);
  EXPECT_LE(m.minute, 59u);
  EXPECT_LE(m.second, 60u);
  EXPECT_LE(m.millisecond, 999u);
  EXPECT_EQ(m.tid, KernelTid());
  EXPECT_EQ(m.file, "some_area.cpp");
  EXPECT_EQ(m.line, line);
  EXPECT_EQ(m.message, "value=42 name=cam");
}

// Both '/' and '\\' count as separators. A trailing separator or a null path gives an empty name.
TEST_F(LogTest, FileNameIsTheLastPathComponent) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"ovix_api.cpp", "ovix_api.cpp"},
      {"a/b\\c/mixed_slash.cpp", "mixed_slash.cpp"},
      {"a\\b/c\\mixed_back.cpp", "mixed_back.cpp"},
      {"C:\\src\\win.cpp", "win.cpp"},
      {"/abs/unix.cpp", "unix.cpp"},
      {"folder/", ""},
      {nullptr, ""},
  };
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  // log::Write takes the path and line directly, which is how the null path reaches the log.
  for (const auto& c : cases) log::Write(c.path, 7, "case");

  const std::vector<std::string> lines = MessageLines();
  // Each case yields exactly one message line, in call order.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].path ? cases[i].path : "(null)");
    MessageLine m;
    ASSERT_TRUE(ParseMessageLine(lines[i], m));
    EXPECT_EQ(m.file, cases[i].name);
    EXPECT_EQ(m.line, 7);
    EXPECT_EQ(m.message, "case");
  }
}

// longFormat is 8 + 2990 + 3 = 3001 characters. The placeholder is 20 + 3001 + 1 = 3022 characters
// and is itself cut to 2047. A message of 2048 or more characters is replaced by a placeholder
// that holds the format, not the argument; a null format leaves the placeholder empty.
TEST_F(LogTest, OverlongOrUnformattableMessageIsReplaced) {
  const std::string longFormat = "literal " + std::string(2990, 'z') + " %s";
  const struct {
    const char* name;
    const char* format;
    std::string arg;
    std::string message;
  } cases[] = {
      {"2047 characters", "%s", std::string(2047, 'a'), std::string(2047, 'a')},
      {"2048 characters", "%s", std::string(2048, 'b'), "<log format failed: %s>"},
      {"3000 characters", "%s", std::string(3000, 'c'), "<log format failed: %s>"},
      {"long format", longFormat.c_str(), "", ("<log format failed: " + longFormat + ">").substr(0, 2047)},
      {"null format", nullptr, "", "<log format failed: >"},
  };
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  // The argument is passed even for formats without %s, where it is ignored.
  for (const auto& c : cases) log::Write("len.cpp", 1, c.format, c.arg.c_str());

  const std::vector<std::string> lines = MessageLines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    MessageLine m;
    ASSERT_TRUE(ParseMessageLine(lines[i], m));
    EXPECT_EQ(m.message, cases[i].message);
  }
}

// The finished line holds at most 2399 characters; a longer one is cut and
// loses (part of) its line end, so the next line follows it directly.
TEST_F(LogTest, FinishedLineIsCutAt2399Characters) {
  // A 400-character file name makes the prefix long enough that a 2047-character message pushes
  // the line past 2399.
  const std::string file(400, 'f');
  const std::string tid = std::to_string(KernelTid());
  // "[hh:mm:ss.mmm]" + "[tid=N]" + "[file:1] "
  const size_t prefix = 14 + 6 + tid.size() + 1 + file.size() + 4;
  const struct {
    size_t lineLength;  // with "\r\n"
    const char* ending;
  } cases[] = {
      {2399, "\r\n"},                 // fits exactly
      {2400, "\r"},                   // loses the line feed
      {2401, "m"},                    // loses the whole line end
      {prefix + 2047 + 2, "m"},       // longest message
  };
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  DebugOutputCapture debug;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lineLength);
    const std::string before = ReadLogFile();
    // The message length is chosen so that prefix + message + CRLF equals lineLength.
    const std::string message(c.lineLength - prefix - 2, 'm');
    log::Write(file.c_str(), 1, "%s", message.c_str());

    // Only the bytes this call appended are taken. Bytes are compared rather than lines because a
    // cut line has no line end.
    const std::string written = ReadLogFile().substr(before.size());
    ASSERT_GE(written.size(), 14u);
    // Rebuilds the uncut line, reusing the timestamp that was actually written.
    const std::string full = written.substr(0, 14) + "[tid=" + tid + "][" + file + ":1] " + message + "\r\n";
    ASSERT_EQ(full.size(), c.lineLength);
    EXPECT_EQ(written, full.substr(0, 2399));
    EXPECT_EQ(written.substr(written.size() - std::strlen(c.ending)), c.ending);
    ASSERT_FALSE(debug.Lines().empty());
    // The debugger output receives the same cut text as the file.
    EXPECT_EQ(debug.Lines().back(), written);
  }
}

// --- Switching on and off ---------------------------------------------------

TEST_F(LogTest, NeverEnabledWritesNothing) {
  // The capture starts before any call, so any mirrored text would be seen.
  DebugOutputCapture debug;
  OVIX_LOG("off.cpp", "not written %d", 1);
  // OVIX_Init and OVIX_Shutdown create no file while logging has never been on.
  EXPECT_EQ(OVIX_Init(), OVIX_OK);
  EXPECT_EQ(OVIX_Shutdown(), OVIX_OK);
  OVIX_LOG("off.cpp", "not written %d", 2);

  EXPECT_FALSE(LogFileExists());
  EXPECT_TRUE(debug.Lines().empty());
}

TEST_F(LogTest, DisablingWritesDisabledLineThenStops) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  OVIX_LOG("on.cpp", "while on");
  EXPECT_EQ(OVIX_EnableLog(0), 0);
  EXPECT_FALSE(log::IsEnabled());

  // Snapshot used to prove that nothing is appended once logging is off.
  const std::string closed = ReadLogFile();
  std::vector<std::string> lines = LogFileLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find("while on"), std::string::npos);
  EXPECT_EQ(lines[3], kDisabledLine);

  DebugOutputCapture debug;
  OVIX_LOG("off.cpp", "while off");
  // Switching off again still returns 0 and writes no second disabled line.
  EXPECT_EQ(OVIX_EnableLog(0), 0) << "switching off twice";
  EXPECT_EQ(ReadLogFile(), closed);
  EXPECT_TRUE(debug.Lines().empty());
}

TEST_F(LogTest, EnablingTwiceKeepsTheFile) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  OVIX_LOG("twice.cpp", "first");
  // Enabling while already on neither recreates the file nor writes another header or enabled
  // line.
  EXPECT_EQ(OVIX_EnableLog(1), 0);
  OVIX_LOG("twice.cpp", "second");

  EXPECT_EQ(CountHeaders(), 1);
  EXPECT_EQ(CountLogLines(kEnabledLine), 1);
  EXPECT_EQ(CountLogLines("] first"), 1);
  EXPECT_EQ(CountLogLines("] second"), 1);
  EXPECT_EQ(LogFileLines().size(), 4u);
}

// OVIX_EnableLog(1) recreates the file whether logging was off or on with
// the file closed by OVIX_Shutdown.
TEST_F(LogTest, EnablingAgainRecreatesTheFile) {
  const struct {
    const char* name;
    // How logging is left before it is enabled again: switched off, or still on with the file
    // closed.
    std::function<void()> leave;
  } cases[] = {
      {"after OVIX_EnableLog(0)", [] { OVIX_EnableLog(0); }},
      {"after OVIX_Shutdown", [] { OVIX_Shutdown(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(OVIX_EnableLog(1), 0);
    OVIX_LOG("old.cpp", "earlier content");
    c.leave();
    ASSERT_NE(CountLogLines("earlier content"), 0);

    // The old content that was just asserted is gone, and only a fresh header and enabled line
    // remain.
    EXPECT_EQ(OVIX_EnableLog(1), 0);
    const std::vector<std::string> lines = LogFileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], HeaderPattern()));
    EXPECT_EQ(lines[1], kEnabledLine);
    // Switched off so the next case starts from off; after OVIX_Shutdown logging would still be
    // on.
    OVIX_EnableLog(0);
  }
}

TEST_F(LogTest, EnableFailsWhenTheFileCannotBeCreated) {
  {
    // This scope closes before the retry below, so the destructor frees the path first.
    DirectoryAtLogPath dir;
    ASSERT_TRUE(dir.Made());
    DebugOutputCapture debug;
    // Failure returns -1 and leaves logging off.
    EXPECT_EQ(OVIX_EnableLog(1), -1);
    EXPECT_FALSE(log::IsEnabled());
    OVIX_LOG("off.cpp", "not written");
    // With logging off, not even the debugger output receives the line.
    EXPECT_TRUE(debug.Lines().empty());
  }
  EXPECT_EQ(OVIX_EnableLog(1), 0) << "works once the path is free";
  EXPECT_EQ(LogFileLines().size(), 2u);
}

// --- Closing and reopening --------------------------------------------------

// After OVIX_Shutdown the file ends with the closing line; logging stays on
// and the next line, or OVIX_Init, appends a fresh header.
TEST_F(LogTest, ShutdownClosesAndTheFileIsReopenedForAppending) {
  const struct {
    const char* name;
    std::function<void()> reopen;
    const char* firstLine;  // after the new header
  } cases[] = {
      {"next log line", [] { OVIX_LOG("after.cpp", "after shutdown"); }, "] after shutdown"},
      {"OVIX_Init", [] { ASSERT_EQ(OVIX_Init(), OVIX_OK); }, "] OVIX_Init version="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test, so SetUp runs only once; each case therefore removes the file
    // itself.
    RemoveLogFile();
    ASSERT_EQ(OVIX_EnableLog(1), 0);
    OVIX_LOG("before.cpp", "before shutdown");
    EXPECT_EQ(OVIX_Shutdown(), OVIX_OK);
    // Shutdown closes the file but does not switch logging off.
    EXPECT_TRUE(log::IsEnabled());
    std::vector<std::string> lines = LogFileLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kClosedLine);
    const std::string closed = ReadLogFile();
    EXPECT_EQ(closed.substr(closed.size() - 2), "\r\n");

    c.reopen();
    const std::string reopened = ReadLogFile();
    // Reopening appends: the closed content is still the file's prefix.
    ASSERT_EQ(reopened.compare(0, closed.size(), closed), 0) << "earlier content kept";
    lines = LogFileLines();
    // The new header directly follows the first closing line, and then the line that caused the
    // reopening. If no closing line exists, at equals size and the next assertion fails.
    const size_t at = std::find(lines.begin(), lines.end(), kClosedLine) - lines.begin();
    ASSERT_LT(at + 2, lines.size());
    EXPECT_TRUE(std::regex_match(lines[at + 1], HeaderPattern())) << lines[at + 1];
    EXPECT_NE(lines[at + 2].find(c.firstLine), std::string::npos) << lines[at + 2];
    // Two headers but a single enabled line: a reopening writes only a header.
    EXPECT_EQ(CountHeaders(), 2);
    EXPECT_EQ(CountLogLines(kEnabledLine), 1);

    // Shutdown and then switch off, so the next case starts with logging off.
    EXPECT_EQ(OVIX_Shutdown(), OVIX_OK);
    EXPECT_EQ(OVIX_EnableLog(0), 0);
  }
}

TEST_F(LogTest, FailedInitClosesTheFile) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  // Makes the MFStartup platform call fail, so that OVIX_Init fails.
  virt::FailCall("MFStartup", E_FAIL);
  EXPECT_NE(OVIX_Init(), OVIX_OK);

  const std::vector<std::string> lines = LogFileLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), kClosedLine);
  // The failure line, with its hr in hexadecimal, comes just before the closing line.
  EXPECT_NE(lines[lines.size() - 2].find("MFStartup failed hr=0x80004005"), std::string::npos);
  EXPECT_TRUE(log::IsEnabled());
}

// With logging on and the file closed, a line whose reopening fails goes only
// to the debugger output; the next line tries again.
TEST_F(LogTest, FailedReopeningIsRetriedByTheNextLine) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  // From here the file is closed, so the next line has to reopen it.
  ASSERT_EQ(OVIX_Shutdown(), OVIX_OK);
  DebugOutputCapture debug;
  {
    DirectoryAtLogPath dir;
    ASSERT_TRUE(dir.Made());
    // Reopening fails because a directory occupies the path, so this line reaches only the
    // debugger.
    OVIX_LOG("lost.cpp", "only to the debugger");
    EXPECT_TRUE(log::IsEnabled());
  }
  // The path is free again. The new file holds a header and this line, and no enabled line.
  OVIX_LOG("kept.cpp", "written again");

  const std::vector<std::string> lines = LogFileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], HeaderPattern()));
  EXPECT_NE(lines[1].find("[kept.cpp:"), std::string::npos);
  // The debugger saw both lines, the lost one and the kept one.
  ASSERT_EQ(debug.Lines().size(), 2u);
  EXPECT_NE(debug.Lines()[0].find("only to the debugger"), std::string::npos);
}

// --- Debugger output and threads --------------------------------------------

TEST_F(LogTest, EveryMessageLineReachesTheDebuggerOutput) {
  DebugOutputCapture debug;
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  OVIX_LOG("one.cpp", "first %d", 1);
  OVIX_LOG("dir/two.cpp", "second %s", "x");
  // A null path is mirrored like any other line.
  log::Write(nullptr, 3, "third");

  const std::vector<std::string> lines = MessageLines();
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> mirrored = debug.Lines();
  ASSERT_EQ(mirrored.size(), lines.size());
  // Only message lines are mirrored, each with its CRLF and in file order; the header and enabled
  // line are not.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(mirrored[i], lines[i] + "\r\n");
}

TEST_F(LogTest, LinesOfConcurrentThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const std::string padding(300, 'p');  // long lines make a torn write likelier
  DebugOutputCapture debug;
  ASSERT_EQ(OVIX_EnableLog(1), 0);

  // Acts as a start barrier, so that all writers log at the same time.
  std::atomic<int> ready{0};
  std::vector<unsigned long> tids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tids[t] = KernelTid();
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) OVIX_LOG("worker.cpp", "worker=%d seq=%d %s", t, i, padding.c_str());
    });
  }
  for (std::thread& th : threads) th.join();

  const std::vector<std::string> lines = LogFileLines();
  // Header and enabled line, then every line of every thread, with none lost or merged.
  ASSERT_EQ(lines.size(), 2u + kThreads * kLines);
  // next[t] holds the seq value expected next from thread t.
  std::vector<int> next(kThreads, 0);
  // A single digit for the worker is enough because kThreads is below 10.
  const std::regex body(R"(^worker=(\d) seq=(\d+) (p+)$)");
  for (size_t i = 2; i < lines.size(); ++i) {
    MessageLine m;
    ASSERT_TRUE(ParseMessageLine(lines[i], m)) << lines[i];
    std::smatch b;
    ASSERT_TRUE(std::regex_match(m.message, b, body)) << lines[i];
    const int t = std::stoi(b[1]);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(m.tid, tids[t]);
    EXPECT_EQ(std::stoi(b[2]), next[t]++) << "a thread's lines keep their order";
    // Full padding shows that no other write tore the line.
    EXPECT_EQ(b[3].length(), padding.size());
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  EXPECT_EQ(debug.Lines().size(), static_cast<size_t>(kThreads * kLines));
}

// Lines racing with OVIX_EnableLog(0) are either written before the disabled
// line or dropped; the file ends with the disabled line.
TEST_F(LogTest, NothingIsWrittenAfterTheDisabledLine) {
  constexpr int kThreads = 3;
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  // stop ends the writer loops; logged counts the OVIX_LOG calls made so far.
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        OVIX_LOG("race.cpp", "racing line");
        logged.fetch_add(1);
      }
    });
  }
  while (logged.load() < 100) std::this_thread::yield();
  EXPECT_EQ(OVIX_EnableLog(0), 0);
  const int afterDisable = logged.load();
  while (logged.load() < afterDisable + 100) std::this_thread::yield();
  stop.store(true);
  for (std::thread& th : threads) th.join();

  const std::vector<std::string> lines = LogFileLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kDisabledLine);
  // A single header shows that no late line reopened the file.
  EXPECT_EQ(CountHeaders(), 1);
}

}  // namespace
}  // namespace ovix::test
