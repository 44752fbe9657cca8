// Building the capture graph on devices that behave differently: the order
// of the connection strategies, virtual cameras, device faults, compressed
// formats and failures of the graph objects.
#include "capture_fixture.h"

namespace ovix::test {
namespace {

namespace st = platform::subtype;

// LineOf lets a test check the order of log lines, not just their count; each call reads the log
// anew, so every index is counted from the start of the log.
class GraphBuild : public CaptureTest {
 protected:
  // Index in the log of the first line containing text, or -1.
  static int LineOf(const std::string& text) {
    const auto lines = LogFileLines();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    // A missing line gives -1, which is below every real index, so any ordering check against it
    // fails.
    return -1;
  }
};

// Of the four capabilities only the last, index 3, matches 640x480 at 30 fps in YUY2. The log must
// show that entry chosen and the typed connect used, with no safe pin-media fallback.
TEST_F(GraphBuild, NegotiatedFormatIsConnectedExplicitly) {
  StartWith({OnDemandCamera("cam", {virt::Capability(st::kMJPG, 1280, 720, 30), virt::Capability(st::kYUY2, 1280, 720, 10),
                                    virt::Capability(st::kMJPG, 1920, 1080, 30), virt::Capability(st::kYUY2, 640, 480, 30)})});
  OvixPortHandle in = Input(0, 640, 480, 30, OVIX_FORMAT_YUY2);
  ASSERT_EQ(OVIX_Start(in), OVIX_OK);
  EXPECT_EQ(CountLogLines("Capture format negotiation device=0 requested=640x480 fps=30 preferredFmt=1"), 1);
  // The whole score string is matched, so any change in how capabilities are scored breaks this
  // expectation.
  EXPECT_EQ(CountLogLines("Caps[3] 640x480 fps=30 subtypeFmt=1 usable=1 score=1001513000030 better=1"), 1);
  EXPECT_EQ(CountLogLines("Preferred capture format set hr=0x00000000 requested=640x480 fps=30 selected=640x480 "
                          "fps=30 fmt=1 policy=request-max,H264,MJPG,YUY2,NV12,RGB"),
            1);
  EXPECT_EQ(CountLogLines("SampleGrabber requested subtype fmt=1 wildcardH264=0 hr=0x00000000"), 1);
  EXPECT_EQ(CountLogLines("DirectShow connect: capture -> sample grabber using selected AM_MEDIA_TYPE"), 1);
  EXPECT_EQ(CountLogLines("Connected media type 640x480 bottomUp=0 fmt=1"), 1);
  EXPECT_EQ(CountLogLines("DirectShow capture graph started"), 1);
  EXPECT_EQ(CountLogLines("safe pin-media"), 0);
  // The media type the virtual pin ended up connected with, as the device side saw it.
  auto type = virt::ConnectedType("cam");
  ASSERT_TRUE(type.has_value());
  // avgTimePerFrame is in 100 ns units: 10,000,000 / 30 = 333333 after truncation, so the
  // requested 30 fps reached the pin.
  EXPECT_EQ(type->avgTimePerFrame, 333333);
}

// The device offers only MJPG. The grabber asks for fmt=4, which matches the RGB32 frames that
// arrive, so intelligent connect must insert a decoder.
TEST_F(GraphBuild, MjpgOnlyDeviceIsDecodedToRgb32) {
  StartWith({OnDemandCamera("cam", {virt::Capability(st::kMJPG, 64, 48, 30)})});
  OvixPortHandle in = Input(0, 64, 48, 30, OVIX_FORMAT_MJPG);
  FrameCollector frames;
  OVIX_SetVideoFrameCallback(in, FrameCollector::Callback, &frames);
  ASSERT_EQ(OVIX_Start(in), OVIX_OK);
  EXPECT_EQ(CountLogLines("SampleGrabber requested subtype fmt=4 wildcardH264=0"), 1);
  EXPECT_EQ(CountLogLines("DirectShow connect: MJPG capture -> sample grabber using intelligent connect"), 1);
  EXPECT_EQ(CountLogLines("Connected media type 64x48 bottomUp=1 fmt=4"), 1);
  ASSERT_EQ(virt::DeliverFrames("cam", 2), S_OK);
  ASSERT_TRUE(frames.WaitFor(2));
  // The second frame is checked, so this covers a steady-state delivery and not only the first
  // one.
  const SeenFrame f = frames.Frames().at(1);
  EXPECT_EQ(f.frame.format, OVIX_FORMAT_RGB32);
  EXPECT_EQ(f.frame.width, 64);
  EXPECT_EQ(f.frame.height, 48);
  // 64 pixels times 4 bytes per RGB32 pixel gives a stride of 256.
  EXPECT_EQ(f.frame.stride[0], 256);
}

// The test pattern camera offers every format at every size; once MJPG is
// set, its pin offers nothing else, so the decoder goes in and the frames
// have the negotiated size, not that of the first RGB32 type it lists.
TEST_F(GraphBuild, MjpgRequestOnTheTestPatternGivesRgb32AtThatSize) {
  // Each size gets a full start and shutdown of its own. The port is destroyed at the end of each
  // pass, before that pass's local collector goes out of scope.
  const struct {
    int width, height;
  } sizes[] = {{1280, 720}, {1920, 1080}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.width);
    // The test pattern is made on-demand so frames come only from DeliverFrames.
    virt::CameraSpec spec = virt::TestPatternSpec();
    spec.realTime = false;
    StartWith({spec});
    OvixPortHandle in = Input(0, size.width, size.height, 30, OVIX_FORMAT_MJPG);
    FrameCollector frames;
    OVIX_SetVideoFrameCallback(in, FrameCollector::Callback, &frames);
    ASSERT_EQ(OVIX_Start(in), OVIX_OK);
    const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
    EXPECT_EQ(CountLogLines("selected=" + dims + " fps="), 1);
    EXPECT_EQ(CountLogLines("fmt=5 policy="), 1);  // negotiated MJPG
    EXPECT_EQ(CountLogLines("Connected media type " + dims), 1);
    ASSERT_EQ(virt::DeliverFrames(virt::kTestPatternId, 2), S_OK);
    ASSERT_TRUE(frames.WaitFor(2));
    for (const SeenFrame& f : frames.Frames()) {
      EXPECT_EQ(f.frame.format, OVIX_FORMAT_RGB32);
      EXPECT_EQ(f.frame.width, size.width);
      EXPECT_EQ(f.frame.height, size.height);
    }
    // The pin stays connected as MJPG at the requested width, so decoding to RGB32 happens after
    // the pin and not by a change of the camera's output type.
    auto type = virt::ConnectedType(virt::kTestPatternId);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(type->subtype, st::kMJPG);
    EXPECT_EQ(type->width, size.width);
    for (OvixPortHandle h : owned_) OVIX_DestroyPort(h);
    owned_.clear();
    OVIX_Shutdown();
  }
}

// This device refuses typed connects, so each strategy fails in turn. LineOf pins the sequence:
// explicit, safe pin-media attempt, its failure, intelligent-connect fallback, then the renderer
// link with a NULL media type.
TEST_F(GraphBuild, DeviceRefusingTypedConnectsEndsInIntelligentConnect) {
  auto spec = OnDemandCamera("cam", {virt::Capability(st::kYUY2, 640, 480, 30)});
  spec.refuseTypedConnect = true;
  StartWith({spec});
  OvixPortHandle in = Input(0, 640, 480, 30, OVIX_FORMAT_YUY2);
  ASSERT_EQ(OVIX_Start(in), OVIX_OK);
  const int explicitLine = LineOf("DirectShow connect: capture -> sample grabber using selected AM_MEDIA_TYPE");
  const int safeLine = LineOf("DirectShow safe pin-media attempt=1 subtype=0x32595559 size=640x480");
  const int safeFailed = LineOf("DirectShow safe pin-media connection failed hr=0x80040207");
  const int fallback = LineOf("DirectShow connect fallback: capture -> sample grabber using intelligent connect");
  const int rendererLine = LineOf("DirectShow connect fallback: sample grabber -> null renderer using NULL media type");
  EXPECT_GE(explicitLine, 0);
  EXPECT_GT(safeLine, explicitLine);
  EXPECT_GT(safeFailed, safeLine);
  EXPECT_GT(fallback, safeFailed);
  EXPECT_GT(rendererLine, fallback);
  // Even after the fallbacks, the final connected type is the requested one.
  EXPECT_EQ(CountLogLines("Connected media type 640x480 bottomUp=0 fmt=1"), 1);
}

// The table fixes which friendly names count as the virtual camera. Letter case does not matter,
// and extra words before or after can, but need not, keep a name in that group.
TEST_F(GraphBuild, VirtualCameraNamesDisableIntelligentConnect) {
  const struct {
    const char* name;
    bool virtualCamera;
  } names[] = {{"OBS Virtual Camera", true},     {"obs virtual CAMERA", true}, {"My OBS Virtual Camera 2", true},
               {"Virtual Camera by OBS", true},  {"OBS Camera", false},        {"obs Virtual Camera Plus", false}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    StartWith({OnDemandCamera("cam", {virt::Capability(st::kMJPG, 64, 48, 30)}, n.name)});
    OvixPortHandle in = Input(0, 64, 48, 30, OVIX_FORMAT_MJPG);
    // The result is kept rather than asserted, so both branches below can check it.
    const int result = OVIX_Start(in);
    EXPECT_EQ(CountLogLines("OBS Virtual Camera detected; unsafe intelligent connect fallback disabled"),
              n.virtualCamera ? 1 : 0);
    // The flag in this table decides which branch's expectations apply.
    if (n.virtualCamera) {
      // MJPG needs a decoder, which only intelligent connect inserts.
      EXPECT_EQ(result, OVIX_ERR_FAILED);
      EXPECT_EQ(CountLogLines("DirectShow MJPG intelligent connect skipped for OBS Virtual Camera"), 1);
      EXPECT_EQ(CountLogLines("DirectShow intelligent connect skipped for OBS Virtual Camera hr=0x80040207"), 1);
      EXPECT_EQ(CountLogLines("Manual video graph connect failed hr=0x80040207"), 1);
      EXPECT_EQ(CountLogLines("using intelligent connect"), 0);
      EXPECT_FALSE(virt::IsStreaming("cam"));
    } else {
      EXPECT_EQ(result, OVIX_OK);
    }
    // Cleanup is done by hand in each pass because StartWith initialises the library again on the
    // next name.
    for (OvixPortHandle h : owned_) OVIX_DestroyPort(h);
    owned_.clear();
    OVIX_Shutdown();
  }
}

// With a raw YUY2 format no decoder is needed, so the explicit connect succeeds even though
// intelligent connect is disabled for this name.
TEST_F(GraphBuild, VirtualCameraWithRawFormatUsesExplicitConnect) {
  StartWith({OnDemandCamera("cam", {virt::Capability(st::kYUY2, 640, 480, 30)}, "OBS Virtual Camera")});
  OvixPortHandle in = Input(0, 640, 480, 30, OVIX_FORMAT_YUY2);
  EXPECT_EQ(OVIX_Start(in), OVIX_OK);
  EXPECT_EQ(CountLogLines("Connected media type 640x480 bottomUp=0 fmt=1"), 1);
}

// The virtual device raises a device exception inside the explicit connect. The library must trap
// it, log its code, and let the safe pin-media strategy finish the connection, so Start still
// succeeds.
TEST_F(GraphBuild, FaultInsideAConnectIsTrappedAndTheNextStrategyRuns) {
  StartWith({OnDemandCamera("cam", {virt::Capability(st::kYUY2, 320, 240, 30)})});
  virt::RaiseFaultInConnect("cam", 0xC0000005u);
  OvixPortHandle in = Input(0, 320, 240, 30, OVIX_FORMAT_YUY2);
  ASSERT_EQ(OVIX_Start(in), OVIX_OK);
  EXPECT_EQ(CountLogLines("DirectShow explicit connect trapped device exception=0xC0000005"), 1);
  EXPECT_EQ(CountLogLines("DirectShow safe pin-media connection succeeded"), 1);
  EXPECT_EQ(CountLogLines("Connected media type 320x240 bottomUp=0 fmt=1"), 1);
}

// An H264 capability carrying an MPEG-2 video format block of 160 bytes.
TEST_F(GraphBuild, H264DeviceIsReadBackAsH264) {
  auto cap = virt::Capability(st::kH264, 640, 480, 30);
  cap.type.formatType = platform::FormatKind::Mpeg2Video;
  cap.type.cbFormat = 160;
  StartWith({OnDemandCamera("cam", {cap})});
  OvixPortHandle in = Input(0, 640, 480, 30, OVIX_FORMAT_H264);
  FrameCollector frames;
  OVIX_SetVideoFrameCallback(in, FrameCollector::Callback, &frames);
  ASSERT_EQ(OVIX_Start(in), OVIX_OK);
  // The grabber is given a wildcard type for H264 rather than a fixed format.
  EXPECT_EQ(CountLogLines("SampleGrabber requested subtype fmt=0 wildcardH264=1"), 1);
  EXPECT_EQ(CountLogLines("Connected media type 640x480 bottomUp=0 fmt=6"), 1);
  // Nine bytes of compressed data. The collector copies stride[0] bytes for formats without a
  // fixed layout, so the byte comparison covers exactly the delivered buffer.
  const std::vector<uint8_t> nal = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21};
  ASSERT_EQ(virt::DeliverBuffer("cam", nal.data(), nal.size()), S_OK);
  ASSERT_TRUE(frames.WaitFor(1));
  const SeenFrame f = frames.Frames().at(0);
  EXPECT_EQ(f.frame.format, OVIX_FORMAT_H264);
  // For a compressed frame, stride[0] carries the buffer length: 9.
  EXPECT_EQ(f.frame.stride[0], 9);
  EXPECT_EQ(f.bytes, nal);
}

// Each case makes one named platform call fail with E_FAIL. Start must fail, log that call's line
// once, leave the input stopped and the camera not streaming, and log the shared-mux retry.
TEST_F(GraphBuild, FailuresOfTheGraphObjectsTearTheGraphDown) {
  const struct {
    const char* call;
    const char* line;
  } cases[] = {
      {"CreateFilterGraph", "Create FilterGraph failed hr=0x80004005"},
      {"CreateCaptureGraphBuilder", "Create CaptureGraphBuilder2 failed hr=0x80004005"},
      {"BindToFilter", "Bind video capture filter failed hr=0x80004005"},
      {"CreateSampleGrabber", "Create SampleGrabber failed hr=0x80004005"},
      {"QuerySampleGrabber", "Query ISampleGrabber failed hr=0x80004005"},
      {"CreateNullRenderer", "Create NullRenderer failed hr=0x80004005"},
      {"SetCallback", "Set SampleGrabber callback failed hr=0x80004005"},
      {"QueryMediaControl", "Query IMediaControl failed hr=0x80004005"},
      {"Run", "DirectShow graph Run failed hr=0x80004005"},
      {"CreateDispatchThread", "Create video dispatch thread failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    StartWith({OnDemandCamera("cam", {virt::Capability(st::kYUY2, 320, 240, 30)})});
    OvixPortHandle in = Input(0, 320, 240, 30, OVIX_FORMAT_YUY2);
    // The fault is armed after Input, so device and format setup are not affected and the failure
    // lands inside Start.
    virt::FailCall(c.call, E_FAIL);
    EXPECT_EQ(OVIX_Start(in), OVIX_ERR_FAILED);
    EXPECT_EQ(CountLogLines(c.line), 1);
    EXPECT_FALSE(As(in)->IsRunning());
    EXPECT_FALSE(virt::IsStreaming("cam"));
    EXPECT_EQ(CountLogLines("Independent open failed for device index=0, try shared mux path"), 1);
    // The same input starts once the platform behaves.
    EXPECT_EQ(OVIX_Start(in), OVIX_OK);
    for (OvixPortHandle h : owned_) OVIX_DestroyPort(h);
    owned_.clear();
    OVIX_Shutdown();
    // The virtual platform is reset after shutdown, so each case starts without the previous
    // case's injected failure.
    virt::Reset();
  }
}

// The setter accepts index 1 and Start rejects it against the one device present. The second Start
// succeeds without a new Init, so Start enumerates devices again.
TEST_F(GraphBuild, InvalidDeviceIndexAfterARefresh) {
  StartWith({OnDemandCamera("cam", {virt::Capability(st::kYUY2, 320, 240, 30)})});
  OvixPortHandle in = Input(1, 320, 240, 30, OVIX_FORMAT_YUY2);
  EXPECT_EQ(OVIX_Start(in), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(CountLogLines("Invalid video device index=1 deviceCount=1"), 1);
  // A device plugged in meanwhile is found by the refresh.
  virt::AddCamera(OnDemandCamera("cam2", {virt::Capability(st::kYUY2, 320, 240, 30)}));
  EXPECT_EQ(OVIX_Start(in), OVIX_OK);
}

}  // namespace
}  // namespace ovix::test
