// The library's V4L2 capture on the kernel's vivid test camera, through the
// C interface only. Needs vivid loaded (the test guest, scripts/vm/run.sh)
// and v4l2-ctl and ffprobe as independent readers of the device and of the
// recorded file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ovixcapture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

using ovix::test::RunShell;

// Guards against a hang only; nothing is measured against it.
constexpr auto kPatience = std::chrono::seconds(90);
// vivid's highest rates at these sizes (12.5 at 1280x720, asked as 12).
constexpr int kVgaFps = 25;
constexpr int kHdFps = 12;

// The capture node of a library device id ("v4l2:<bus>:/dev/videoN").
std::string NodeOf(const std::string& id) {
  const size_t at = id.rfind(":/dev/");
  return id.rfind("v4l2:", 0) == 0 && at != std::string::npos ? id.substr(at + 1) : std::string();
}

// One "Key : value" field of `v4l2-ctl --info`.
std::string InfoField(const std::string& info, const std::string& key) {
  std::smatch m;
  const std::regex re("\\n\\s*" + key + "\\s*: ([^\\n]*)");
  return std::regex_search(info, m, re) ? m[1].str() : std::string();
}

struct Vivid {
  int index = -1;
  std::string node;
  std::string card;
};

// The vivid capture device as the library lists it, recognised by what
// v4l2-ctl says its node is.
Vivid FindVivid() {
  Vivid v;
  for (int i = 0; i < OVIX_GetVideoDeviceCount(); ++i) {
    OvixDeviceInfo d{};
    if (OVIX_GetVideoDeviceInfo(i, &d) != OVIX_OK) continue;
    const std::string node = NodeOf(d.id);
    if (node.empty()) continue;
    const std::string info = "\n" + RunShell("v4l2-ctl -d " + node + " --info 2>/dev/null");
    if (InfoField(info, "Driver name") != "vivid") continue;
    v.index = i;
    v.node = node;
    v.card = InfoField(info, "Card type");
    return v;
  }
  return v;
}

int DeviceNamed(const std::string& name) {
  for (int i = 0; i < OVIX_GetVideoDeviceCount(); ++i) {
    OvixDeviceInfo d{};
    if (OVIX_GetVideoDeviceInfo(i, &d) == OVIX_OK && name == d.name) return i;
  }
  return -1;
}

using SizeKey = std::tuple<int, int, int>;  // format, width, height

int FormatOfFourcc(const std::string& fourcc) {
  static const std::map<std::string, int> kMapped = {
      {"YUYV", OVIX_FORMAT_YUY2}, {"NV12", OVIX_FORMAT_NV12}, {"BGR3", OVIX_FORMAT_RGB24},
      {"BGR4", OVIX_FORMAT_RGB32}, {"XR24", OVIX_FORMAT_RGB32}, {"AR24", OVIX_FORMAT_RGB32}};
  const auto it = kMapped.find(fourcc);
  return it == kMapped.end() ? OVIX_FORMAT_UNKNOWN : it->second;
}

// What `v4l2-ctl --list-formats-ext` reports for the formats the library
// maps: the discrete sizes, and the ranges of stepwise or continuous ones.
struct DriverSizes {
  std::set<SizeKey> discrete;
  struct Range {
    int format, minW, maxW, stepW, minH, maxH, stepH;
  };
  std::vector<Range> ranges;
  int formats = 0;
};

DriverSizes ParseFormats(const std::string& text) {
  DriverSizes out;
  const std::regex fmtRe(R"(^\s*\[\d+\]: '(.{4})')");
  const std::regex discreteRe(R"(^\s*Size: Discrete (\d+)x(\d+))");
  const std::regex stepRe(R"(^\s*Size: (Stepwise|Continuous) (\d+)x(\d+) - (\d+)x(\d+)(?: with step (\d+)/(\d+))?)");
  std::istringstream lines(text);
  std::string line;
  int format = OVIX_FORMAT_UNKNOWN;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, fmtRe)) {
      format = FormatOfFourcc(m[1].str());
      if (format != OVIX_FORMAT_UNKNOWN) ++out.formats;
    } else if (format == OVIX_FORMAT_UNKNOWN) {
      continue;
    } else if (std::regex_search(line, m, discreteRe)) {
      out.discrete.insert({format, std::stoi(m[1]), std::stoi(m[2])});
    } else if (std::regex_search(line, m, stepRe)) {
      const bool stepped = m[6].matched;
      out.ranges.push_back({format, std::stoi(m[2]), std::stoi(m[4]), stepped ? std::stoi(m[6]) : 1, std::stoi(m[3]),
                            std::stoi(m[5]), stepped ? std::stoi(m[7]) : 1});
    }
  }
  return out;
}

bool OnRange(const DriverSizes::Range& r, int w, int h) {
  return w >= r.minW && w <= r.maxW && h >= r.minH && h <= r.maxH && (w - r.minW) % std::max(r.stepW, 1) == 0 &&
         (h - r.minH) % std::max(r.stepH, 1) == 0;
}

// Bytes per pixel of the first plane.
int BytesPerPixel(int format) {
  switch (format) {
    case OVIX_FORMAT_YUY2: return 2;
    case OVIX_FORMAT_NV12: return 1;
    case OVIX_FORMAT_RGB24: return 3;
    case OVIX_FORMAT_RGB32: return 4;
    default: return 0;
  }
}

// What a port's callback received. Every frame is read whole, so a frame
// pointing at memory it does not own shows up under the sanitizers.
struct Frames {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  int width = 0, height = 0, format = 0;  // of the latest frame
  int atLatestSize = 0;                   // frames in a row of the latest size and format
  int badLayout = 0;
  int timeNotRising = 0;
  int64_t firstTime = INT64_MIN, lastTime = INT64_MIN;
  std::string firstFault;
  // Set once Stop or DestroyPort returned; a frame after that is a fault.
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  std::atomic<int> inside{0};
  uint64_t checksum = 0;

  static void OnVideo(const OvixVideoFrame* f, void* user) {
    auto* self = static_cast<Frames*>(user);
    self->inside.fetch_add(1);
    if (self->closed.load()) self->late.fetch_add(1);
    const int bpp = BytesPerPixel(f->format);
    bool layoutOk = bpp > 0 && f->width > 0 && f->height > 0 && f->data[0] && f->stride[0] == f->width * bpp;
    if (layoutOk && f->format == OVIX_FORMAT_NV12)
      layoutOk = f->data[1] == nullptr ? f->stride[1] == 0 : f->stride[1] == f->width;
    uint64_t sum = 0;
    if (layoutOk) {
      const size_t bytes = static_cast<size_t>(f->stride[0]) * f->height;
      for (size_t i = 0; i < bytes; i += 64) sum += f->data[0][i];
    }
    {
      std::lock_guard lock(self->mutex);
      self->checksum += sum;
      if (!layoutOk && self->badLayout++ == 0) {
        std::ostringstream s;
        s << "frame " << f->width << "x" << f->height << " format " << f->format << " strides " << f->stride[0] << ","
          << f->stride[1] << " plane1 " << (f->data[1] ? "set" : "null");
        self->firstFault = s.str();
      }
      if (self->count == 0) self->firstTime = f->timestamp;
      if (f->timestamp <= self->lastTime) ++self->timeNotRising;
      self->lastTime = f->timestamp;
      const bool same = f->width == self->width && f->height == self->height && f->format == self->format;
      self->atLatestSize = same ? self->atLatestSize + 1 : 1;
      self->width = f->width, self->height = f->height, self->format = f->format;
      ++self->count;
    }
    self->changed.notify_all();
    self->inside.fetch_sub(1);
  }

  bool Await(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, done);
  }
  // Waits for n frames in a row of that size and format.
  bool AwaitFrames(int n, int w, int h, int format) {
    return Await([&] { return atLatestSize >= n && width == w && height == h && this->format == format; });
  }
  // Marks the port closed, and checks that no callback is still running.
  void Closed() {
    closed.store(true);
    EXPECT_EQ(inside.load(), 0) << "a callback still ran when the call returned";
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The log file sits next to the executable.
std::string LogPath() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "ovixcapture.log";
}

// Keeps a copy of a file in the guest's scratch folder, when there is one.
void Keep(const std::string& path, const std::string& name) {
  if (const char* out = std::getenv("OVIX_VM_OUT")) std::ofstream(std::string(out) + "/" + name) << ReadFile(path);
}

class VmV4l2Test : public testing::Test {
 protected:
  void SetUp() override {
    OVIX_EnableLog(1);
    ASSERT_EQ(OVIX_Init(), OVIX_OK);
    vivid_ = FindVivid();
    ASSERT_GE(vivid_.index, 0) << "the library lists no vivid capture node";
  }
  void TearDown() override {
    OVIX_Shutdown();
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->name()) + ".log";
    for (char& c : name)
      if (c == '/') c = '_';
    Keep(LogPath(), "vm_v4l2_" + name);
  }

  // A started video input on vivid with a callback into frames.
  OvixPortHandle StartInput(int w, int h, int fps, int format, Frames& frames) {
    OvixPortHandle in = OVIX_CreateVideoInput();
    EXPECT_NE(in, nullptr);
    if (!in) return nullptr;
    EXPECT_EQ(OVIX_SetVideoInputDevice(in, vivid_.index), OVIX_OK);
    EXPECT_EQ(OVIX_SetVideoInputFormat(in, w, h, fps, format), OVIX_OK);
    EXPECT_EQ(OVIX_SetVideoFrameCallback(in, &Frames::OnVideo, &frames), OVIX_OK);
    EXPECT_EQ(OVIX_Start(in), OVIX_OK);
    return in;
  }

  Vivid vivid_;
};

TEST_F(VmV4l2Test, ListsVividByItsCardNameAheadOfTheTestPattern) {
  OvixDeviceInfo d{};
  ASSERT_EQ(OVIX_GetVideoDeviceInfo(vivid_.index, &d), OVIX_OK);
  EXPECT_FALSE(vivid_.card.empty());
  EXPECT_EQ(std::string(d.name), vivid_.card);
  EXPECT_EQ(d.index, vivid_.index);
  const int pattern = DeviceNamed("ovixcapture Test Pattern");
  ASSERT_GE(pattern, 0);
  EXPECT_LT(vivid_.index, pattern);
}

// The capabilities are what the driver enumerates, for every format the
// library maps, and nothing else.
TEST_F(VmV4l2Test, CapabilitiesMatchTheDriversFormatList) {
  const std::string listed = RunShell("v4l2-ctl -d " + vivid_.node + " --list-formats-ext 2>&1");
  if (const char* out = std::getenv("OVIX_VM_OUT")) std::ofstream(std::string(out) + "/vivid-formats.txt") << listed;
  const DriverSizes driver = ParseFormats(listed);
  ASSERT_GT(driver.formats, 0) << listed;

  std::set<SizeKey> ours;
  const int n = OVIX_GetVideoCapabilityCount(vivid_.index);
  ASSERT_GT(n, 0);
  for (int i = 0; i < n; ++i) {
    OvixVideoCapability c{};
    ASSERT_EQ(OVIX_GetVideoCapability(vivid_.index, i, &c), OVIX_OK);
    EXPECT_EQ(c.reserved, 1);
    EXPECT_GE(c.fps, 0);
    ours.insert({c.format, c.width, c.height});
  }
  std::set<SizeKey> ranged;  // ours that fall in a stepwise range
  for (const SizeKey& k : ours) {
    if (driver.discrete.count(k)) continue;
    bool inRange = false;
    for (const auto& r : driver.ranges)
      inRange = inRange || (r.format == std::get<0>(k) && OnRange(r, std::get<1>(k), std::get<2>(k)));
    EXPECT_TRUE(inRange) << "the library offers format " << std::get<0>(k) << " " << std::get<1>(k) << "x"
                         << std::get<2>(k) << ", which the driver does not list";
    if (inRange) ranged.insert(k);
  }
  for (const SizeKey& k : driver.discrete)
    EXPECT_TRUE(ours.count(k)) << "the driver lists format " << std::get<0>(k) << " " << std::get<1>(k) << "x"
                               << std::get<2>(k) << ", which the library does not offer";
  // A range is offered at least by its two ends.
  for (const auto& r : driver.ranges) {
    EXPECT_TRUE(ours.count({r.format, r.minW, r.minH})) << "range of format " << r.format << " lacks its least size";
    EXPECT_TRUE(ours.count({r.format, r.maxW, r.maxH})) << "range of format " << r.format << " lacks its largest size";
  }
  std::printf("vivid: %zu discrete sizes, %zu ranges, %zu capabilities offered\n", driver.discrete.size(),
              driver.ranges.size(), ours.size());
}

struct CaptureCase {
  const char* name;
  int format, width, height, fps;
  int delivered;  // the format the frames come in
};

class VmV4l2CaptureTest : public VmV4l2Test, public testing::WithParamInterface<CaptureCase> {};

TEST_P(VmV4l2CaptureTest, DeliversFramesOfTheNegotiatedSizeAndFormat) {
  const CaptureCase& c = GetParam();
  Frames frames;
  OvixPortHandle in = StartInput(c.width, c.height, c.fps, c.format, frames);
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(frames.AwaitFrames(5, c.width, c.height, c.delivered))
      << "got " << frames.count << " frames, latest " << frames.width << "x" << frames.height << " format "
      << frames.format;
  EXPECT_EQ(OVIX_Stop(in), OVIX_OK);
  frames.Closed();
  EXPECT_EQ(OVIX_DestroyPort(in), OVIX_OK);
  std::lock_guard lock(frames.mutex);
  EXPECT_EQ(frames.badLayout, 0) << frames.firstFault;
  EXPECT_EQ(frames.timeNotRising, 0);
  EXPECT_EQ(frames.late.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, VmV4l2CaptureTest,
                         // Any RGB request is served as RGB32, the richer of the two.
                         testing::Values(CaptureCase{"YUY2_640x480", OVIX_FORMAT_YUY2, 640, 480, kVgaFps, OVIX_FORMAT_YUY2},
                                         CaptureCase{"NV12_1280x720", OVIX_FORMAT_NV12, 1280, 720, kHdFps, OVIX_FORMAT_NV12},
                                         CaptureCase{"RGB24_640x480", OVIX_FORMAT_RGB24, 640, 480, kVgaFps, OVIX_FORMAT_RGB32},
                                         CaptureCase{"RGB32_640x480", OVIX_FORMAT_RGB32, 640, 480, kVgaFps, OVIX_FORMAT_RGB32}),
                         [](const testing::TestParamInfo<CaptureCase>& i) { return std::string(i.param.name); });

// A second input on the device joins the running one; asking for more than
// it runs at reopens the device, and both then receive the larger frames.
TEST_F(VmV4l2Test, TwoInputsShareTheDeviceAndALargerRequestRebuildsIt) {
  Frames first, second;
  OvixPortHandle in1 = StartInput(640, 480, kVgaFps, OVIX_FORMAT_YUY2, first);
  ASSERT_NE(in1, nullptr);
  EXPECT_TRUE(first.AwaitFrames(3, 640, 480, OVIX_FORMAT_YUY2));
  OvixPortHandle in2 = StartInput(640, 480, kVgaFps, OVIX_FORMAT_YUY2, second);
  ASSERT_NE(in2, nullptr);
  EXPECT_TRUE(second.AwaitFrames(3, 640, 480, OVIX_FORMAT_YUY2)) << "the shared client receives nothing";
  {
    std::lock_guard lock(first.mutex);
    first.atLatestSize = 0;  // counts again from here
  }
  EXPECT_TRUE(first.AwaitFrames(3, 640, 480, OVIX_FORMAT_YUY2)) << "the source stopped delivering";
  const std::string shared = ReadFile(LogPath());
  EXPECT_NE(shared.find("attached to existing source"), std::string::npos) << "the second input opened its own";

  EXPECT_EQ(OVIX_Stop(in2), OVIX_OK);
  EXPECT_EQ(OVIX_SetVideoInputFormat(in2, 1280, 720, kHdFps, OVIX_FORMAT_YUY2), OVIX_OK);
  EXPECT_EQ(OVIX_Start(in2), OVIX_OK);
  EXPECT_TRUE(first.AwaitFrames(3, 1280, 720, OVIX_FORMAT_YUY2))
      << "the first input stays at " << first.width << "x" << first.height;
  EXPECT_TRUE(second.AwaitFrames(3, 1280, 720, OVIX_FORMAT_YUY2))
      << "the second input stays at " << second.width << "x" << second.height;
  EXPECT_NE(ReadFile(LogPath()).find("Restart shared source OK"), std::string::npos);

  EXPECT_EQ(OVIX_DestroyPort(in2), OVIX_OK);
  second.Closed();
  EXPECT_EQ(OVIX_DestroyPort(in1), OVIX_OK);
  first.Closed();
  for (Frames* f : {&first, &second}) {
    std::lock_guard lock(f->mutex);
    EXPECT_EQ(f->badLayout, 0) << f->firstFault;
    EXPECT_EQ(f->timeNotRising, 0);
    EXPECT_EQ(f->late.load(), 0);
  }
}

struct CloseCase {
  const char* name;
  bool destroy;       // DestroyPort, else Stop
  bool otherThread;   // called from a thread of its own
};

class VmV4l2CloseTest : public VmV4l2Test, public testing::WithParamInterface<CloseCase> {};

// Closing a port while its frames arrive returns, with no callback running
// then or later.
TEST_P(VmV4l2CloseTest, ClosingWhileFramesFlowCompletes) {
  const CloseCase& c = GetParam();
  Frames frames;
  OvixPortHandle in = StartInput(640, 480, kVgaFps, OVIX_FORMAT_YUY2, frames);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(frames.AwaitFrames(3, 640, 480, OVIX_FORMAT_YUY2));
  int result = -100;
  const auto close = [&] {
    result = c.destroy ? OVIX_DestroyPort(in) : OVIX_Stop(in);
    frames.Closed();
  };
  if (c.otherThread) {
    std::thread(close).join();
  } else {
    close();
  }
  EXPECT_EQ(result, OVIX_OK);
  if (!c.destroy) {
    EXPECT_EQ(OVIX_DestroyPort(in), OVIX_OK);
  }
  EXPECT_EQ(frames.late.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, VmV4l2CloseTest,
                         testing::Values(CloseCase{"Stop", false, false}, CloseCase{"StopOnAThread", false, true},
                                         CloseCase{"Destroy", true, false},
                                         CloseCase{"DestroyOnAThread", true, true}),
                         [](const testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.name); });

// The samples the recorder wrote, by their time.
struct Written {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t lastPts = -1;

  static void OnPacket(const OvixEncodedVideoPacket* p, void* user) {
    auto* self = static_cast<Written*>(user);
    {
      std::lock_guard lock(self->mutex);
      self->lastPts = std::max(self->lastPts, p->pts);
    }
    self->changed.notify_all();
  }
  bool AwaitPts(int64_t pts) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return lastPts >= pts; });
  }
};

std::string ProbeField(const std::string& probe, const std::string& key) {
  std::smatch m;
  const std::regex re("(^|\\n)" + key + "=([^\\n]*)");
  return std::regex_search(probe, m, re) ? m[2].str() : std::string();
}

// Five seconds of vivid recorded to MP4 read back by ffprobe as H.264 of
// the captured size.
TEST_F(VmV4l2Test, RecordsFiveSecondsThatFfprobeReads) {
  ovix::test::TempDir dir("vm_v4l2");
  const std::string path = dir.File("vivid.mp4");
  Frames frames;
  OvixPortHandle recorder = OVIX_CreateRecorder(path.c_str());
  ASSERT_NE(recorder, nullptr);
  OvixRecorderConfig config{};  // an empty path keeps the one given at creation
  config.inputFps = kVgaFps;
  config.bitrate = 2000000;
  config.inputMode = OVIX_RECORD_INPUT_AUTO;
  config.split = OVIX_RECORD_SPLIT_NONE;
  ASSERT_EQ(OVIX_SetRecorderConfig(recorder, &config), OVIX_OK);
  Written written;
  ASSERT_EQ(OVIX_SetRecorderVideoCallback(recorder, &Written::OnPacket, &written), OVIX_OK);
  OvixPortHandle in = OVIX_CreateVideoInput();
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(OVIX_SetVideoInputDevice(in, vivid_.index), OVIX_OK);
  ASSERT_EQ(OVIX_SetVideoInputFormat(in, 640, 480, kVgaFps, OVIX_FORMAT_YUY2), OVIX_OK);
  ASSERT_EQ(OVIX_SetVideoFrameCallback(in, &Frames::OnVideo, &frames), OVIX_OK);
  ASSERT_EQ(OVIX_Connect(in, recorder), OVIX_OK);
  ASSERT_EQ(OVIX_Start(recorder), OVIX_OK);
  ASSERT_EQ(OVIX_Start(in), OVIX_OK);
  // Five seconds of the camera's own clock: its frames, not a sleep.
  constexpr int kFrames = 5 * kVgaFps;
  EXPECT_TRUE(frames.Await([&] { return frames.count >= kFrames; })) << "only " << frames.count << " frames came";
  EXPECT_EQ(OVIX_Stop(in), OVIX_OK);
  frames.Closed();
  int delivered = 0;
  int64_t span = 0;  // from the first frame to the last, 100 ns
  {
    std::lock_guard lock(frames.mutex);
    delivered = frames.count;
    span = frames.lastTime - frames.firstTime;
  }
  // A stop discards what the recorder still queues: first let its worker
  // write the last frame (the queue always keeps the newest; a slow encoder
  // loses older ones). One frame time of slack covers the pacing's grid.
  EXPECT_TRUE(written.AwaitPts(span - 10'000'000 / kVgaFps)) << "the recorder never wrote the last frame";
  EXPECT_EQ(OVIX_Stop(recorder), OVIX_OK);
  OvixRecorderStats stats{};
  EXPECT_EQ(OVIX_GetRecorderStats(recorder, &stats), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(in), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(recorder), OVIX_OK);
  std::printf("recorder: %d delivered, %lld in, %lld encoded, %lld dropped, %lld repeated, %dx%d\n", delivered,
              static_cast<long long>(stats.inputFrames), static_cast<long long>(stats.encodedFrames),
              static_cast<long long>(stats.droppedFrames), static_cast<long long>(stats.duplicatedFrames),
              stats.width, stats.height);

  const std::string probe = RunShell(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=codec_name,width,height,nb_read_frames:format=duration -of default=nw=1 " +
      path + " 2>&1");
  if (const char* out = std::getenv("OVIX_VM_OUT")) std::ofstream(std::string(out) + "/vivid-record.txt") << probe;
  EXPECT_EQ(ProbeField(probe, "codec_name"), "h264") << probe;
  EXPECT_EQ(ProbeField(probe, "width"), "640") << probe;
  EXPECT_EQ(ProbeField(probe, "height"), "480") << probe;
  const std::string read = ProbeField(probe, "nb_read_frames");
  ASSERT_FALSE(read.empty()) << probe;
  // Every written picture decodes; the queue may lose some on a slow guest,
  // but most of the five seconds is there.
  EXPECT_EQ(std::stoll(read), stats.encodedFrames) << probe;
  EXPECT_GE(std::stoll(read), kFrames / 2) << probe;
  EXPECT_LE(std::stoll(read), kFrames * 3 / 2) << probe;
  const std::string duration = ProbeField(probe, "duration");
  ASSERT_FALSE(duration.empty()) << probe;
  EXPECT_GT(std::stod(duration), 4.0) << probe;
  EXPECT_LT(std::stod(duration), 7.0) << probe;
}

}  // namespace
