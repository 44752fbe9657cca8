// Start-up and shut-down of the library: the creators' rule, repeated and
// failed start-ups, versions and the default pipeline mode.
#include <gtest/gtest.h>

#include "ovixcapture.h"
#include "platform/base/media_runtime.h"
#include "platform/virtual/control.h"
#include "support/log_capture.h"
#include "support/test_ports.h"

namespace ovix::test {
namespace {

using platform::MediaRuntime;

using Creator = OvixPortHandle (*)();
// Each creator paired with the port type its port must report.
const struct {
  const char* name;
  Creator create;
  int32_t type;
} kCreators[] = {
    {"OVIX_CreateVideoFrameSource", OVIX_CreateVideoFrameSource, OVIX_PORT_VIDEO_FRAME_SOURCE},
    {"OVIX_CreateVideoMux", OVIX_CreateVideoMux, OVIX_PORT_VIDEO_MUX},
    {"OVIX_CreateAudioMux", OVIX_CreateAudioMux, OVIX_PORT_AUDIO_MUX},
};

// For each creator: null before OVIX_Init, a port of the expected type after it, and null again
// after OVIX_Shutdown. The port is destroyed before the shutdown.
TEST(Lifecycle, CreatorsReturnNullUnlessInitialised) {
  for (const auto& c : kCreators) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.create(), nullptr) << "before OVIX_Init";
    ASSERT_EQ(OVIX_Init(), OVIX_OK);
    OvixPortHandle port = c.create();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(OvixPortBase::FromHandle(port)->Type(), c.type);
    EXPECT_EQ(OVIX_DestroyPort(port), OVIX_OK);
    OVIX_Shutdown();
    EXPECT_EQ(c.create(), nullptr) << "after OVIX_Shutdown";
  }
}

// Ports created between Init and Shutdown keep working after Shutdown: connect, callback, start,
// push, stop, disconnect and destroy all succeed.
TEST(Lifecycle, PortsMadeBeforeShutdownStillWorkAfterIt) {
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  OvixPortHandle source = OVIX_CreateVideoFrameSource();
  OvixPortHandle mux = OVIX_CreateVideoMux();
  ASSERT_NE(source, nullptr);
  ASSERT_NE(mux, nullptr);
  OVIX_Shutdown();

  int frames = 0;
  EXPECT_EQ(OVIX_Connect(source, mux), OVIX_OK);
  EXPECT_EQ(OVIX_SetVideoFrameCallback(
                mux, [](const OvixVideoFrame*, void* u) { ++*static_cast<int*>(u); }, &frames),
            OVIX_OK);
  EXPECT_EQ(OVIX_Start(source), OVIX_OK);
  TestFrame f(3);
  EXPECT_EQ(OVIX_PushVideoFrame(source, &f.frame), OVIX_OK);
  // Checked right after the push with no wait, so the pushed frame reaches the mux callback before
  // OVIX_PushVideoFrame returns.
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(OVIX_Stop(source), OVIX_OK);
  EXPECT_EQ(OVIX_Disconnect(source, mux), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(source), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(mux), OVIX_OK);
}

// Each Init repeats logging and device enumeration and enters the apartment again, giving depth 2.
// One Shutdown leaves depth 1 and no devices. The test then undoes the remaining apartment entry
// and media runtime itself.
TEST(Lifecycle, InitTwiceRepeatsEveryStepAndShutdownBalancesTheLast) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  EXPECT_EQ(CountLogLines("OVIX_Init version=6.2.3 defaultPipelineMode=0"), 2);
  EXPECT_EQ(CountLogLines("Device enum completed video=1 audioInput=1 audioRender=1"), 2);
  EXPECT_EQ(MediaRuntime::ApartmentDepth(), 2);
  EXPECT_EQ(OVIX_GetVideoDeviceCount(), 1);
  EXPECT_EQ(OVIX_Shutdown(), OVIX_OK);
  EXPECT_EQ(MediaRuntime::ApartmentDepth(), 1);  // one apartment entry per successful call
  EXPECT_EQ(OVIX_GetVideoDeviceCount(), 0);
  MediaRuntime::UninitializeApartment();
  MediaRuntime::Shutdown();
}

// Shutdown without Init succeeds twice, leaves the media runtime startup count and apartment depth
// untouched, and is still logged.
TEST(Lifecycle, ShutdownWithoutInitIsHarmless) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  const int startups = MediaRuntime::StartupCount();
  EXPECT_EQ(OVIX_Shutdown(), OVIX_OK);
  EXPECT_EQ(OVIX_Shutdown(), OVIX_OK);
  EXPECT_EQ(MediaRuntime::StartupCount(), startups);
  EXPECT_EQ(MediaRuntime::ApartmentDepth(), 0);
  EXPECT_GE(CountLogLines("] OVIX_Shutdown"), 1);
}

// An injected E_FAIL from MFStartup makes Init fail and undo its apartment entry. Creators then
// return null and queries report not-initialised. The failure, shown as 0x80004005, is the line
// just before the log's closing line.
TEST(Lifecycle, MediaStartupFailureUndoesTheApartmentAndClosesTheLog) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  virt::FailCall("MFStartup", E_FAIL);
  EXPECT_EQ(OVIX_Init(), OVIX_ERR_FAILED);
  EXPECT_EQ(MediaRuntime::ApartmentDepth(), 0);
  EXPECT_EQ(OVIX_CreateVideoMux(), nullptr);
  EXPECT_EQ(OVIX_GetVideoDeviceInfo(0, nullptr), OVIX_ERR_NOT_INITIALIZED);
  auto lines = LogFileLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("MFStartup failed hr=0x80004005"), std::string::npos);
  EXPECT_EQ(lines.back(), "==== ovixcapture log closed ====");
  // Logging stays on: the next start-up appends to the same file.
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  EXPECT_EQ(CountLogLines("MFStartup failed"), 1);
  EXPECT_EQ(CountLogLines("==== ovixcapture log started"), 2);
}

// When the apartment is refused, Init fails before logging anything or starting the media runtime.
TEST(Lifecycle, ApartmentRefusedFailsWithoutChangingAnything) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  const std::string before = ReadLogFile();
  const int startups = MediaRuntime::StartupCount();
  virt::FailCall("CoInitializeEx", E_OUTOFMEMORY);
  EXPECT_EQ(OVIX_Init(), OVIX_ERR_FAILED);
  EXPECT_EQ(ReadLogFile(), before);  // nothing logged
  EXPECT_EQ(MediaRuntime::StartupCount(), startups);
  EXPECT_EQ(MediaRuntime::ApartmentDepth(), 0);
  EXPECT_EQ(OVIX_GetVideoDeviceCount(), 0);
}

// The thread already has a worker apartment. Init still succeeds, and Shutdown leaves that
// apartment entry in place.
TEST(Lifecycle, ThreadInAnotherApartmentStartsWithoutOwningIt) {
  ASSERT_EQ(MediaRuntime::InitializeWorkerApartment(), S_OK);
  EXPECT_EQ(OVIX_Init(), OVIX_OK);
  EXPECT_EQ(OVIX_GetVideoDeviceCount(), 1);
  OVIX_Shutdown();
  EXPECT_EQ(MediaRuntime::ApartmentDepth(), 1);  // the library did not take the thread's apartment away
  MediaRuntime::UninitializeApartment();
}

TEST(Lifecycle, Versions) {
  EXPECT_STREQ(OVIX_GetVersion(), "6.2.3");
  // 60203 is 6*10000 + 2*100 + 3.
  EXPECT_EQ(OVIX_GetApiVersion(), 60203);
  OvixVersion v{-1, -1, -1};
  OVIX_GetVersionEx(&v);
  EXPECT_EQ(v.major, 6);
  EXPECT_EQ(v.minor, 2);
  EXPECT_EQ(v.patch, 3);
  // A null output pointer is accepted.
  OVIX_GetVersionEx(nullptr);
}

TEST(Lifecycle, DefaultPipelineMode) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  const struct {
    int mode;
    int result;
    int after;
  } cases[] = {{1, 0, 1}, {2, -2, 1}, {-1, -2, 1}, {0, 0, 0}, {INT32_MIN, -2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(OVIX_SetDefaultPipelineMode(c.mode), c.result);
    EXPECT_EQ(OVIX_GetDefaultPipelineMode(), c.after);
  }
  EXPECT_EQ(CountLogLines("Set default SDK pipeline mode=1"), 1);
  EXPECT_EQ(CountLogLines("Set default SDK pipeline mode=0"), 1);
  EXPECT_EQ(CountLogLines("pipeline mode=2"), 0);
  // Survives a start-up and shows in its line.
  OVIX_SetDefaultPipelineMode(1);
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  EXPECT_EQ(CountLogLines("OVIX_Init version=6.2.3 defaultPipelineMode=1"), 1);
  OVIX_Shutdown();
  EXPECT_EQ(OVIX_GetDefaultPipelineMode(), 1);
  OVIX_SetDefaultPipelineMode(0);
}

TEST(Lifecycle, StartAndStopOnPortsWithoutStateOfTheirOwn) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  OvixPortHandle mux = OVIX_CreateVideoMux();
  // A null port is rejected before anything is logged.
  EXPECT_EQ(OVIX_Start(nullptr), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_Stop(nullptr), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(CountLogLines("OVIX_Start port="), 0);
  EXPECT_EQ(OVIX_Start(mux), OVIX_OK);
  EXPECT_EQ(OVIX_Stop(mux), OVIX_OK);
  char start[96], stop[96];
  // A mux has no state of its own to start or stop, yet both calls succeed and are logged with
  // type=20.
  std::snprintf(start, sizeof start, "OVIX_Start port=%p type=20 result=0", static_cast<void*>(mux));
  std::snprintf(stop, sizeof stop, "OVIX_Stop port=%p type=20 result=0", static_cast<void*>(mux));
  EXPECT_EQ(CountLogLines(start), 1);
  EXPECT_EQ(CountLogLines(stop), 1);
  OVIX_DestroyPort(mux);
}

}  // namespace
}  // namespace ovix::test
