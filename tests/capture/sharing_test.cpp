// Several inputs on one device: the forced shared path, rebuilding the
// source for larger requests, the source handoff and stale detaches.
#include "capture_fixture.h"

namespace ovix::test {
namespace {

namespace st = platform::subtype;

// Capabilities of the on-demand camera. 1280x720 YUY2 is the mode the first input asks for, and
// 1920x1080 YUY2 lets a source be rebuilt larger. MJPG and H264 at 1920x1080 feed the
// format-preference cases.
std::vector<virt::VirtualCapability> SharedCaps() {
  return {virt::Capability(st::kYUY2, 1280, 720, 30), virt::Capability(st::kYUY2, 1920, 1080, 30),
          virt::Capability(st::kMJPG, 1920, 1080, 30), virt::Capability(st::kH264, 1920, 1080, 30)};
}

// Each test starts with a single on-demand camera "cam", so every input opened on index 0 targets
// the same device and competes for it.
class Sharing : public CaptureTest {
 protected:
  void SetUp() override { StartWith({OnDemandCamera("cam", SharedCaps())}); }
  // Formats a pointer with "%p" so the expected strings match log lines that print handles the
  // same way. The 32-byte buffer holds any pointer width.
  static std::string Ptr(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "%p", p);
    return b;
  }
};

// Both inputs request the same mode. The first start makes a the source, and the second attaches b
// as a shared client. Because the running mode already equals b's request, nothing is rebuilt.
TEST_F(Sharing, SecondInputAttachesAndTheSourceAlreadySatisfiesIt) {
  OvixPortHandle a = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  OvixPortHandle b = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  FrameCollector fa, fb;
  OVIX_SetVideoFrameCallback(a, FrameCollector::Callback, &fa);
  OVIX_SetVideoFrameCallback(b, FrameCollector::Callback, &fb);
  ASSERT_EQ(OVIX_Start(a), OVIX_OK);
  ASSERT_EQ(OVIX_Start(b), OVIX_OK);
  // The forced-shared line must appear exactly once: at b's start, not at a's.
  EXPECT_EQ(CountLogLines("Video device index=0 is already active. Force shared mux path for stable multi-preview."), 1);
  EXPECT_EQ(CountLogLines("Video device index=0 attached to existing source=" + Ptr(a) + " as shared client=" +
                          Ptr(b)),
            1);
  // Actual and requested values are identical here, which is the case where the source is left as
  // it is.
  EXPECT_EQ(CountLogLines("Shared source already satisfies requests device=0 actual=1280x720 fps=30 fmt=1 "
                          "requested=1280x720 fps=30 fmt=1"),
            1);
  EXPECT_TRUE(As(b)->IsSharedClient());
  EXPECT_EQ(As(b)->SharedSource(), As(a));
  // Three frames pushed into "cam" must reach both collectors. Waiting on each ensures the shared
  // client is fed too.
  ASSERT_EQ(virt::DeliverFrames("cam", 3), S_OK);
  ASSERT_TRUE(fa.WaitFor(3));
  ASSERT_TRUE(fb.WaitFor(3));
  // The client's frames come from the source's dispatch thread, same record
  // values.
  EXPECT_EQ(fb.Frames()[2].tid, fa.Frames()[2].tid);
  // The client sees the third frame with index 2, the same value the source's record carries.
  EXPECT_EQ(fb.Frames()[2].frame.frameIndex, 2);
}

// b asks for 1920x1080 while the source runs at 1280x720. The source is restarted once at the
// larger size, and both inputs then receive it.
TEST_F(Sharing, LargerRequestRebuildsTheSourceForBoth) {
  OvixPortHandle a = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  OvixPortHandle b = Input(0, 1920, 1080, 30, OVIX_FORMAT_YUY2);
  FrameCollector fa, fb;
  OVIX_SetVideoFrameCallback(a, FrameCollector::Callback, &fa);
  OVIX_SetVideoFrameCallback(b, FrameCollector::Callback, &fb);
  ASSERT_EQ(OVIX_Start(a), OVIX_OK);
  ASSERT_EQ(OVIX_Start(b), OVIX_OK);
  EXPECT_EQ(CountLogLines("Restart shared source for new requests device=0 actual=1280x720 fps=30 fmt=1 "
                          "requested=1920x1080 fps=30 fmt=1"),
            1);
  EXPECT_EQ(CountLogLines("Restart shared source OK device=0 actual=1920x1080 fps=30 fmt=1"), 1);
  ASSERT_EQ(virt::DeliverFrames("cam", 1), S_OK);
  ASSERT_TRUE(fa.WaitFor(1));
  ASSERT_TRUE(fb.WaitFor(1));
  // a asked for 1280x720 but gets width 1920: after the rebuild one source mode serves every
  // client on the device.
  EXPECT_EQ(fa.Frames()[0].frame.width, 1920);
  EXPECT_EQ(fb.Frames()[0].frame.height, 1080);
}

// Replaces the fixture's camera with a test-pattern camera whose realTime flag is cleared.
// Shutdown comes first because SetUp already started the library.
TEST_F(Sharing, SourceRebuiltForAnMjpgClientFeedsBothAtTheNewSizeAndRebuildsOnce) {
  OVIX_Shutdown();
  virt::CameraSpec spec = virt::TestPatternSpec();
  spec.realTime = false;
  StartWith({spec});
  OvixPortHandle a = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  OvixPortHandle b = Input(0, 1920, 1080, 30, OVIX_FORMAT_MJPG);
  OvixPortHandle c = Input(0, 1920, 1080, 30, OVIX_FORMAT_MJPG);
  FrameCollector fa, fb;
  OVIX_SetVideoFrameCallback(a, FrameCollector::Callback, &fa);
  OVIX_SetVideoFrameCallback(b, FrameCollector::Callback, &fb);
  ASSERT_EQ(OVIX_Start(a), OVIX_OK);
  ASSERT_EQ(OVIX_Start(b), OVIX_OK);
  EXPECT_EQ(CountLogLines("Restart shared source OK device=0 actual=1920x1080 fps=30 fmt=4"), 1);
  ASSERT_EQ(virt::DeliverFrames(virt::kTestPatternId, 2), S_OK);
  ASSERT_TRUE(fa.WaitFor(2));
  ASSERT_TRUE(fb.WaitFor(2));
  for (FrameCollector* fc : {&fa, &fb}) {
    const SeenFrame f = fc->Frames().back();
    // Both clients receive RGB32 at 1920x1080, even though a asked for YUY2 and b for MJPG.
    EXPECT_EQ(f.frame.format, OVIX_FORMAT_RGB32);
    EXPECT_EQ(f.frame.width, 1920);
    EXPECT_EQ(f.frame.height, 1080);
  }
  // The decoded MJPG source already serves a further MJPG client.
  ASSERT_EQ(OVIX_Start(c), OVIX_OK);
  // The count covers the whole log, so 1 means c's start caused no second rebuild.
  EXPECT_EQ(CountLogLines("Restart shared source for new requests"), 1);
  EXPECT_EQ(CountLogLines("Shared source already satisfies requests device=0 actual=1920x1080 fps=30 fmt=5 "
                          "requested=1920x1080 fps=30 fmt=5"),
            1);
}

// Each case gives the second input's format and whether a restart is expected. The restart count
// is taken relative to before, since the log accumulates across iterations. Both inputs are
// stopped at the end so the next iteration starts with a fresh source.
TEST_F(Sharing, FormatPreferenceDecidesWhetherToRebuild) {
  const struct {
    int second;
    bool restart;
  } cases[] = {{OVIX_FORMAT_MJPG, false}, {OVIX_FORMAT_H264, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    OvixPortHandle a = Input(0, 1920, 1080, 30, OVIX_FORMAT_YUY2);
    OvixPortHandle b = Input(0, 1920, 1080, 30, c.second);
    const int before = CountLogLines("Restart shared source for new requests");
    ASSERT_EQ(OVIX_Start(a), OVIX_OK);
    ASSERT_EQ(OVIX_Start(b), OVIX_OK);
    EXPECT_EQ(CountLogLines("Restart shared source for new requests") - before, c.restart ? 1 : 0);
    if (c.restart) {
      // When H264 forces a rebuild, the source itself switches to H264.
      EXPECT_EQ(As(a)->selectedFormat, OVIX_FORMAT_H264);
    }
    OVIX_Stop(b);
    OVIX_Stop(a);
  }
}

// Three inputs share one device, with a as the source. Stopping a prepares a handoff of its two
// client slots. b takes over as source, c stays shared but now under b, and both keep receiving
// frames.
TEST_F(Sharing, StoppingTheSourceHandsItsClientsOver) {
  OvixPortHandle a = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  OvixPortHandle b = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  OvixPortHandle c = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  FrameCollector fb, fc;
  OVIX_SetVideoFrameCallback(b, FrameCollector::Callback, &fb);
  OVIX_SetVideoFrameCallback(c, FrameCollector::Callback, &fc);
  for (OvixPortHandle h : {a, b, c}) ASSERT_EQ(OVIX_Start(h), OVIX_OK);
  ASSERT_EQ(OVIX_Stop(a), OVIX_OK);
  EXPECT_EQ(CountLogLines("Shared source handoff prepared device=0 source=" + Ptr(a) + " slots=2 clients=2"), 1);
  EXPECT_EQ(CountLogLines("Shared source handoff restored device=0 oldSource=" + Ptr(a) + " client=" +
                          Ptr(b) + " role=source"),
            1);
  EXPECT_EQ(CountLogLines("Shared source handoff restored device=0 oldSource=" + Ptr(a) + " client=" +
                          Ptr(c) + " role=shared"),
            1);
  EXPECT_EQ(CountLogLines("Shared source handoff complete device=0 oldSource=" + Ptr(a) +
                          " restored=2 requested=2 newSource=" + Ptr(b)),
            1);
  // After the handoff, a is not running, b is no longer a client, and c's source is b.
  EXPECT_FALSE(As(a)->IsRunning());
  EXPECT_FALSE(As(b)->IsSharedClient());
  EXPECT_EQ(As(c)->SharedSource(), As(b));
  ASSERT_EQ(virt::DeliverFrames("cam", 2), S_OK);
  ASSERT_TRUE(fb.WaitFor(2));
  ASSERT_TRUE(fc.WaitFor(2));
}

TEST_F(Sharing, StaleDetachAndTheSameClientRegisteredTwice) {
  OvixPortHandle a = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  OvixPortHandle b = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  ASSERT_EQ(OVIX_Start(a), OVIX_OK);
  ASSERT_EQ(OVIX_Start(b), OVIX_OK);
  // Registering b with a a second time returns the slot b already holds, not a new one.
  std::shared_ptr<SharedClientSlot> first = As(b)->SlotForTest(), again;
  ASSERT_EQ(As(a)->RegisterSharedClientForTest(As(b), again), OVIX_OK);
  EXPECT_EQ(again, first);
  // The device's source is replaced behind b's back: b's detach is stale.
  OvixPortHandle other = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  // Replacing device 0's registered source directly makes b's slot refer to a source that is no
  // longer active.
  capture_registry::RegisterActiveVideoDevice(0, As(other));
  ASSERT_EQ(OVIX_Stop(b), OVIX_OK);
  EXPECT_EQ(CountLogLines("Video device index=0 closed stale shared slot source=" + Ptr(a) + " client=" +
                          Ptr(b)),
            1);
  // The stale-slot report names the currently active source.
  EXPECT_EQ(CountLogLines("active=" + Ptr(other)), 1);
  EXPECT_TRUE(first->closed);
  // Puts a back as device 0's registered source, undoing the manual replacement before the test
  // ends.
  capture_registry::RegisterActiveVideoDevice(0, As(a));
}

TEST_F(Sharing, RefusedRegistrationUndoesTheRequest) {
  OvixPortHandle a = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  OvixPortHandle b = Input(0, 1280, 720, 30, OVIX_FORMAT_YUY2);
  std::shared_ptr<SharedClientSlot> slot;
  // Registration needs a running source. The rejection is logged with running=0 and
  // sharedSource=0.
  EXPECT_EQ(As(a)->RegisterSharedClientForTest(As(b), slot), OVIX_ERR_FAILED);  // a is not running
  EXPECT_EQ(CountLogLines("Register shared client rejected source=" + Ptr(a) + " client=" + Ptr(b) +
                          " running=0 sharedSource=0"),
            1);
  // A null client and a source registering itself are both argument errors.
  EXPECT_EQ(As(a)->RegisterSharedClientForTest(nullptr, slot), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(As(a)->RegisterSharedClientForTest(As(a), slot), OVIX_ERR_INVALID_ARG);
  // None of the refused registrations leaves a request behind for device 0.
  EXPECT_TRUE(capture_registry::Requests(0).empty());
}

}  // namespace
}  // namespace ovix::test
