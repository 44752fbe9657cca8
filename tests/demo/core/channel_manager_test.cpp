// The channel manager against the library's built-in virtual devices: the
// test pattern camera, the test tone microphone and the null speaker.
// Panes are windowless renderers, except where a snapshot needs a drawn
// picture (a real X11 window; run under scripts/with_xvfb.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_channel_manager.h"
#include "demo_command_defaults.h"
#include "demo_messages.h"
#include "fake_host.h"
#include "media_probe.h"
#include "ovixcapture.h"
#include "utf16_text.h"
#include "x11_pane.h"

namespace ovix::demo::test {
namespace {

namespace fs = std::filesystem;
using Icon = OvixDemoMessageIcon;
using Clock = std::chrono::steady_clock;

// Generous for a loaded sanitizer run; a healthy run needs a fraction.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Returns the index of the first device whose reported name equals `name` exactly, or -1 if none
// matches; indexes whose info call fails are skipped rather than ending the search.
int FindDevice(int count, int (*info)(int, OvixDeviceInfo*), const char* name) {
  for (int i = 0; i < count; ++i) {
    OvixDeviceInfo d{};
    if (info(i, &d) == OVIX_OK && std::strcmp(d.name, name) == 0) return i;
  }
  return -1;
}

// Counts the entries under /proc/self/task, one per thread of this process, so the result is
// Linux-specific; the shutdown check compares it with the count taken in SetUp.
int TaskCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A destroyed handle is refused (-2) by every function; a live one is not.
bool PortGone(OvixPortHandle port) { return OVIX_SetVideoFrameCallback(port, nullptr, nullptr) == OVIX_ERR_INVALID_ARG; }

// Counts the frames a port hands to its callback and keeps the size and a
// copy of the first plane of the last one.
class FrameWatch {
 public:
  // Registers this object as the callback's user pointer, so it must stay alive as long as the
  // port can still deliver frames; this is why watches are kept in `watches_` and cleared only
  // after the manager is gone.
  explicit FrameWatch(OvixPortHandle port) { OVIX_SetVideoFrameCallback(port, &FrameWatch::OnFrame, this); }

  // Waits until `more` frames arrived after this call.
  bool WaitForMore(int64_t more) {
    // Same mutex as OnFrame, so the target is computed from a count that no callback can change in
    // between; frames arriving before this call do not count towards `more`.
    std::unique_lock lock(m_);
    const int64_t target = count_ + more;
    // Returns false if the target is not reached within kWaitLimit, rather than blocking forever.
    return cv_.wait_for(lock, kWaitLimit, [&] { return count_ >= target; });
  }
  // Both sizes are 0 until the first frame arrives.
  int Width() { std::lock_guard l(m_); return width_; }
  int Height() { std::lock_guard l(m_); return height_; }
  // Bytes [x0, x1) of rows [y0, y1) of the last frame's first plane.
  std::vector<uint8_t> Region(int y0, int y1, int x0, int x1) {
    // Rows are clipped to the last frame's height, but x0 and x1 are not checked against the
    // stride; before any frame the height is 0 and the result is empty.
    std::lock_guard l(m_);
    std::vector<uint8_t> out;
    for (int y = y0; y < y1 && y < height_; ++y)
      out.insert(out.end(), plane_.begin() + y * stride_ + x0, plane_.begin() + y * stride_ + x1);
    return out;
  }

 private:
  // Runs on whichever thread the library delivers frames on, hence the lock around every field it
  // writes.
  static void OnFrame(const OvixVideoFrame* frame, void* user) {
    auto* self = static_cast<FrameWatch*>(user);
    std::lock_guard l(self->m_);
    ++self->count_;
    self->width_ = frame->width;
    self->height_ = frame->height;
    self->stride_ = frame->stride[0];
    // A frame without a first plane still updates the count and sizes, but plane_ then keeps the
    // previous frame's bytes.
    if (frame->data[0] && frame->stride[0] > 0)
      self->plane_.assign(frame->data[0], frame->data[0] + static_cast<size_t>(frame->stride[0]) * frame->height);
    self->cv_.notify_all();
  }

  // Guards every field below; cv_ is signalled once per frame.
  std::mutex m_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  int width_ = 0, height_ = 0, stride_ = 0;
  std::vector<uint8_t> plane_;
};

// Reads the whole file as bytes; a missing file gives an empty string, so a later search in it
// simply fails.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Formats a handle with "%p" so it can be compared with handle text written into the library's
// log.
std::string PointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Members are public: the failure table's commands use them.
class ChannelManagerTest : public ::testing::Test {
 public:
  // Takes the thread baseline before the manager exists, so threads started by Init or later count
  // as extra until shutdown joins them.
  void SetUp() override {
    baselineThreads_ = TaskCount();
    // Gives each test its own folder, named by process id and test name.
    std::string name = std::string("ovix_demo_core_") + std::to_string(getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterised test names contain '/', which would otherwise create nested folders.
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / name;
    fs::create_directories(dir_);
    OvixDemoEnvironment environment;
    environment.clock = &clock_;
    // The manager asks for the current directory through this function, so snapshot folders
    // default to this test's temporary folder.
    environment.currentDirectory = [this] { return dir_.string(); };
    manager_ = std::make_unique<OvixDemoChannelManager>(host_, environment);
    // Every test depends on a working library, so a failing Init aborts the test here.
    ASSERT_EQ(manager_->Init(), OVIX_OK);
    // Looks the built-in devices up by name, so the tests do not depend on where they appear in
    // the device list.
    camera_ = FindDevice(OVIX_GetVideoDeviceCount(), OVIX_GetVideoDeviceInfo, "ovixcapture Test Pattern");
    mic_ = FindDevice(OVIX_GetAudioInputDeviceCount(), OVIX_GetAudioInputDeviceInfo, "ovixcapture Test Tone");
    ASSERT_GE(camera_, 0);
    ASSERT_GE(mic_, 0);
    // Four null handles give four windowless panes; the snapshot test calls Setup again with a
    // real window.
    manager_->Setup({nullptr, nullptr, nullptr, nullptr});
  }

  // The manager goes first so its ports stop calling back before the FrameWatch objects they point
  // to are destroyed.
  void TearDown() override {
    manager_.reset();
    watches_.clear();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A 640x480 YUY2 configuration of the test pattern camera; only the frame rate varies between
  // calls.
  OvixVideoInputConfig Config(int fps = 30) const {
    return OvixVideoInputConfig{camera_, 640, 480, fps, OVIX_FORMAT_YUY2, 0, 0, 4};
  }
  // Dereferences without a check, so it is only valid for indexes inside the current Setup.
  const OvixDemoChannel& Ch(int i) const { return *manager_->Channel(i); }
  // Watches a port for the rest of the test (outlives the manager's ports).
  FrameWatch& Watch(OvixPortHandle port) { return *watches_.emplace_back(std::make_unique<FrameWatch>(port)); }

  // Members are public so the parameter tables' lambdas can reach the host, folder and config.
  FakeHost host_;
  FixedClock clock_;
  fs::path dir_;
  std::unique_ptr<OvixDemoChannelManager> manager_;
  std::deque<std::unique_ptr<FrameWatch>> watches_;
  int camera_ = -1;
  int mic_ = -1;
  int baselineThreads_ = 0;
};

// Four panes give channels 0 to 3, each starting with the current directory as its snapshot
// folder, the bitmap format and no live video.
TEST_F(ChannelManagerTest, SetupMakesOneChannelPerPane) {
  ASSERT_EQ(manager_->ChannelCount(), 4);
  EXPECT_EQ(manager_->Current(), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Ch(i).index, i);
    EXPECT_EQ(Ch(i).snapshotFolder, dir_.string());
    EXPECT_EQ(Ch(i).snapshotFormat, kSnapshotBmp);
    EXPECT_EQ(Ch(i).dateTimeId, 10000);
    EXPECT_FALSE(Ch(i).Live());
  }
  // Indexes 4 and -1 lie outside the four channels and are ignored, so channel 2 stays current.
  manager_->SetCurrent(2);
  manager_->SetCurrent(4);
  manager_->SetCurrent(-1);
  EXPECT_EQ(manager_->Current(), 2);
  // An empty pane list removes every channel and leaves no current one.
  manager_->Setup({});
  EXPECT_EQ(manager_->ChannelCount(), 0);
  EXPECT_EQ(manager_->Current(), -1);
  EXPECT_EQ(manager_->Channel(0), nullptr);
}

// Channels 0 and 1 open the same camera; the first to open it becomes its owner and the second
// shares its input.
TEST_F(ChannelManagerTest, ReconfiguringTheOwnerClosesTheSharingChannelFirstAndReopensItAfter) {
  ASSERT_TRUE(manager_->OpenVideo(0, Config()));
  ASSERT_TRUE(manager_->OpenVideo(1, Config()));
  EXPECT_EQ(manager_->OwnerOf(camera_), 0);
  // The sharing channel's own settings, which its reopening must keep.
  ASSERT_TRUE(manager_->AddOverlay(1, DefaultTextOverlayItem()));
  ASSERT_TRUE(manager_->SetCrop(1, OvixCropRect{0, 0, 320, 240}));
  ASSERT_TRUE(manager_->StartAudio(1, mic_));
  ASSERT_TRUE(manager_->MonitorOn(1));
  // Kept to show that both old inputs are destroyed by the rebuild.
  const OvixPortHandle oldInput0 = Ch(0).videoInput, oldInput1 = Ch(1).videoInput;
  // The audio input must come through the video rebuild as the same handle.
  const OvixPortHandle audio1 = Ch(1).audioInput;

  // Logging is on only around the rebuild, so the log holds the attach line checked below.
  ASSERT_EQ(OVIX_EnableLog(1), OVIX_OK);
  host_.invalidated.clear();
  // A new frame rate for the owner forces the rebuild of both channels.
  ASSERT_TRUE(manager_->OpenVideo(0, Config(15)));
  OVIX_EnableLog(0);

  // Pane 1 closes, pane 0 closes and runs again, then pane 1 reopens.
  EXPECT_EQ(host_.invalidated, (std::vector<int>{1, 0, 0, 1, 1}));
  // Both channels run again; the owner keeps the new frame rate.
  ASSERT_TRUE(Ch(0).Live());
  ASSERT_TRUE(Ch(1).Live());
  EXPECT_EQ(Ch(0).video.fps, 15);
  EXPECT_TRUE(PortGone(oldInput0));
  EXPECT_TRUE(PortGone(oldInput1));
  EXPECT_EQ(manager_->OwnerOf(camera_), 0);
  // The reopened input attached to the owner's new input.
  const std::string log = ReadFile(fs::read_symlink("/proc/self/exe").parent_path() / "ovixcapture.log");
  EXPECT_NE(log.find("attached to existing source=" + PointerText(Ch(0).videoInput) +
                     " as shared client=" + PointerText(Ch(1).videoInput)),
            std::string::npos)
      << log;
  EXPECT_EQ(Ch(1).audioInput, audio1);
  EXPECT_TRUE(Ch(1).monitored);
  EXPECT_EQ(manager_->MonitorCount(), 1);
  // The overlay added before the rebuild keeps its id on the sharing channel.
  EXPECT_EQ(Ch(1).osdIds, (std::vector<int>{3000}));
  EXPECT_TRUE(Ch(1).cropEnabled);
  EXPECT_NE(Ch(1).cropPort, nullptr);
  // The render port shows the crop's size, not the camera's, once the crop is back in place.
  FrameWatch& shown = Watch(Ch(1).render);
  ASSERT_TRUE(shown.WaitForMore(2));
  EXPECT_EQ(shown.Width(), 320);
  EXPECT_EQ(shown.Height(), 240);
}

// A frame rate of 0 is refused, so the owner's rebuild fails after the sharing channel has been
// closed.
TEST_F(ChannelManagerTest, AFailedRebuildOfTheOwnerStillReopensTheSharingChannel) {
  ASSERT_TRUE(manager_->OpenVideo(0, Config()));
  ASSERT_TRUE(manager_->OpenVideo(1, Config()));
  OvixVideoInputConfig refused = Config();
  refused.fps = 0;
  EXPECT_FALSE(manager_->OpenVideo(0, refused));
  // Exactly one message box, for the failed owner; the sharing channel reopens without one.
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.messages[0].text, kMsgStartPreviewFailed);
  EXPECT_FALSE(Ch(0).Live());
  ASSERT_TRUE(Ch(1).Live());
  // With channel 0 down, ownership of the camera passes to channel 1, which keeps rendering.
  EXPECT_EQ(manager_->OwnerOf(camera_), 1);
  EXPECT_TRUE(Watch(Ch(1).render).WaitForMore(2));
}

// Three channels share the camera, with channel 0 as owner.
TEST_F(ChannelManagerTest, RemovingTheOwnerHandsTheDeviceOver) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager_->OpenVideo(i, Config()));
  ASSERT_EQ(manager_->OwnerOf(camera_), 0);

  // Removing the owner passes ownership to the next channel still on the camera.
  manager_->RemoveChannel(0);
  EXPECT_FALSE(Ch(0).Live());
  EXPECT_EQ(manager_->OwnerOf(camera_), 1);

  const OvixPortHandle input2 = Ch(2).videoInput;
  // Removing owner channel 1 with its dependents rebuilds channel 2 on a new input, and channel 2
  // becomes the owner.
  manager_->RemoveWithDependents(1);
  EXPECT_FALSE(Ch(1).Live());
  ASSERT_TRUE(Ch(2).Live());
  EXPECT_NE(Ch(2).videoInput, input2);  // rebuilt
  EXPECT_EQ(manager_->OwnerOf(camera_), 2);
  EXPECT_TRUE(Watch(Ch(2).render).WaitForMore(2));
}

// Opening a channel again with the config it already runs only repaints its pane; every port stays
// and no message appears.
TEST_F(ChannelManagerTest, ReselectingTheRunningConfigOnlyRepaints) {
  ASSERT_TRUE(manager_->OpenVideo(0, Config()));
  // A copy, so the port handles can be compared after the second open.
  const OvixDemoChannel before = Ch(0);
  host_.invalidated.clear();
  ASSERT_TRUE(manager_->OpenVideo(0, Config()));
  EXPECT_EQ(host_.invalidated, (std::vector<int>{0}));
  EXPECT_EQ(Ch(0).videoInput, before.videoInput);
  EXPECT_EQ(Ch(0).render, before.render);
  EXPECT_EQ(Ch(0).osd, before.osd);
  EXPECT_TRUE(host_.messages.empty());
}

// Channel 0 gets a text overlay, the date/time and a crop, which must all return after a change of
// frame rate rebuilds its graph.
TEST_F(ChannelManagerTest, OverlaysAndCropSurviveARebuild) {
  ASSERT_TRUE(manager_->OpenVideo(0, Config()));
  ASSERT_TRUE(manager_->AddOverlay(0, DefaultTextOverlayItem()));
  ASSERT_TRUE(manager_->AddDateTime(0));
  ASSERT_TRUE(manager_->SetCrop(0, OvixCropRect{16, 8, 320, 240}));

  // Checks the manager's records and the live ports; SCOPED_TRACE labels any failure with the
  // stage.
  const auto expectOverlaysAndCrop = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(Ch(0).osdIds, (std::vector<int>{3000, 9000}));
    ASSERT_EQ(Ch(0).osdItems.size(), 2u);
    EXPECT_TRUE(Ch(0).dateTimeShown);
    EXPECT_TRUE(Ch(0).cropEnabled);
    // The overlay port of the new graph holds both items again.
    const OvixWChar text[] = {u'x', 0};
    // Updating an id succeeds only while the overlay port holds that item; after removal the same
    // call returns OVIX_ERR_INVALID_ARG.
    EXPECT_EQ(OVIX_UpdateVideoOsdText(Ch(0).osd, 3000, text), OVIX_OK);
    EXPECT_EQ(OVIX_UpdateVideoOsdText(Ch(0).osd, 9000, text), OVIX_OK);
    // The crop port's own frames show the 320x240 rectangle, independent of the 16,8 offset.
    FrameWatch& cropped = Watch(Ch(0).cropPort);
    ASSERT_TRUE(cropped.WaitForMore(1));
    EXPECT_EQ(cropped.Width(), 320);
    EXPECT_EQ(cropped.Height(), 240);
  };
  expectOverlaysAndCrop("after the crop");
  const OvixPortHandle osd = Ch(0).osd;
  ASSERT_TRUE(manager_->OpenVideo(0, Config(15)));
  // The rebuild makes a new overlay port, so the second run of the lambda checks the items were
  // added to the new port.
  EXPECT_NE(Ch(0).osd, osd);
  expectOverlaysAndCrop("after a new configuration");

  // Removing the crop drops its port but keeps the overlays, and the render goes back to the full
  // 640x480 picture.
  ASSERT_TRUE(manager_->RemoveCrop(0));
  EXPECT_FALSE(Ch(0).cropEnabled);
  EXPECT_EQ(Ch(0).cropPort, nullptr);
  EXPECT_EQ(Ch(0).osdIds, (std::vector<int>{3000, 9000}));
  FrameWatch& shown = Watch(Ch(0).render);
  ASSERT_TRUE(shown.WaitForMore(1));
  EXPECT_EQ(shown.Width(), 640);
  EXPECT_EQ(shown.Height(), 480);
  // The crop dialog starts from the rectangle kept.
  EXPECT_EQ(InitialCropRect(Ch(0)).w, 320);
  EXPECT_EQ(InitialCropRect(Ch(1)).w, 640);
}

// A second AddDateTime still succeeds but adds no second item.
TEST_F(ChannelManagerTest, DateTimeOverlayIsAddedOnceAndAgainAfterItsRemoval) {
  ASSERT_TRUE(manager_->OpenVideo(1, Config()));
  ASSERT_TRUE(manager_->AddDateTime(1));
  ASSERT_TRUE(manager_->AddDateTime(1));
  EXPECT_TRUE(Ch(1).dateTimeShown);
  EXPECT_EQ(Ch(1).dateTimeId, 9001);
  EXPECT_EQ(Ch(1).osdIds, (std::vector<int>{9001}));
  ASSERT_EQ(Ch(1).osdItems.size(), 1u);
  // The item's text is the fixed clock's default time.
  const OvixOsdItem& item = Ch(1).osdItems[0];
  EXPECT_EQ(FromUtf16(item.text, OVIX_OSD_TEXT_SIZE), "2026-03-04 05:06:07");
  EXPECT_EQ(FromUtf16(item.fontName, OVIX_OSD_FONT_NAME_SIZE), "Microsoft YaHei");
  EXPECT_EQ(item.kind, OVIX_OSD_TEXT);
  EXPECT_EQ(item.width, 520);
  EXPECT_EQ(item.height, 60);
  EXPECT_EQ(item.size, 28);
  EXPECT_FLOAT_EQ(item.opacity, 0.9f);

  // Removing the last overlay takes the date/time item off the port as well and clears the flag.
  manager_->RemoveLastOverlay(1);
  EXPECT_FALSE(Ch(1).dateTimeShown);
  EXPECT_TRUE(Ch(1).osdIds.empty());
  EXPECT_TRUE(Ch(1).osdItems.empty());
  const OvixWChar text[] = {u'x', 0};
  EXPECT_EQ(OVIX_UpdateVideoOsdText(Ch(1).osd, 9001, text), OVIX_ERR_INVALID_ARG);  // gone from the port

  // After its removal the date/time can be added again under the same id.
  ASSERT_TRUE(manager_->AddDateTime(1));
  EXPECT_TRUE(Ch(1).dateTimeShown);
  EXPECT_EQ(Ch(1).osdIds, (std::vector<int>{9001}));
  // ClearOverlays also clears the date/time flag.
  manager_->ClearOverlays(1);
  EXPECT_FALSE(Ch(1).dateTimeShown);
  EXPECT_TRUE(Ch(1).osdIds.empty());
}

// Overlays over the colour bars (cropped away from the moving parts of the
// test pattern), so their pixels change only when their text does.
TEST_F(ChannelManagerTest, DateTimeRefreshChangesOnlyChannelsThatShowIt) {
  // The rows 160 to 350 of the test pattern, the part cropped to.
  const OvixCropRect bars{0, 160, 640, 190};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(manager_->OpenVideo(i, Config()));
    ASSERT_TRUE(manager_->SetCrop(i, bars));
  }
  ASSERT_TRUE(manager_->AddDateTime(0));
  // Channel 1 shows no date/time, yet holds an item under the id its
  // date/time item would have.
  OvixOsdItem other = DefaultTextOverlayItem();
  // Taking this id shows that a refresh follows the dateTimeShown flag rather than whether an item
  // with that id exists.
  other.id = Ch(1).dateTimeId;
  other.width = 520;
  other.height = 60;
  other.backColor = 0xFF000000u;
  ASSERT_TRUE(manager_->AddOverlay(1, other));
  FrameWatch& shown0 = Watch(Ch(0).render);
  FrameWatch& shown1 = Watch(Ch(1).render);

  // Waits for two new frames from each pane so the regions come from pictures drawn after the last
  // refresh.
  const auto boxes = [&] {
    EXPECT_TRUE(shown0.WaitForMore(2));
    EXPECT_TRUE(shown1.WaitForMore(2));
    // Rows 20..80, pixels 20..540 of the YUY2 picture.
    return std::pair{shown0.Region(20, 80, 40, 1080), shown1.Region(20, 80, 40, 1080)};
  };
  // Two different times give two different texts, so only a redrawn date/time can change the
  // region.
  clock_.now = OvixDemoLocalTime{2026, 1, 1, 0, 0, 0};
  manager_->RefreshDateTime();
  const auto first = boxes();
  clock_.now = OvixDemoLocalTime{2027, 12, 31, 23, 59, 58};
  manager_->RefreshDateTime();
  const auto second = boxes();
  // Guards the comparisons below: two empty regions would compare equal without showing anything.
  ASSERT_FALSE(first.first.empty());
  ASSERT_FALSE(first.second.empty());
  EXPECT_NE(first.first, second.first);    // the date/time moved on
  EXPECT_EQ(first.second, second.second);  // the other overlay stayed
}

// Both channels capture the test tone; monitoring creates one shared mux and one shared render.
TEST_F(ChannelManagerTest, MonitorRenderGoesWithTheLastMonitoredChannel) {
  ASSERT_TRUE(manager_->StartAudio(0, mic_));
  ASSERT_TRUE(manager_->StartAudio(1, mic_));
  ASSERT_TRUE(manager_->MonitorOn(0));
  // Made by the first MonitorOn and reused by later ones.
  const OvixPortHandle mux = manager_->MonitorMux(), render = manager_->MonitorRender();
  ASSERT_NE(mux, nullptr);
  ASSERT_NE(render, nullptr);
  ASSERT_TRUE(manager_->MonitorOn(1));
  // Turning an already monitored channel on again still succeeds and adds nothing, so the count
  // stays 2.
  ASSERT_TRUE(manager_->MonitorOn(0));  // already monitored
  EXPECT_EQ(manager_->MonitorCount(), 2);
  EXPECT_EQ(manager_->MonitorMux(), mux);
  EXPECT_EQ(manager_->MonitorRender(), render);

  // A second MonitorOff on the same channel does nothing; the render stays while channel 1 is
  // still monitored.
  manager_->MonitorOff(0);
  manager_->MonitorOff(0);
  EXPECT_EQ(manager_->MonitorCount(), 1);
  EXPECT_FALSE(PortGone(render));

  // Removing the last monitored channel destroys the mux and render and closes its audio input.
  manager_->RemoveChannel(1);
  EXPECT_EQ(manager_->MonitorCount(), 0);
  EXPECT_EQ(manager_->MonitorMux(), nullptr);
  EXPECT_EQ(manager_->MonitorRender(), nullptr);
  EXPECT_TRUE(PortGone(mux));
  EXPECT_TRUE(PortGone(render));
  EXPECT_EQ(Ch(1).audioInput, nullptr);

  // A new audio input on a monitored channel takes the monitor down with the old one.
  ASSERT_TRUE(manager_->MonitorOn(0));
  const OvixPortHandle render2 = manager_->MonitorRender();
  // Replacing the audio input of the only monitored channel unmonitors it, and the monitor render
  // goes with it.
  ASSERT_TRUE(manager_->StartAudio(0, mic_));
  EXPECT_FALSE(Ch(0).monitored);
  EXPECT_EQ(manager_->MonitorRender(), nullptr);
  EXPECT_TRUE(PortGone(render2));
}

// One failure scenario: `command` returns true when the command reported success or left state
// behind that it should not, and the expected message box is described by text and icon.
struct FailureCase {
  const char* name;
  std::function<bool(ChannelManagerTest&, OvixDemoChannelManager&)> command;
  const char* message;
  Icon icon;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ChannelManagerFailureTest : public ChannelManagerTest, public ::testing::WithParamInterface<FailureCase> {};

// Each case must fail, show exactly one message with the library's caption and its own icon, and
// leave channel 0 not recording.
TEST_P(ChannelManagerFailureTest, ShowsItsMessage) {
  const FailureCase& c = GetParam();
  EXPECT_FALSE(c.command(*this, *manager_));
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.messages[0].text, c.message);
  EXPECT_EQ(host_.messages[0].caption, "ovixcapture");
  EXPECT_EQ(host_.messages[0].icon, c.icon);
  EXPECT_FALSE(Ch(0).recording);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ChannelManagerFailureTest,
    ::testing::Values(
        FailureCase{"PortsCannotBeCreated",
                    [](ChannelManagerTest& t, OvixDemoChannelManager& m) {
                      // The library is reinitialised before the checks, and the render and overlay
                      // ports of channel 0 must still be null.
                      OVIX_Shutdown();  // creating functions return null now
                      const bool opened = m.OpenVideo(0, t.Config());
                      OVIX_Init();
                      return opened || m.Channel(0)->render || m.Channel(0)->osd;
                    },
                    kMsgCreateVideoPortsFailed, Icon::Error},
        FailureCase{"DeviceDoesNotExist",
                    [](ChannelManagerTest& t, OvixDemoChannelManager& m) {
                      OvixVideoInputConfig c = t.Config();
                      // An index past the last device, with a margin of 3.
                      c.deviceIndex = OVIX_GetVideoDeviceCount() + 3;
                      return m.OpenVideo(0, c) || m.Channel(0)->Live();
                    },
                    kMsgStartPreviewFailed, Icon::Error},
        // The input refuses the configuration: it must not preview device 0 instead.
        FailureCase{"ConfigurationRefused",
                    [](ChannelManagerTest& t, OvixDemoChannelManager& m) {
                      OvixVideoInputConfig c = t.Config();
                      c.fps = 0;
                      return m.OpenVideo(0, c) || m.Channel(0)->Live();
                    },
                    kMsgStartPreviewFailed, Icon::Error},
        // The input refuses the endpoint: it must not capture endpoint 0 instead.
        FailureCase{"AudioEndpointRefused",
                    [](ChannelManagerTest&, OvixDemoChannelManager& m) {
                      // Endpoint -1 must be refused and leave no audio input on the channel.
                      return m.StartAudio(0, -1) || m.Channel(0)->audioInput;
                    },
                    kMsgStartAudioFailed, Icon::Error},
        FailureCase{"OverlayWithoutVideo",
                    [](ChannelManagerTest&, OvixDemoChannelManager& m) {
                      // Channel 0 has no video yet, so the overlay is refused with an information
                      // box.
                      return m.AddOverlay(0, DefaultTextOverlayItem());
                    },
                    kMsgVideoBeforeOsd, Icon::Information},
        FailureCase{"MonitorWithoutAudio",
                    [](ChannelManagerTest&, OvixDemoChannelManager& m) {
                      return m.MonitorOn(0) || m.MonitorMux();
                    },
                    kMsgSelectAudioFirst, Icon::Information},
        FailureCase{"RecordingWithoutVideo",
                    [](ChannelManagerTest&, OvixDemoChannelManager& m) { return m.StartRecording(0); },
                    kMsgVideoBeforeRecording, Icon::Information},
        // A windowless renderer keeps no drawn picture.
        FailureCase{"SnapshotWithNothingDrawn",
                    [](ChannelManagerTest& t, OvixDemoChannelManager& m) {
                      // A failed open also counts as a failure, since the expected message belongs
                      // to the snapshot.
                      return !m.OpenVideo(0, t.Config()) || m.Snapshot(0);
                    },
                    kMsgSnapshotFailed, Icon::Error},
        // A path the recorder's record cannot hold would be cut to another file.
        FailureCase{"RecordingPathTooLong",
                    [](ChannelManagerTest& t, OvixDemoChannelManager& m) {
                      // This answer is taken by StartRecording's save dialog; the 300-character
                      // name makes the path too long.
                      t.host_.answers.push_back(t.dir_.string() + "/" + std::string(300, 'r') + ".mp4");
                      return !m.OpenVideo(0, t.Config()) || m.StartRecording(0) || m.Channel(0)->recorder;
                    },
                    kMsgStartRecorderFailed, Icon::Error}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// One recording scenario, run with a different picture size and callback setting.
struct RecordingCase {
  const char* name;
  bool cropAndAudio;  // record a 320x240 crop with the test tone, else the plain 640x480 picture
  bool callbacks;     // both encoded-data callbacks on
};

void PrintTo(const RecordingCase& c, std::ostream* os) { *os << c.name; }

class ChannelManagerRecordingTest : public ChannelManagerTest, public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(ChannelManagerRecordingTest, RecordsThePictureAtItsSize) {
  const RecordingCase& c = GetParam();
  ASSERT_TRUE(manager_->OpenVideo(0, Config()));
  if (c.cropAndAudio) {
    ASSERT_TRUE(manager_->StartAudio(0, mic_));
    ASSERT_TRUE(manager_->SetCrop(0, OvixCropRect{16, 16, 320, 240}));
  }
  // Both callbacks follow one flag, so the debug lines checked below come from the recorder
  // callbacks only.
  manager_->SetVideoCallbackOn(c.callbacks);
  manager_->SetAudioCallbackOn(c.callbacks);
  // Non-ASCII on purpose: the path crosses the interface as UTF-16.
  const std::string path = (dir_ / "take 1 \u00fc\u20ac.mp4").string();
  // Answers the save dialog that StartRecording opens.
  host_.answers.push_back(path);
  ASSERT_TRUE(manager_->StartRecording(0));
  // One dialog request, proposing an MP4 file with one filter.
  ASSERT_EQ(host_.requests.size(), 1u);
  EXPECT_EQ(host_.requests[0].initialName, "record.mp4");
  ASSERT_EQ(host_.requests[0].filters.size(), 1u);
  EXPECT_EQ(host_.requests[0].filters[0].description, "MP4 Files (*.mp4)");
  EXPECT_EQ(host_.requests[0].defaultExtension, "mp4");
  EXPECT_TRUE(Ch(0).recording);
  EXPECT_EQ(Ch(0).recordPath, path);
  // Starting again while recording succeeds without a second dialog.
  ASSERT_TRUE(manager_->StartRecording(0));  // already recording: no second dialog
  EXPECT_EQ(host_.requests.size(), 1u);

  // Polls the recorder until 45 frames are encoded or the wait limit passes, waiting for one
  // rendered frame between polls.
  const auto deadline = Clock::now() + kWaitLimit;
  OvixRecorderStats stats{};
  // The comma operator fetches the stats first and then tests the count, so each check uses fresh
  // numbers.
  while (Clock::now() < deadline && (OVIX_GetRecorderStats(Ch(0).recorder, &stats), stats.encodedFrames < 45))
    Watch(Ch(0).render).WaitForMore(1);
  ASSERT_GE(stats.encodedFrames, 45);
  if (c.callbacks) {
    // Waits for the first video callback line, and for the audio one only when audio is recorded.
    EXPECT_TRUE(host_.WaitForDebugLine("Recorder video callback slot=0 frame=1 size="));
    if (c.cropAndAudio) {
      EXPECT_TRUE(host_.WaitForDebugLine("Recorder audio callback slot=0 size="));
    }
  }
  // Stopping closes the recorder port, so the file is complete before it is probed.
  manager_->StopRecording(0);
  EXPECT_FALSE(Ch(0).recording);
  EXPECT_EQ(Ch(0).recorder, nullptr);

  const std::string streams = ProbeStreams(path);
  // A crop records at its own 320x240 size; without one the file holds the full 640x480 picture.
  const char* size = c.cropAndAudio ? "width=320|height=240" : "width=640|height=480";
  EXPECT_NE(streams.find("codec_name=h264|codec_type=video|" + std::string(size)), std::string::npos) << streams;
  // An audio stream must exist exactly when the test tone was recorded.
  EXPECT_EQ(streams.find("codec_type=audio") != std::string::npos, c.cropAndAudio) << streams;
  EXPECT_TRUE(DecodesCleanly(path));

  const std::vector<std::string> lines = host_.DebugLines();
  if (!c.callbacks) {
    // With callbacks off the host receives no debug line at all.
    EXPECT_TRUE(lines.empty());
  }
  for (const std::string& line : lines) {
    long long frame = 0;
    int bytes = 0, key = 0, slot = -1;
    // Lines that do not match the video format must be audio callback lines for slot 0.
    if (std::sscanf(line.c_str(), "Recorder video callback slot=%d frame=%lld size=%d key=%d", &slot, &frame, &bytes,
                    &key) == 4) {
      EXPECT_TRUE(key == 1 || frame % 60 == 0) << line;
      EXPECT_EQ(slot, 0);
    } else {
      EXPECT_EQ(line.rfind("Recorder audio callback slot=0 size=", 0), 0u) << line;
    }
    // Each debug line must end in a newline.
    EXPECT_EQ(line.back(), '\n');
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, ChannelManagerRecordingTest,
                         ::testing::Values(RecordingCase{"CroppedWithAudioAndCallbacks", true, true},
                                           RecordingCase{"PlainWithoutCallbacks", false, false}),
                         [](const ::testing::TestParamInfo<RecordingCase>& info) {
                           return std::string(info.param.name);
                         });

// Expected result of one snapshot: the file name chosen in the dialog, if any, and the name and
// codec the file must end up with.
struct SnapshotCase {
  const char* name;
  const char* chosen;   // file chosen in the settings dialog; null: no settings
  const char* written;  // expected file name
  const char* codec;    // what ffprobe reads in it
};

void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

// Snapshots need a drawn picture, so these cases use a real X11 window.
class ChannelManagerSnapshotTest : public ChannelManagerTest, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(ChannelManagerSnapshotTest, SavesUnderTheChannelAndLocalTime) {
  const SnapshotCase& c = GetParam();
  // Needs an X display; the failure message carries the pane's error.
  X11Pane pane(640, 480);
  ASSERT_TRUE(pane.Ok()) << pane.Error();
  // A new Setup with two panes, only pane 1 in a real window; channel 1 is the one photographed.
  manager_->Setup({nullptr, pane.Handle()});
  fs::path folder = dir_;
  if (c.chosen) {
    folder = dir_ / "shots";
    fs::create_directories(folder);
    // Answers the settings dialog; only the folder and extension of the chosen file are used.
    host_.answers.push_back((folder / c.chosen).string());
    ASSERT_TRUE(manager_->SnapshotSettings(1));
    ASSERT_EQ(host_.requests.size(), 1u);
    EXPECT_EQ(host_.requests[0].initialName, "snapshot.bmp");
    ASSERT_EQ(host_.requests[0].filters.size(), 2u);
    EXPECT_EQ(host_.requests[0].filters[0].description, "Bitmap (*.bmp)");
    EXPECT_EQ(host_.requests[0].filters[1].description, "JPEG (*.jpg)");
    EXPECT_EQ(host_.requests[0].defaultExtension, "bmp");
    // The snapshot folder becomes the chosen file's folder.
    EXPECT_EQ(Ch(1).snapshotFolder, folder.string());
  }
  ASSERT_TRUE(manager_->OpenVideo(1, Config()));
  ASSERT_TRUE(Watch(Ch(1).render).WaitForMore(2));
  // The file name takes this time, as ch1_ followed by date and time digits.
  clock_.now = OvixDemoLocalTime{2026, 11, 2, 9, 8, 7};
  EXPECT_TRUE(manager_->Snapshot(1));
  // No message box, so the snapshot saved without error.
  EXPECT_TRUE(host_.messages.empty());
  const fs::path file = folder / c.written;
  EXPECT_TRUE(fs::exists(file)) << file;
  const std::string streams = ProbeStreams(file.string());
  EXPECT_NE(streams.find("codec_name=" + std::string(c.codec) + "|codec_type=video|width=640|height=480"),
            std::string::npos)
      << streams;
  manager_->CloseAll();  // before the window goes
}

// A chosen extension is read without regard to case, and .jpeg is saved as .jpg; without a choice,
// a bitmap goes to the current directory.
INSTANTIATE_TEST_SUITE_P(
    Files, ChannelManagerSnapshotTest,
    ::testing::Values(SnapshotCase{"DefaultBitmapInCurrentDirectory", nullptr, "ch1_20261102_090807.bmp", "bmp"},
                      SnapshotCase{"JpegChosenInUpperCase", "pic.JPG", "ch1_20261102_090807.jpg", "mjpeg"},
                      SnapshotCase{"JpegLongExtension", "pic.jpeg", "ch1_20261102_090807.jpg", "mjpeg"},
                      SnapshotCase{"BitmapChosen", "pic.bmp", "ch1_20261102_090807.bmp", "bmp"}),
    [](const ::testing::TestParamInfo<SnapshotCase>& info) { return std::string(info.param.name); });

// Builds up every kind of port: video with crop and date/time, two audio inputs, the monitor and a
// recorder.
TEST_F(ChannelManagerTest, ShutdownLeavesNoPortAndNoThread) {
  ASSERT_TRUE(manager_->OpenVideo(0, Config()));
  ASSERT_TRUE(manager_->OpenVideo(1, Config()));
  ASSERT_TRUE(manager_->SetCrop(1, OvixCropRect{0, 0, 320, 240}));
  ASSERT_TRUE(manager_->AddDateTime(1));
  ASSERT_TRUE(manager_->StartAudio(0, mic_));
  ASSERT_TRUE(manager_->StartAudio(2, mic_));
  ASSERT_TRUE(manager_->MonitorOn(0));
  ASSERT_TRUE(manager_->MonitorOn(2));
  host_.answers.push_back((dir_ / "r.mp4").string());
  ASSERT_TRUE(manager_->StartRecording(0));
  ASSERT_TRUE(Watch(Ch(1).render).WaitForMore(2));

  // For 12 ports: the monitor mux and render, channel 0's video input, render, overlay, audio
  // input and recorder, channel 1's video input, render, crop and overlay, and channel 2's audio
  // input.
  std::vector<OvixPortHandle> ports = {manager_->MonitorMux(), manager_->MonitorRender()};
  for (int i = 0; i < manager_->ChannelCount(); ++i)
    for (OvixPortHandle p : {Ch(i).videoInput, Ch(i).render, Ch(i).cropPort, Ch(i).osd, Ch(i).audioInput,
                             Ch(i).recorder})
      if (p) ports.push_back(p);
  ASSERT_EQ(ports.size(), 12u);

  // Shutdown alone must destroy every port and end the manager's initialised state.
  manager_->Shutdown();
  EXPECT_FALSE(manager_->Initialised());
  EXPECT_EQ(manager_->ChannelCount(), 0);
  for (OvixPortHandle p : ports) EXPECT_TRUE(PortGone(p)) << p;
  // Every thread the library started has been joined.
  const auto deadline = Clock::now() + kWaitLimit;
  // Polls because threads may not have left /proc/self/task the moment shutdown returns.
  while (TaskCount() != baselineThreads_ && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(TaskCount(), baselineThreads_);
  // The recording still running at shutdown is closed properly, so the file exists and decodes.
  EXPECT_TRUE(fs::exists(dir_ / "r.mp4"));
  EXPECT_TRUE(DecodesCleanly((dir_ / "r.mp4").string()));
}

}  // namespace
}  // namespace ovix::demo::test
