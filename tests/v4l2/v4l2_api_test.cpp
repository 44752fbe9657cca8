// End to end through the public interface: a V4L2 camera of the scripted
// kernel, listed ahead of the virtual ones, captured at YUY2 640x480.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ovixcapture.h"
#include "platform/base/services.h"
#include "v4l2_test_support.h"

namespace ovix::test {
namespace {

// The provider the shared library registers, over the scripted kernel
// instead of the real one; registered once per process.
FakeV4l2Io& RegisteredKernel() {
  static const std::shared_ptr<FakeV4l2Io> io = [] {
    auto fake = std::make_shared<FakeV4l2Io>();
    FakeNode node = CaptureNode("/dev/video0");
    node.card = "Scripted USB Camera";
    node.controls = true;
    fake->AddNode(node);
    static platform::v4l2::V4l2DeviceProvider provider(fake);
    platform::RegisterCaptureDeviceProvider(&provider);
    return fake;
  }();
  return *io;
}

class FrameLog {
 public:
  struct Seen {
    int width, height, format, stride;
    int64_t timestamp;
    uint8_t first;
  };
  static void Callback(const OvixVideoFrame* f, void* user) {
    auto* self = static_cast<FrameLog*>(user);
    {
      std::lock_guard lock(self->mutex_);
      self->frames_.push_back({f->width, f->height, f->format, f->stride[0], f->timestamp, f->data[0][0]});
    }
    self->cv_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_.size() >= count; });
  }
  std::vector<Seen> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> frames_;
};

TEST(V4l2Api, AScriptedCameraIsListedFirstAndCapturedAtYuy2Vga) {
  FakeV4l2Io& kernel = RegisteredKernel();
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  ASSERT_GE(OVIX_GetVideoDeviceCount(), 2);  // the camera and the virtual test pattern
  OvixDeviceInfo info{};
  ASSERT_EQ(OVIX_GetVideoDeviceInfo(0, &info), OVIX_OK);
  EXPECT_STREQ(info.name, "Scripted USB Camera");
  EXPECT_STREQ(info.id, "v4l2:usb-0000:00:14.0-1:/dev/video0");
  ASSERT_EQ(OVIX_GetVideoCapabilityCount(0), 4);
  OvixVideoCapability cap{};
  ASSERT_EQ(OVIX_GetVideoCapability(0, 0, &cap), OVIX_OK);
  EXPECT_EQ(cap.width, 640);
  EXPECT_EQ(cap.height, 480);
  EXPECT_EQ(cap.fps, 30);
  EXPECT_EQ(cap.format, OVIX_FORMAT_YUY2);
  // It has controls, but no dialog to show them in.
  EXPECT_EQ(OVIX_ShowVideoDevicePropertyPage(nullptr, 0), OVIX_ERR_UNSUPPORTED);

  FrameLog log;
  OvixPortHandle input = OVIX_CreateVideoInput();
  ASSERT_NE(input, nullptr);
  const OvixVideoInputConfig config{0, 640, 480, 30, OVIX_FORMAT_YUY2, 0, 0, 0};
  ASSERT_EQ(OVIX_SetVideoInputConfig(input, &config), OVIX_OK);
  ASSERT_EQ(OVIX_SetVideoFrameCallback(input, FrameLog::Callback, &log), OVIX_OK);
  ASSERT_EQ(OVIX_Start(input), OVIX_OK);
  EXPECT_EQ(kernel.CurrentFormat("/dev/video0").pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
  // One frame at a time, each awaited, so the intake's queue drops none.
  for (int i = 1; i <= 3; ++i) {
    kernel.Produce({{0, 0, i * 33'333, static_cast<uint8_t>(i)}});
    ASSERT_TRUE(log.WaitFor(static_cast<size_t>(i)));
  }
  EXPECT_EQ(OVIX_Stop(input), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(input), OVIX_OK);

  const auto frames = log.Frames();
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, 640);
    EXPECT_EQ(frames[i].height, 480);
    EXPECT_EQ(frames[i].format, OVIX_FORMAT_YUY2);
    EXPECT_EQ(frames[i].stride, 1280);
    EXPECT_EQ(frames[i].first, i + 1);
    if (i > 0) {
      EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
    }
  }
  EXPECT_FALSE(kernel.Streaming());
  EXPECT_EQ(kernel.Mappings(), 0);
  EXPECT_EQ(kernel.OpenFds(), 0);
}

}  // namespace
}  // namespace ovix::test
