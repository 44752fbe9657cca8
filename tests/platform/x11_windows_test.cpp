// Window queries against real windows of the X server at $DISPLAY; the suite
// runs under scripts/with_xvfb.sh and fails, never skips, without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ovixcapture.h"
#include "platform/gpu/linux/x11_windows.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/x11_test_window.h"

namespace ovix::platform {
namespace {

using test::X11TestWindow;

// Ids no client ever gets: the server hands out ids below 0x1FE00000 or so,
// never this one.
constexpr uintptr_t kNeverAWindow = 0x1FFFFFF0;

// Turns a raw X11 resource id into the opaque handle the window-system interface takes, with no
// lookup, so any bit pattern, including ones no window can have, can be offered to the library.
void* HandleOf(uintptr_t value) { return reinterpret_cast<void*>(value); }

// Used in the SetUp message and to put DISPLAY back after a test has unset it; "(unset)" is
// returned when the variable is absent.
std::string DisplayText() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "(unset)";
}

class X11WindowsTest : public testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp fails every test when no server answers, so a run without Xvfb shows up
    // as failures instead of passing by skipping.
    ASSERT_TRUE(X11TestWindow::DisplayAvailable())
        << "no X server at DISPLAY=" << DisplayText() << "; run the suite under scripts/with_xvfb.sh";
  }

  // Exists, ClientSize and the size it reports, in one line for messages.
  std::string Query(void* handle) {
    // Both queries always run so one string shows all three results, e.g. "exists=1 sized=1
    // 320x240" for a live window and "exists=0 sized=0 -" for a gone one; the size is printed only
    // when ClientSize reported success.
    WindowSize size{-1, -1};
    const bool exists = x11_.Exists(handle);
    const bool sized = x11_.ClientSize(handle, size);
    return "exists=" + std::to_string(exists) + " sized=" + std::to_string(sized) + " " +
           (sized ? std::to_string(size.width) + "x" + std::to_string(size.height) : std::string("-"));
  }

  // Every test queries through this one reference to the library's X11 window system, the same
  // object the library hands out elsewhere.
  WindowSystem& x11_ = X11WindowSystem();
};

// Ownership depends on the handle's value alone: per this table, 0 and every value from 0x20000000
// up, including those above 32 bits, are refused, while any nonzero value below that is claimed,
// even an id no window has.
TEST_F(X11WindowsTest, OwnsEveryNonZeroX11ResourceId) {
  const struct {
    uintptr_t value;
    bool owned;
  } cases[] = {
      {0, false},          {1, true},
      {0x00400001, true},  {kNeverAWindow, true},
      {0x1FFFFFFF, true},  {0x20000000, false},
      {0xFFFFFFFF, false}, {uintptr_t{1} << 32, false},
      {UINTPTR_MAX, false},
  };
  for (const auto& c : cases) EXPECT_EQ(x11_.Owns(HandleOf(c.value)), c.owned) << std::hex << c.value;
}

TEST_F(X11WindowsTest, ALiveWindowExistsWithItsClientSize) {
  // The last two arguments only place the window; the client size reported must be exactly
  // 320x240.
  X11TestWindow w(320, 240, 10, 20);
  ASSERT_TRUE(w.Ok()) << w.Error();
  EXPECT_TRUE(x11_.Owns(w.Handle()));
  EXPECT_EQ(Query(w.Handle()), "exists=1 sized=1 320x240");
  int screen = -1;
  // X11Connection returns the library's shared connection and writes its default screen through
  // the pointer; the test server has a single screen, so 0 is expected.
  EXPECT_NE(X11Connection(&screen), nullptr);
  EXPECT_EQ(screen, 0);
}

TEST_F(X11WindowsTest, ClientSizeFollowsEachResize) {
  X11TestWindow w(320, 240);
  ASSERT_TRUE(w.Ok()) << w.Error();
  const struct {
    int width, height;
  } sizes[] = {{640, 360}, {1, 1}, {1920, 1080}, {100, 50}, {4000, 3000}};
  // The sizes run from 1x1 to 4000x3000 and each is queried right after its Resize, so the
  // reported size has to follow every change, not just the first one.
  for (const auto& s : sizes) {
    ASSERT_TRUE(w.Resize(s.width, s.height)) << w.Error();
    EXPECT_EQ(Query(w.Handle()),
              "exists=1 sized=1 " + std::to_string(s.width) + "x" + std::to_string(s.height));
  }
}

TEST_F(X11WindowsTest, ADestroyedWindowIsGoneAndTheConnectionLivesOn) {
  X11TestWindow w(200, 100);
  ASSERT_TRUE(w.Ok()) << w.Error();
  ASSERT_TRUE(x11_.Exists(w.Handle()));
  w.Destroy();
  // Owns still answers yes after destruction because it only checks the id range; Exists and
  // ClientSize must both answer no, and asking three times shows that repeated error replies
  // change nothing.
  EXPECT_TRUE(x11_.Owns(w.Handle()));
  for (int n = 0; n < 3; ++n) EXPECT_EQ(Query(w.Handle()), "exists=0 sized=0 -");

  // The error replies left the library's connection usable.
  X11TestWindow next(50, 40, 5, 5);
  ASSERT_TRUE(next.Ok()) << next.Error();
  // A window made after the errors must be seen with its exact size, so the connection was not
  // left in a failed state.
  EXPECT_EQ(Query(next.Handle()), "exists=1 sized=1 50x40");
}

// The high-bit cases set a bit above a live window's id, so a library that cut the handle down to
// its low 29 or 32 bits would find the live window and answer yes.
TEST_F(X11WindowsTest, HandlesThatAreNoWindowAreNotWindows) {
  X11TestWindow live(30, 20);
  ASSERT_TRUE(live.Ok()) << live.Error();
  const struct {
    const char* name;
    uintptr_t value;
  } cases[] = {
      {"null", 0},
      {"an id no client was given", kNeverAWindow},
      {"a live window's id above 32 bits", (uintptr_t{1} << 32) | live.Id()},
      {"a live window's id with a high id bit", uintptr_t{0x20000000} | live.Id()},
      {"all bits", UINTPTR_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(HandleOf(c.value)), "exists=0 sized=0 -") << c.name;
  // The live window is queried last to show that the refusals above came from the handles and not
  // from a broken connection.
  EXPECT_EQ(Query(live.Handle()), "exists=1 sized=1 30x20");
}

// The dead window is destroyed before any thread starts, so each of the 8 threads, in all 200
// rounds, must see the live window at 160x90 and neither the dead one nor the never-given id;
// failures are counted in one atomic and checked once on the main thread.
TEST_F(X11WindowsTest, QueriesFromManyThreadsAtOnceAgree) {
  X11TestWindow live(160, 90);
  X11TestWindow dead(40, 30);
  ASSERT_TRUE(live.Ok()) << live.Error();
  ASSERT_TRUE(dead.Ok()) << dead.Error();
  dead.Destroy();

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // A spin barrier: each thread waits until all eight have started, so their queries overlap
      // instead of running one after another.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int n = 0; n < kRounds; ++n) {
        WindowSize size;
        if (!x11_.Exists(live.Handle()) || !x11_.ClientSize(live.Handle(), size) || size.width != 160 ||
            size.height != 90 || x11_.Exists(dead.Handle()) || x11_.ClientSize(dead.Handle(), size) ||
            x11_.Exists(HandleOf(kNeverAWindow)))
          wrong.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// What the death-test children below report: exit code 0 when all held,
// else 1 with the reasons on stderr.
[[noreturn]] void ExitWith(const std::vector<std::string>& faults) {
  for (const auto& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
  std::fflush(stderr);
  // std::_Exit ends the child at once, skipping atexit handlers and static destructors, which is
  // why stderr is flushed first; the exit code is the only verdict the parent sees.
  std::_Exit(faults.empty() ? 0 : 1);
}

// In a fresh process (a child that re-runs this test alone), so this is the
// library connection's very first use: from several threads at once.
void FirstUseFromManyThreads() {
  // The barrier makes all eight threads reach their first query together, so the lazy opening of
  // the connection is raced; each thread then records the connection it sees.
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<xcb_connection_t*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // The id is one no client is ever given, so the answer does not matter; the call is there
      // only to force the connection open.
      X11WindowSystem().Exists(HandleOf(kNeverAWindow));
      seen[t] = X11Connection(nullptr);
    });
  for (auto& t : threads) t.join();
  std::vector<std::string> faults;
  for (int t = 0; t < kThreads; ++t)
    if (!seen[t] || seen[t] != seen[0]) faults.push_back("thread " + std::to_string(t) + " got another connection");
  ExitWith(faults);
}

TEST_F(X11WindowsTest, FirstUseFromManyThreadsOpensOneConnection) {
  // The threadsafe style runs the death-test child by re-executing the test binary with only this
  // test selected, so the library's connection has not been opened before FirstUseFromManyThreads
  // runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FirstUseFromManyThreads(), testing::ExitedWithCode(0), "");
}

// Counts matching lines, not occurrences: a line that holds the text twice counts once.
int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// Without a server every query answers no and the failure is logged once,
// however often it is asked; once the server is back, the connection opens.
void NoServerThenServer() {
  std::vector<std::string> faults;
  const std::string display = DisplayText();
  // Logging and capture start before DISPLAY is removed, so the line from the first failed open is
  // captured.
  OVIX_EnableLog(1);
  test::DebugOutputCapture log;
  unsetenv("DISPLAY");
  // Fifty rounds of all three queries without a server; any yes ends the loop with a fault, and
  // the log must then hold the failure line exactly once, however many opens were tried.
  for (int n = 0; n < 50; ++n) {
    WindowSize size;
    if (X11WindowSystem().Exists(HandleOf(0x00400001)) || X11WindowSystem().ClientSize(HandleOf(0x00400001), size) ||
        X11Connection(nullptr) != nullptr) {
      faults.push_back("a query without a server answered yes");
      break;
    }
  }
  const int failedLines = CountContaining(log.Lines(), "X11 connection failed display=(unset)");
  if (failedLines != 1) faults.push_back("failure logged " + std::to_string(failedLines) + " times, not once");

  // Once DISPLAY is restored the connection may not open on the first ask, so it is polled every
  // 50 ms for up to 20 s before a fault is recorded.
  setenv("DISPLAY", display.c_str(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!X11Connection(nullptr) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!X11Connection(nullptr)) faults.push_back("no connection 20 s after DISPLAY came back");
  X11TestWindow w(20, 10);
  if (!w.Ok() || !X11WindowSystem().Exists(w.Handle())) faults.push_back("a live window is not seen after recovery");
  // Over the whole run there must be exactly one failure line, so neither the fifty rounds nor the
  // polling logged again, and exactly one line saying the connection opened on the restored
  // display.
  if (CountContaining(log.Lines(), "X11 connection failed") != 1) faults.push_back("the retries logged failures");
  if (CountContaining(log.Lines(), "X11 connection opened display=" + display) != 1)
    faults.push_back("the recovery was not logged once");
  ExitWith(faults);
}

TEST_F(X11WindowsTest, WithoutAServerQueriesAnswerNoUntilItIsBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This also runs in a fresh child, so no connection exists yet when DISPLAY is removed; the
  // child's exit code carries every fault it found.
  EXPECT_EXIT(NoServerThenServer(), testing::ExitedWithCode(0), "");
}

// The capture reads the server's pixels: the background is black, a filled
// rectangle has its colour in B, G, R order, and the PNG written from it
// decodes (by ffmpeg) to the same pixels.
TEST_F(X11WindowsTest, CaptureReadsTheWindowsPixels) {
  constexpr int kW = 64, kH = 48;
  X11TestWindow w(kW, kH, 30, 40);
  ASSERT_TRUE(w.Ok()) << w.Error();
  std::vector<uint8_t> px = w.CaptureBgra();
  ASSERT_EQ(px.size(), size_t{kW} * kH * 4) << w.Error();
  int notBlack = 0;
  // Each pixel is 4 bytes in B, G, R, A order; it counts as not black when any colour byte is
  // nonzero or alpha is not 255.
  for (size_t i = 0; i < px.size(); i += 4) notBlack += px[i] || px[i + 1] || px[i + 2] || px[i + 3] != 255;
  EXPECT_EQ(notBlack, 0);

  // The rectangle covers x 8 to 23 and y 4 to 15, filled with R=200, G=100, B=50, so inside pixels
  // must read 50, 100, 200, 255 in memory and all others 0, 0, 0, 255.
  ASSERT_TRUE(w.FillRect(8, 4, 16, 12, 200, 100, 50)) << w.Error();
  px = w.CaptureBgra();
  ASSERT_EQ(px.size(), size_t{kW} * kH * 4) << w.Error();
  int wrong = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool inside = x >= 8 && x < 24 && y >= 4 && y < 16;
      // Rows are packed kW pixels wide: pixel (x, y) starts at byte (y * 64 + x) * 4, e.g. (8, 4),
      // the rectangle's corner, starts at byte 1056.
      const uint8_t* p = &px[(size_t{static_cast<size_t>(y)} * kW + x) * 4];
      const uint8_t want[4] = {uint8_t(inside ? 50 : 0), uint8_t(inside ? 100 : 0), uint8_t(inside ? 200 : 0), 255};
      wrong += p[0] != want[0] || p[1] != want[1] || p[2] != want[2] || p[3] != want[3];
    }
  EXPECT_EQ(wrong, 0);

  test::TempDir dir("ovix_x11_capture");
  const std::string png = dir.File("capture.png");
  // The PNG is written from the captured bytes; ffprobe must report one png stream of 64x48, and
  // ffmpeg decoding it back to raw bgra must give the same bytes, byte for byte.
  ASSERT_TRUE(X11TestWindow::WritePng(png, kW, kH, px));
  EXPECT_EQ(test::RunShell("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                           "-of default=nw=1 '" + png + "'"),
            "codec_name=png\nwidth=64\nheight=48\n");
  const std::string decoded =
      test::RunShell("ffmpeg -v error -i '" + png + "' -f rawvideo -pix_fmt bgra - 2>/dev/null");
  EXPECT_TRUE(decoded == std::string(px.begin(), px.end())) << "ffmpeg decoded " << decoded.size() << " bytes";

  // After a resize the capture follows the new size: 96 * 32 * 4 = 12288 bytes.
  ASSERT_TRUE(w.Resize(96, 32)) << w.Error();
  EXPECT_EQ(w.CaptureBgra().size(), size_t{96} * 32 * 4) << w.Error();
}

}  // namespace
}  // namespace ovix::platform
