// How long a port lives: a destroy issued from inside a delivery that still
// needs the port is refused, a destroy from another thread waits for the
// deliveries that hold the port, and the handle of a destroyed port never
// names another port.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovixcapture.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/test_ports.h"

namespace ovix::test {
namespace {

std::string Text(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// A frame source feeding one processor port whose frame callback destroys a
// port chosen by the case.
struct DestroyFromCallback {
  OvixPortHandle source = nullptr, port = nullptr, victim = nullptr;
  std::atomic<int> result{1};
  static void Callback(const OvixVideoFrame*, void* user) {
    auto* d = static_cast<DestroyFromCallback*>(user);
    if (d->result == 1) d->result = OVIX_DestroyPort(d->victim);
  }
};

TEST(PortLifetime, DestroyFromInsideADeliveryThatStillNeedsThePortIsRefused) {
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  const struct {
    const char* name;
    OvixPortHandle (*create)();
  } kinds[] = {
      {"video mux", OVIX_CreateVideoMux},
      {"crop", OVIX_CreateVideoCrop},
      {"colour engine", OVIX_CreateVideoColorEngine},
      {"overlay", OVIX_CreateVideoOsd},
  };
  int refusals = 0;
  for (const auto& kind : kinds) {
    for (bool destroySource : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (destroySource ? ": its source" : ": itself"));
      DestroyFromCallback d;
      d.source = OVIX_CreateVideoFrameSource();
      d.port = kind.create();
      d.victim = destroySource ? d.source : d.port;
      ASSERT_EQ(OVIX_Connect(d.source, d.port), OVIX_OK);
      ASSERT_EQ(OVIX_SetVideoFrameCallback(d.port, DestroyFromCallback::Callback, &d), OVIX_OK);
      TestFrame f(1, OVIX_FORMAT_RGB32, 16, 8);
      ASSERT_EQ(OVIX_PushVideoFrame(d.source, &f.frame), OVIX_OK);
      EXPECT_EQ(d.result.load(), OVIX_ERR_FAILED);
      ++refusals;
      // Both ports are intact: the next frame flows, and the destroy from
      // outside any delivery completes.
      RecordingPort* render = MakeRecordingPort(OVIX_PORT_VIDEO_RENDER);
      ASSERT_EQ(OVIX_Connect(d.port, H(render)), OVIX_OK);
      ASSERT_EQ(OVIX_PushVideoFrame(d.source, &f.frame), OVIX_OK);
      EXPECT_EQ(render->VideoFrames(), 1);
      EXPECT_EQ(OVIX_DestroyPort(d.source), OVIX_OK);
      EXPECT_EQ(OVIX_DestroyPort(d.port), OVIX_OK);
      EXPECT_EQ(OVIX_DestroyPort(H(render)), OVIX_OK);
    }
  }
  // The frame source's own callback may not destroy it either.
  DestroyFromCallback d;
  d.source = d.port = d.victim = OVIX_CreateVideoFrameSource();
  ASSERT_EQ(OVIX_SetVideoFrameCallback(d.source, DestroyFromCallback::Callback, &d), OVIX_OK);
  TestFrame f(1);
  ASSERT_EQ(OVIX_PushVideoFrame(d.source, &f.frame), OVIX_OK);
  EXPECT_EQ(d.result.load(), OVIX_ERR_FAILED);
  EXPECT_EQ(OVIX_DestroyPort(d.source), OVIX_OK);
  EXPECT_EQ(CountLogLines("OVIX_DestroyPort rejected inside its own delivery"), refusals + 1);
}

TEST(PortLifetime, DestroyOfASiblingStillToBeCalledIsRefused) {
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  OvixPortHandle source = OVIX_CreateVideoFrameSource();
  RecordingPort* a = MakeRecordingPort(OVIX_PORT_VIDEO_RENDER);
  RecordingPort* b = MakeRecordingPort(OVIX_PORT_VIDEO_RENDER);
  ASSERT_EQ(OVIX_Connect(source, H(a)), OVIX_OK);
  ASSERT_EQ(OVIX_Connect(source, H(b)), OVIX_OK);
  std::atomic<int> result{1};
  a->SetAction([&](const OvixVideoFrame*) { result = OVIX_DestroyPort(H(b)); });
  TestFrame f(1);
  ASSERT_EQ(OVIX_PushVideoFrame(source, &f.frame), OVIX_OK);
  EXPECT_EQ(result.load(), OVIX_ERR_FAILED);
  EXPECT_EQ(b->VideoFrames(), 1);  // the delivery went on to b, which lives
  a->SetAction(nullptr);
  EXPECT_EQ(OVIX_DestroyPort(H(b)), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(H(a)), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(source), OVIX_OK);
}

TEST(PortLifetime, DestroyFromAnotherThreadWaitsForTheDeliveryInProgress) {
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  OvixPortHandle source = OVIX_CreateVideoFrameSource();
  OvixPortHandle mux = OVIX_CreateVideoMux();
  ASSERT_EQ(OVIX_Connect(source, mux), OVIX_OK);
  struct Held {
    Gate entered, release;
    std::atomic<bool> destroyReturned{false};
    std::atomic<bool> returnedEarly{false};
  } held;
  OVIX_SetVideoFrameCallback(
      mux,
      [](const OvixVideoFrame*, void* u) {
        auto* h = static_cast<Held*>(u);
        h->entered.Open();
        h->release.Wait();
        // The mux still runs this delivery: its destroy must not be over.
        if (h->destroyReturned) h->returnedEarly = true;
      },
      &held);
  std::thread pusher([&] {
    TestFrame f(1);
    EXPECT_EQ(OVIX_PushVideoFrame(source, &f.frame), OVIX_OK);
  });
  ASSERT_TRUE(held.entered.WaitFor(20));
  std::atomic<int> destroyResult{1};
  std::thread destroyer([&] {
    destroyResult = OVIX_DestroyPort(mux);
    held.destroyReturned = true;
  });
  // The destroy has stopped the port and taken it off every list; it now
  // waits for the delivery.
  for (int i = 0; i < 2000 && CountLogLines("OVIX_DestroyPort stopped port=" + Text(mux)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(held.destroyReturned.load());
  held.release.Open();
  pusher.join();
  destroyer.join();
  EXPECT_EQ(destroyResult.load(), OVIX_OK);
  EXPECT_FALSE(held.returnedEarly.load());
  EXPECT_EQ(OVIX_DestroyPort(source), OVIX_OK);
}

TEST(PortLifetime, AStaleHandleNeverNamesANewPort) {
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  OvixPortHandle stale = OVIX_CreateVideoMux();
  ASSERT_EQ(OVIX_DestroyPort(stale), OVIX_OK);
  // The allocator hands the freed memory to the next port of that size; its
  // handle must still differ, however often that happens.
  std::vector<OvixPortHandle> fresh;
  for (int i = 0; i < 64; ++i) {
    OvixPortHandle h = OVIX_CreateVideoMux();
    ASSERT_NE(h, stale);
    fresh.push_back(h);
    if (i % 2 == 0) {
      ASSERT_EQ(OVIX_DestroyPort(h), OVIX_OK);
      EXPECT_EQ(OVIX_DestroyPort(h), OVIX_ERR_INVALID_ARG);
      fresh.pop_back();
    }
  }
  EXPECT_EQ(OVIX_DestroyPort(stale), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_Start(stale), OVIX_ERR_INVALID_ARG);
  OvixPortHandle source = OVIX_CreateVideoFrameSource();
  EXPECT_EQ(OVIX_Connect(source, stale), OVIX_ERR_INVALID_ARG);
  // Every new port is untouched by the stale handle.
  for (OvixPortHandle h : fresh) {
    EXPECT_EQ(OVIX_Connect(source, h), OVIX_OK);
    EXPECT_EQ(OVIX_DestroyPort(h), OVIX_OK);
  }
  // Log lines show the handle the application holds.
  EXPECT_EQ(CountLogLines("OVIX_DestroyPort complete port=" + Text(stale) + " type=20"), 1);
  EXPECT_EQ(OVIX_DestroyPort(source), OVIX_OK);
}

TEST(PortLifetime, StaleHandlesUsedWhilePortsComeAndGoOnOtherThreads) {
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  OvixPortHandle source = OVIX_CreateVideoFrameSource();
  std::atomic<OvixPortHandle> last{nullptr};
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t) {
    churn.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        OvixPortHandle mux = OVIX_CreateVideoMux();
        OVIX_Connect(source, mux);
        last = mux;
        EXPECT_EQ(OVIX_DestroyPort(mux), OVIX_OK);
      }
    });
  }
  std::thread user([&] {
    TestFrame f(1);
    while (!done) {
      OvixPortHandle h = last.load();
      // Either still live or refused; never another port, never freed memory.
      const int r = OVIX_Start(h);
      EXPECT_TRUE(r == OVIX_OK || r == OVIX_ERR_INVALID_ARG) << r;
      OVIX_PushVideoFrame(source, &f.frame);
      OVIX_Disconnect(source, h);
    }
  });
  for (auto& t : churn) t.join();
  done = true;
  user.join();
  EXPECT_EQ(OVIX_DestroyPort(source), OVIX_OK);
}

}  // namespace
}  // namespace ovix::test
