// A bound V4L2 camera through its pin and stream configuration: format
// setting and what the driver makes of it, the pin offering only the set
// format, streaming from mmap buffers, and every way a stream can go wrong.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "ovixcapture.h"
#include "platform/capture/linux/v4l2_stream.h"
#include "support/log_capture.h"
#include "v4l2_test_support.h"

namespace ovix::test {
namespace {

namespace st = platform::subtype;
using platform::MediaType;
using platform::VideoType;

// A full YUY2 640x480 frame takes two bytes per pixel: 614'400 bytes.
constexpr uint32_t kYuyv640 = 640 * 480 * 2;

// Each test scripts its own node. The fixture holds the bound camera and the recording sink, and
// TearDown checks that no kernel resource outlives the camera.
class V4l2CameraTest : public V4l2Fixture {
 protected:
  std::shared_ptr<platform::Filter> cam_;
  RecordingSink sink_;

  // Binds the one node, sets YUY2 640x480 at 30 fps and connects the sink.
  void ConnectYuy2() {
    cam_ = BindFirst();
    ASSERT_NE(cam_, nullptr);
    ASSERT_EQ(cam_->GetStreamConfig()->SetFormat(VideoType(st::kYUY2, 640, 480, 333'333)), S_OK);
    // Connect with no type takes the format just set.
    ASSERT_EQ(CapturePin(*cam_).Connect(sink_.In(), nullptr), S_OK);
  }
  // Stops, disconnects and releases the camera; nothing of the kernel's may
  // stay open or mapped.
  void TearDown() override {
    // cam_ stays null in tests that never bind through it, and for those only the leak checks run.
    if (cam_) {
      EXPECT_EQ(cam_->Stop(), S_OK);
      // The result is not checked, because some tests have already disconnected or never
      // connected.
      CapturePin(*cam_).Disconnect();
      cam_.reset();
    }
    EXPECT_EQ(io_->Mappings(), 0);
    EXPECT_EQ(io_->OpenFds(), 0);
  }
};

// The driver may answer S_FMT with another size. From then on the camera reports, offers and
// connects only the size the driver chose, and it refuses both the size it asked for and another
// subtype.
TEST_F(V4l2CameraTest, AnAdjustedFormatIsTheOneOfferedAndConnected) {
  FakeNode node = CaptureNode("/dev/video0");
  // This stands in for the driver's own adjustment: whatever size is asked for, 320x240 is set.
  node.adjust = [](v4l2_pix_format& p) {
    p.width = 320;
    p.height = 240;
  };
  io_->AddNode(node);
  cam_ = BindFirst();
  ASSERT_NE(cam_, nullptr);
  platform::StreamConfig* config = cam_->GetStreamConfig();
  // This asks for 640x480 at 666'666, which is 15 fps. SetFormat still succeeds even though the
  // driver changed the size.
  ASSERT_EQ(config->SetFormat(VideoType(st::kYUY2, 640, 480, 666'666)), S_OK);
  EXPECT_EQ(io_->CurrentFormat("/dev/video0").width, 320u);

  std::unique_ptr<MediaType> current;
  ASSERT_EQ(config->GetFormat(current), S_OK);
  EXPECT_EQ(current->subtype, st::kYUY2);
  EXPECT_EQ(current->width, 320);
  EXPECT_EQ(current->height, 240);
  EXPECT_EQ(current->avgTimePerFrame, 666'666);  // read back with G_PARM

  platform::Pin& pin = CapturePin(*cam_);
  std::vector<MediaType> offered;
  ASSERT_EQ(pin.EnumMediaTypes(offered), S_OK);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].width, 320);
  // QueryAccept answers S_FALSE for the requested but unset 640x480, and S_OK only for the size
  // the driver set.
  EXPECT_EQ(pin.QueryAccept(VideoType(st::kYUY2, 640, 480)), S_FALSE);
  EXPECT_EQ(pin.QueryAccept(VideoType(st::kYUY2, 320, 240)), S_OK);
  const MediaType other = VideoType(st::kYUY2, 640, 480);
  EXPECT_TRUE(Failed(pin.Connect(sink_.In(), &other)));
  const MediaType nv12 = VideoType(st::kNV12, 320, 240);
  EXPECT_TRUE(Failed(pin.Connect(sink_.In(), &nv12)));
  ASSERT_EQ(pin.Connect(sink_.In(), nullptr), S_OK);
  ASSERT_TRUE(sink_.Type());
  EXPECT_EQ(sink_.Type()->width, 320);
  EXPECT_EQ(sink_.Type()->height, 240);
}

// With no SetFormat beforehand, the type passed to Connect is set on the device and also becomes
// the connection type.
TEST_F(V4l2CameraTest, ATypedConnectWithoutAFormatSetsTheDevice) {
  io_->AddNode(CaptureNode("/dev/video0"));
  cam_ = BindFirst();
  ASSERT_NE(cam_, nullptr);
  const MediaType small = VideoType(st::kYUY2, 320, 240);
  ASSERT_EQ(CapturePin(*cam_).Connect(sink_.In(), &small), S_OK);
  EXPECT_EQ(io_->CurrentFormat("/dev/video0").width, 320u);
  EXPECT_EQ(sink_.Type()->width, 320);
}

// The default node offers only YUYV, so NV12 is refused before any S_FMT reaches the driver.
TEST_F(V4l2CameraTest, AFormatTheDeviceDoesNotOfferIsRefused) {
  io_->AddNode(CaptureNode("/dev/video0"));
  cam_ = BindFirst();
  ASSERT_NE(cam_, nullptr);
  EXPECT_TRUE(Failed(cam_->GetStreamConfig()->SetFormat(VideoType(st::kNV12, 640, 480))));
  EXPECT_EQ(io_->Calls("VIDIOC_S_FMT"), 0);
}

// Each produced frame gives the bytes used (0 means a full frame), the buffer flags, a timestamp
// in microseconds and a fill byte. Frames 2 and 4 carry the error flag and are dropped, so five of
// the seven arrive.
TEST_F(V4l2CameraTest, StreamsBuffersWithBytesUsedAndTimesFromTheFirstFrame) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  io_->AddNode(CaptureNode("/dev/video0"));
  ConnectYuy2();
  ASSERT_EQ(cam_->Run(), S_OK);
  EXPECT_TRUE(Failed(CapturePin(*cam_).Disconnect()));  // refused while running
  io_->Produce({{0, 0, 5'000'000, 1},
                {0, V4L2_BUF_FLAG_ERROR, 5'033'333, 2},
                {1000, 0, 5'066'666, 3},
                {0, V4L2_BUF_FLAG_ERROR, 5'100'000, 4},
                {0, 0, 5'133'333, 5},
                {0, 0, 5'166'666, 6},
                {0, 0, 5'200'000, 7}});
  ASSERT_TRUE(sink_.WaitFor(5));
  ASSERT_EQ(cam_->Stop(), S_OK);
  const auto buffers = sink_.Buffers();
  ASSERT_EQ(buffers.size(), 5u);
  // Each time is the microsecond offset from the first frame, multiplied by ten into 100 ns units.
  // For example, 5'133'333 - 5'000'000 = 133'333 gives 1'333'330.
  const std::vector<int64_t> times = {0, 666'660, 1'333'330, 1'666'660, 2'000'000};
  const std::vector<uint8_t> fills = {1, 3, 5, 6, 7};
  for (size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(buffers[i].time, times[i]) << i;
    EXPECT_EQ(buffers[i].bytes.front(), fills[i]) << i;
    // The third delivered buffer reported 1000 bytes used and arrives with exactly those bytes;
    // the others used the whole buffer.
    EXPECT_EQ(buffers[i].bytes.size(), i == 1 ? 1000u : kYuyv640) << i;
  }
  // Seven frames through four buffers: every one went back to the driver.
  EXPECT_GE(io_->Calls("VIDIOC_QBUF"), 4 + 6);
  EXPECT_EQ(CountLogLines("V4L2 error-flagged buffer dropped device=/dev/video0 count=1"), 1);
  // frames counts deliveries and errorFrames counts flagged drops. lost=0 marks a stream ended by
  // Stop rather than by device loss.
  EXPECT_EQ(CountLogLines("V4L2 streaming thread ended device=/dev/video0 lost=0 frames=5 errorFrames=2"), 1);
  EXPECT_FALSE(io_->Streaming());
}

// The third argument of Fail sets how many calls fail. Every EINTR here must be retried until the
// call succeeds, so setup, start and delivery all go through.
TEST_F(V4l2CameraTest, InterruptedCallsAreRepeated) {
  io_->AddNode(CaptureNode("/dev/video0"));
  io_->Fail("VIDIOC_S_FMT", EINTR, 2);
  io_->Fail("VIDIOC_REQBUFS", EINTR);
  io_->Fail("VIDIOC_STREAMON", EINTR);
  io_->Fail("poll", EINTR, 3);
  io_->Fail("VIDIOC_DQBUF", EINTR, 2);
  io_->Fail("VIDIOC_QBUF", EINTR);
  ConnectYuy2();
  ASSERT_EQ(cam_->Run(), S_OK);
  io_->Produce({{0, 0, 0, 1}, {0, 0, 33'333, 2}});
  EXPECT_TRUE(sink_.WaitFor(2));
}

// With no frames queued, the thread sits in poll. Stop must still wake it, end streaming and unmap
// every buffer, and the same filter must then be able to run again.
TEST_F(V4l2CameraTest, StopEndsAThreadWaitingInPoll) {
  io_->AddNode(CaptureNode("/dev/video0"));
  ConnectYuy2();
  ASSERT_EQ(cam_->Run(), S_OK);
  // This waits until the thread has entered poll with nothing to return, so Stop meets the
  // blocking case.
  ASSERT_TRUE(io_->WaitIdlePolls(1));
  ASSERT_EQ(cam_->Stop(), S_OK);
  EXPECT_FALSE(io_->Streaming());
  EXPECT_EQ(io_->Mappings(), 0);
  // And runs again on the same node.
  ASSERT_EQ(cam_->Run(), S_OK);
  io_->Produce({{0, 0, 0, 9}});
  EXPECT_TRUE(sink_.WaitFor(1));
}

// After the device vanishes mid-stream, the thread ends on its own with lost=1 and the one
// delivered frame counted. A later Stop and Disconnect still succeed.
TEST_F(V4l2CameraTest, AnUnpluggedDeviceEndsTheStreamAndStillStopsAndCloses) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  io_->AddNode(CaptureNode("/dev/video0"));
  ConnectYuy2();
  ASSERT_EQ(cam_->Run(), S_OK);
  io_->Produce({{0, 0, 0, 1}});
  ASSERT_TRUE(sink_.WaitFor(1));
  io_->Unplug();
  ASSERT_TRUE(io_->WaitUnmapped());  // the thread let go of its buffers on its own
  EXPECT_EQ(CountLogLines("V4L2 device lost device=/dev/video0"), 1);
  EXPECT_EQ(CountLogLines("V4L2 streaming thread ended device=/dev/video0 lost=1 frames=1"), 1);
  EXPECT_EQ(cam_->Stop(), S_OK);
  EXPECT_EQ(CapturePin(*cam_).Disconnect(), S_OK);
}

// ENODEV, errno 19, from DQBUF ends the stream like a lost device: the thread logs the failed
// call, unmaps its buffers and ends with no frame delivered.
TEST_F(V4l2CameraTest, ADequeueErrorOtherThanNoBufferEndsTheStream) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  io_->AddNode(CaptureNode("/dev/video0"));
  ConnectYuy2();
  ASSERT_EQ(cam_->Run(), S_OK);
  io_->Fail("VIDIOC_DQBUF", ENODEV);
  io_->Produce({{0, 0, 0, 1}});
  ASSERT_TRUE(io_->WaitUnmapped());
  EXPECT_EQ(CountLogLines("V4L2 VIDIOC_DQBUF failed device=/dev/video0 winerr=19"), 1);
  EXPECT_EQ(CountLogLines("lost=1 frames=0"), 1);
}

// Stop called from inside Receive, on the streaming thread, must return S_OK. The second produced
// frame is never delivered, and the thread releases its buffers itself.
TEST_F(V4l2CameraTest, AStopFromInsideADeliveryLeavesTheThreadToEndOnItsOwn) {
  io_->AddNode(CaptureNode("/dev/video0"));
  ConnectYuy2();
  HRESULT innerStop = E_FAIL;
  sink_.onBuffer = [&] {
    // E_FAIL marks that Stop has not been called yet, so Stop runs once, on the first delivery.
    if (innerStop == E_FAIL) innerStop = cam_->Stop();
  };
  ASSERT_EQ(cam_->Run(), S_OK);
  io_->Produce({{0, 0, 0, 1}, {0, 0, 1, 2}});
  ASSERT_TRUE(sink_.WaitFor(1));
  ASSERT_TRUE(io_->WaitUnmapped());
  EXPECT_EQ(innerStop, S_OK);
  EXPECT_EQ(sink_.Buffers().size(), 1u);
  sink_.onBuffer = nullptr;
}

// Every call that can fail while binding, setting a format or starting, with
// the line it leaves and the result it gives.
TEST_F(V4l2CameraTest, EveryFailingCallIsLoggedWithItsErrorAndFailsItsStep) {
  // Bind failures are injected before BindToFilter, SetFormat failures after binding, and Run
  // failures after connecting, so every earlier step runs cleanly. Each case expects the errno as
  // the result, one log line naming the call and the errno, and no descriptor, mapping or stream
  // left behind.
  enum class Step { Bind, SetFormat, Run };
  struct Case {
    const char* call;
    int err;
    Step step;
  };
  const Case cases[] = {
      {"open", EBUSY, Step::Bind},
      {"VIDIOC_QUERYCAP", EIO, Step::Bind},
      {"VIDIOC_S_FMT", EBUSY, Step::SetFormat},
      {"VIDIOC_G_FMT", EIO, Step::SetFormat},
      {"VIDIOC_REQBUFS", ENOMEM, Step::Run},
      {"VIDIOC_QUERYBUF", EINVAL, Step::Run},
      {"mmap", ENOMEM, Step::Run},
      {"VIDIOC_QBUF", EIO, Step::Run},
      {"VIDIOC_STREAMON", ENOSPC, Step::Run},
  };
  io_->AddNode(CaptureNode("/dev/video0"));
  // Each case lists and binds afresh on the same scripted node.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_EQ(OVIX_EnableLog(1), 0);
    auto list = List();
    ASSERT_EQ(list.size(), 1u);
    std::shared_ptr<platform::Filter> cam;
    RecordingSink sink;
    if (c.step == Step::Bind) io_->Fail(c.call, c.err);
    HRESULT hr = list[0]->BindToFilter(cam);
    if (c.step != Step::Bind) {
      ASSERT_EQ(hr, S_OK);
      if (c.step == Step::SetFormat) io_->Fail(c.call, c.err);
      hr = cam->GetStreamConfig()->SetFormat(VideoType(st::kYUY2, 640, 480));
      if (c.step == Step::Run) {
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(CapturePin(*cam).Connect(sink.In(), nullptr), S_OK);
        io_->Fail(c.call, c.err);
        hr = cam->Run();
      }
    }
    EXPECT_EQ(hr, HrFromErrno(c.err));
    EXPECT_EQ(CountLogLines("V4L2 " + std::string(c.call) + " failed device=/dev/video0 winerr=" +
                            std::to_string(c.err)),
              1);
    // A failed bind leaves cam null. Any other camera is stopped and disconnected before the leak
    // checks.
    if (cam) {
      EXPECT_EQ(cam->Stop(), S_OK);
      CapturePin(*cam).Disconnect();
    }
    cam.reset();
    EXPECT_EQ(io_->Mappings(), 0);
    EXPECT_EQ(io_->OpenFds(), 0);
    EXPECT_FALSE(io_->Streaming());
  }
}

// Calls whose failure the camera lives with: logged, and the step goes on.
TEST_F(V4l2CameraTest, FailuresOfOptionalCallsAreLoggedOnly) {
  // The failure is injected before binding, so the first use of the call fails in whichever step
  // makes it. The full cycle of bind, set format, connect, run and stop must still succeed, with
  // one log line for the call.
  struct Case {
    const char* call;
    int err;
  };
  const Case cases[] = {
      {"VIDIOC_S_PARM", EINVAL},
      {"VIDIOC_G_PARM", ENOTTY},
      {"VIDIOC_STREAMOFF", EIO},
      {"VIDIOC_ENUM_FRAMEINTERVALS", ENOTTY},
      {"VIDIOC_QUERYCTRL", EIO},
  };
  io_->AddNode(CaptureNode("/dev/video0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_EQ(OVIX_EnableLog(1), 0);
    io_->Fail(c.call, c.err);
    RecordingSink sink;
    auto cam = BindFirst();
    ASSERT_NE(cam, nullptr);
    ASSERT_EQ(cam->GetStreamConfig()->SetFormat(VideoType(st::kYUY2, 640, 480, 333'333)), S_OK);
    ASSERT_EQ(CapturePin(*cam).Connect(sink.In(), nullptr), S_OK);
    ASSERT_EQ(cam->Run(), S_OK);
    EXPECT_EQ(cam->Stop(), S_OK);
    EXPECT_EQ(CapturePin(*cam).Disconnect(), S_OK);
    EXPECT_EQ(CountLogLines("V4L2 " + std::string(c.call) + " failed device=/dev/video0 winerr=" +
                            std::to_string(c.err)),
              1);
    cam.reset();
    EXPECT_EQ(io_->OpenFds(), 0);
  }
}

}  // namespace
}  // namespace ovix::test
