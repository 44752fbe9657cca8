// Stopping an input while its consumers are busy: the waits report what
// they wait for, run calls sent to the stopping thread, and refuse to wait
// for themselves.
#include <atomic>

#include "capture_fixture.h"
#include "platform/base/sent_calls.h"
#include "support/test_ports.h"

namespace ovix::test {
namespace {

namespace st = platform::subtype;

// Every test gets one camera with a single 32x16 YUY2 mode and an input on device 0 that is
// created but not started.
class StopProtocol : public CaptureTest {
 protected:
  void SetUp() override {
    StartWith({OnDemandCamera("cam", {virt::Capability(st::kYUY2, 32, 16, 30)})});
    input_ = Input(0, 32, 16, 30, OVIX_FORMAT_YUY2);
  }
  // 32 x 16 pixels at 2 bytes each gives 1024 bytes, all set to 9. One call delivers one frame.
  HRESULT DeliverOne() {
    const std::vector<uint8_t> b(32 * 16 * 2, 9);
    return virt::DeliverBuffer("cam", b.data(), b.size());
  }
  // Waits (without sleeping blindly) until the log holds n lines with text.
  static bool AwaitLogLines(const std::string& text, int n) {
    // Polls up to 3000 times at 10 ms intervals, about 30 s in total. It returns true as soon as
    // the count reaches n and false only when time runs out.
    for (int i = 0; i < 3000; ++i) {
      if (CountLogLines(text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  OvixPortHandle input_ = nullptr;
};

// A render port that opens entered when a frame arrives and then blocks until release opens. This
// keeps a delivery stuck inside a downstream port while the test stops the input.
class BlockingPort : public RecordingPort {
 public:
  BlockingPort(Gate* entered, Gate* release)
      : RecordingPort(OVIX_PORT_VIDEO_RENDER, "blocking", nullptr), entered_(entered), release_(release) {}
  int OnVideoFrame(const OvixVideoFrame* f) override {
    entered_->Open();
    release_->Wait();
    return RecordingPort::OnVideoFrame(f);
  }

 private:
  Gate* entered_;
  Gate* release_;
};

// Stop must wait for the blocked port and report it while waiting. The report gives stage=1, the
// dispatch thread id and the port's handle with targetType=10, the render port's type. Only after
// release does the dispatch thread get joined.
TEST_F(StopProtocol, BlockedDownstreamPortIsReportedUntilItReturns) {
  Gate entered, release;
  auto* port = MakePort<BlockingPort>(&entered, &release);
  ASSERT_EQ(OVIX_Connect(input_, H(port)), OVIX_OK);
  ASSERT_EQ(OVIX_Start(input_), OVIX_OK);
  ASSERT_EQ(DeliverOne(), S_OK);
  ASSERT_TRUE(entered.WaitFor(20));
  // Stop runs on its own thread because it blocks until the port returns, and the test thread has
  // to stay free to open release.
  std::thread stopper([&] { EXPECT_EQ(OVIX_Stop(input_), OVIX_OK); });
  // The port holds on for two report periods, then returns.
  ASSERT_TRUE(AwaitLogLines("StopDirectShow dispatch still running", 2));
  release.Open();
  stopper.join();
  char target[96];
  std::snprintf(target, sizeof target, "stage=1 dispatchTid=");
  EXPECT_EQ(CountLogLines("StopDirectShow dispatch still running"), 2);
  EXPECT_EQ(CountLogLines(target), 2);
  // The same buffer is reused: it now holds the target handle and type expected in both reports.
  std::snprintf(target, sizeof target, "target=%p targetType=10", static_cast<void*>(H(port)));
  EXPECT_EQ(CountLogLines(target), 2);
  EXPECT_EQ(CountLogLines("StopDirectShow dispatch thread joined device=0"), 1);
  EXPECT_EQ(CountLogLines("Video input stop source complete device=0"), 1);
  // The one held frame still completes its delivery to the port after release.
  EXPECT_EQ(port->VideoFrames(), 1);
  OVIX_DestroyPort(H(port));
}

// With the delivery blocked in the input's own callback rather than in a port, the report shows
// stage=0 with a zero thread id, null target and type 0.
TEST_F(StopProtocol, BlockedFrameCallbackShowsNoDownstreamTarget) {
  HoldingCallback hold;
  OVIX_SetVideoFrameCallback(input_, HoldingCallback::Callback, &hold);
  ASSERT_EQ(OVIX_Start(input_), OVIX_OK);
  ASSERT_EQ(DeliverOne(), S_OK);
  ASSERT_TRUE(hold.entered.WaitFor(20));
  std::thread stopper([&] { EXPECT_EQ(OVIX_Stop(input_), OVIX_OK); });
  ASSERT_TRUE(AwaitLogLines("StopDirectShow dispatch still running", 1));
  hold.release.Open();
  stopper.join();
  EXPECT_EQ(CountLogLines("stage=0 dispatchTid=0 target=(nil) targetType=0 dispatchMs=0"), 1);
}

TEST_F(StopProtocol, StopFromInsideTheFrameCallbackIsRefused) {
  struct State {
    OvixPortHandle input;
    // A value of 1 marks "not yet called", since the results checked are OVIX_OK or negative error
    // codes. The check in the callback uses it so that only the first frame acts.
    std::atomic<int> stopResult{1}, destroyResult{1};
    Gate done;
  } state;
  state.input = input_;
  OVIX_SetVideoFrameCallback(
      input_,
      [](const OvixVideoFrame*, void* u) {
        auto* s = static_cast<State*>(u);
        if (s->stopResult != 1) return;
        // Both calls run on the dispatch thread they would have to join. Each is refused with
        // OVIX_ERR_FAILED and logs one self-join rejection, which gives the counts of 2.
        s->stopResult = OVIX_Stop(s->input);
        s->destroyResult = OVIX_DestroyPort(s->input);
        s->done.Open();
      },
      &state);
  ASSERT_EQ(OVIX_Start(input_), OVIX_OK);
  ASSERT_EQ(DeliverOne(), S_OK);
  ASSERT_TRUE(state.done.WaitFor(20));
  EXPECT_EQ(state.stopResult.load(), OVIX_ERR_FAILED);
  EXPECT_EQ(state.destroyResult.load(), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("StopDirectShow rejected self-join device=0"), 2);
  EXPECT_EQ(CountLogLines("StopDirectShow dispatch thread wait rejected device=0"), 2);
  EXPECT_EQ(CountLogLines("OVIX_DestroyPort aborted"), 1);
  // From the application's thread the destroy completes, joining the thread.
  EXPECT_EQ(OVIX_DestroyPort(input_), OVIX_OK);
  Forget(input_);
  EXPECT_EQ(CountLogLines("StopDirectShow dispatch thread joined device=0"), 1);
  EXPECT_EQ(CountLogLines("OVIX_DestroyPort complete"), 1);
}

// Once the test thread is inside OVIX_Stop, the callback sends a call to that thread and blocks
// until it runs. Stop must run sent calls while it waits for the dispatch thread, or neither side
// could finish.
TEST_F(StopProtocol, CallSentToTheStoppingThreadRunsDuringTheWait) {
  struct State {
    // Set during construction, on the test thread, which is the thread that later calls OVIX_Stop.
    uint32_t stoppingThread = sys::CurrentThreadId();
    std::atomic<bool> stopping{false};
    std::atomic<bool> ranOnStopper{false};
    Gate entered;
  } state;
  OVIX_SetVideoFrameCallback(
      input_,
      [](const OvixVideoFrame*, void* u) {
        auto* s = static_cast<State*>(u);
        s->entered.Open();
        while (!s->stopping) std::this_thread::yield();
        // Like a consumer that sends a window message to the UI thread.
        platform::SendCall(s->stoppingThread,
                           [s] { s->ranOnStopper = sys::CurrentThreadId() == s->stoppingThread; });
      },
      &state);
  ASSERT_EQ(OVIX_Start(input_), OVIX_OK);
  ASSERT_EQ(DeliverOne(), S_OK);
  ASSERT_TRUE(state.entered.WaitFor(20));
  // Set only after the callback has entered, so the sent call is issued while Stop is already
  // waiting.
  state.stopping = true;
  EXPECT_EQ(OVIX_Stop(input_), OVIX_OK);
  EXPECT_TRUE(state.ranOnStopper);
  // No wait report may show zero sent-call wakeups.
  EXPECT_EQ(CountLogLines("sentMsgWakeups=0"), 0);
  EXPECT_EQ(CountLogLines("StopDirectShow dispatch thread joined device=0"), 1);
}

// Stopping an input that never started still succeeds and logs begin and complete. It never waits
// for a dispatch thread.
TEST_F(StopProtocol, StopOfANeverStartedInput) {
  EXPECT_EQ(OVIX_Stop(input_), OVIX_OK);
  EXPECT_EQ(CountLogLines("Video input stop begin device=0 input="), 1);
  EXPECT_EQ(CountLogLines("StopDirectShow complete device=0"), 1);
  EXPECT_EQ(CountLogLines("Video input stop source complete device=0"), 1);
  EXPECT_EQ(CountLogLines("StopDirectShow begin device=0"), 1);
  EXPECT_EQ(CountLogLines("StopDirectShow waiting dispatch thread"), 0);
}

// After a stop and restart, the second frame reaches the callback but not the render port. The
// stop removed the connection, and the restart did not restore it.
TEST_F(StopProtocol, StoppedSourceIsDisconnectedFromItsConsumers) {
  RecordingPort* render = MakeRecordingPort(OVIX_PORT_VIDEO_RENDER);
  ASSERT_EQ(OVIX_Connect(input_, H(render)), OVIX_OK);
  FrameCollector frames;
  OVIX_SetVideoFrameCallback(input_, FrameCollector::Callback, &frames);
  ASSERT_EQ(OVIX_Start(input_), OVIX_OK);
  ASSERT_EQ(DeliverOne(), S_OK);
  ASSERT_TRUE(frames.WaitFor(1));
  ASSERT_EQ(OVIX_Stop(input_), OVIX_OK);
  ASSERT_EQ(OVIX_Start(input_), OVIX_OK);
  ASSERT_EQ(DeliverOne(), S_OK);
  ASSERT_TRUE(frames.WaitFor(2));
  ASSERT_EQ(OVIX_Stop(input_), OVIX_OK);  // the delivery of frame 2 is over
  EXPECT_EQ(render->VideoFrames(), 1);
  OVIX_DestroyPort(H(render));
}

// client is a shared client of input_, so its callback runs inside the source's delivery. From
// there, stopping itself or its source is refused and both keep running. From the test thread,
// both stop normally afterwards.
TEST_F(StopProtocol, SharedClientStoppingItselfOrItsSourceFromItsDeliveryIsRefused) {
  OvixPortHandle client = Input(0, 32, 16, 30, OVIX_FORMAT_YUY2);
  struct State {
    OvixPortHandle client, source;
    std::atomic<int> stopSelf{1}, stopSource{1};
    Gate done;
  } state;
  state.client = client;
  state.source = input_;
  OVIX_SetVideoFrameCallback(
      client,
      [](const OvixVideoFrame*, void* u) {
        auto* s = static_cast<State*>(u);
        if (s->stopSelf != 1) return;
        s->stopSelf = OVIX_Stop(s->client);
        s->stopSource = OVIX_Stop(s->source);
        s->done.Open();
      },
      &state);
  ASSERT_EQ(OVIX_Start(input_), OVIX_OK);
  ASSERT_EQ(OVIX_Start(client), OVIX_OK);
  ASSERT_TRUE(As(client)->IsSharedClient());
  ASSERT_EQ(DeliverOne(), S_OK);
  ASSERT_TRUE(state.done.WaitFor(20));
  EXPECT_EQ(state.stopSelf.load(), OVIX_ERR_FAILED);
  EXPECT_EQ(state.stopSource.load(), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("Video input stop rejected inside its own delivery"), 2);
  EXPECT_TRUE(As(client)->IsRunning());
  EXPECT_TRUE(As(input_)->IsRunning());
  // From the application's thread both stop normally.
  EXPECT_EQ(OVIX_Stop(client), OVIX_OK);
  EXPECT_EQ(OVIX_Stop(input_), OVIX_OK);
}

// A client destroyed on another thread while its source hands it over: the
// handoff has taken it and waits for a second client's delivery; the destroy
// completes only once the handoff no longer needs the client, and the
// handoff does not start it again.
TEST_F(StopProtocol, ClientDestroyedWhileItsSourceHandsItOver) {
  OvixPortHandle c1 = Input(0, 32, 16, 30, OVIX_FORMAT_YUY2);
  OvixPortHandle c2 = Input(0, 32, 16, 30, OVIX_FORMAT_YUY2);
  HoldingCallback held;  // holds the delivery of the first frame to c2
  OVIX_SetVideoFrameCallback(c2, HoldingCallback::Callback, &held);
  ASSERT_EQ(OVIX_Start(input_), OVIX_OK);
  ASSERT_EQ(OVIX_Start(c1), OVIX_OK);
  ASSERT_EQ(OVIX_Start(c2), OVIX_OK);
  ASSERT_EQ(DeliverOne(), S_OK);
  ASSERT_TRUE(held.entered.WaitFor(20));
  // Stop runs on another thread because the handoff waits for c2's held delivery.
  std::thread stopper([&] { EXPECT_EQ(OVIX_Stop(input_), OVIX_OK); });
  // Waits until the handoff is blocked on the in-flight delivery before destroying c1.
  ASSERT_TRUE(AwaitLogLines("Shared client slot waiting in-flight", 1));
  std::atomic<int> destroyed{1};
  // The destroy runs on another thread because it can only finish once the handoff no longer needs
  // c1.
  std::thread destroyer([&] { destroyed = OVIX_DestroyPort(c1); });
  Forget(c1);
  char stopped[96];
  std::snprintf(stopped, sizeof stopped, "OVIX_DestroyPort stopped port=%p", static_cast<void*>(c1));
  // Releases c2's delivery only after the destroy has stopped c1, so the handoff must cope with a
  // client that was stopped under it.
  ASSERT_TRUE(AwaitLogLines(stopped, 1));
  held.release.Open();
  stopper.join();
  destroyer.join();
  EXPECT_EQ(destroyed.load(), OVIX_OK);
  EXPECT_EQ(CountLogLines("Shared source handoff complete device=0"), 1);
  // Two clients were requested but only c2 was restored, and c2 became the new source.
  EXPECT_EQ(CountLogLines("restored=1 requested=2"), 1);
  EXPECT_TRUE(As(c2)->IsRunning());
  EXPECT_FALSE(As(c2)->IsSharedClient());
}

// The device index changed while an input runs takes effect at its next
// start; its stop releases the device it started on.
TEST_F(StopProtocol, DeviceIndexChangedWhileRunningReleasesTheDeviceItStartedOn) {
  // Restarts the library with two cameras so that device 1 exists. input_, made before the
  // shutdown, stays usable.
  OVIX_Shutdown();
  StartWith({OnDemandCamera("cam", {virt::Capability(st::kYUY2, 32, 16, 30)}),
             OnDemandCamera("cam2", {virt::Capability(st::kYUY2, 32, 16, 30)})});
  ASSERT_EQ(OVIX_Start(input_), OVIX_OK);
  // The index changes while the input streams on device 0. The following stop must still release
  // device 0: its camera stops and its registry entries clear.
  ASSERT_EQ(OVIX_SetVideoInputDevice(input_, 1), OVIX_OK);
  ASSERT_EQ(OVIX_Stop(input_), OVIX_OK);
  EXPECT_FALSE(virt::IsStreaming("cam"));
  EXPECT_EQ(capture_registry::FindActiveVideoSource(0), nullptr);
  EXPECT_TRUE(capture_registry::Requests(0).empty());
  // Another input opens device 0 as its own source.
  OvixPortHandle other = Input(0, 32, 16, 30, OVIX_FORMAT_YUY2);
  ASSERT_EQ(OVIX_Start(other), OVIX_OK);
  EXPECT_FALSE(As(other)->IsSharedClient());
  EXPECT_EQ(capture_registry::FindActiveVideoSource(0), As(other));
  // The next start of the first input uses device 1.
  ASSERT_EQ(OVIX_Start(input_), OVIX_OK);
  EXPECT_TRUE(virt::IsStreaming("cam2"));
  EXPECT_EQ(capture_registry::FindActiveVideoSource(1), As(input_));
  // Destroying the input releases device 1 and leaves other as device 0's source.
  ASSERT_EQ(OVIX_DestroyPort(input_), OVIX_OK);
  Forget(input_);
  EXPECT_EQ(capture_registry::FindActiveVideoSource(1), nullptr);
  EXPECT_TRUE(capture_registry::Requests(1).empty());
  EXPECT_EQ(capture_registry::FindActiveVideoSource(0), As(other));
}

}  // namespace
}  // namespace ovix::test
