// Fault points: which uses of an armed call fail, counting uses, disarming;
// and the start-up bookkeeping that stands for the apartment and the media
// framework.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/fault_points.h"
#include "platform/base/media_runtime.h"
#include "platform/virtual/control.h"

namespace ovix::test {
namespace {

using platform::ArmFault;
using platform::ClearFaults;
using platform::CountUses;
using platform::FaultCheck;
using platform::FaultUses;
using platform::MediaRuntime;

constexpr char kCall[] = "TestCall";
constexpr char kOther[] = "OtherCall";

// "x" for a use that failed with the armed result, "." for one that passed.
std::string Pattern(const char* call, int uses, HRESULT armed) {
  std::string p;
  for (int i = 0; i < uses; ++i) {
    const HRESULT hr = FaultCheck(call);
    // Each FaultCheck is one use. A result that is neither the armed one nor S_OK shows as '?', so
    // any unexpected code breaks the string comparison.
    p += hr == armed ? 'x' : hr == S_OK ? '.' : '?';
  }
  return p;
}

TEST(FaultPoints, ArmedFaultFailsTheChosenUses) {
  const struct {
    int nth, times;
    const char* pattern;
  } cases[] = {
      {1, 1, "x......."},
      {3, 1, "..x....."},
      {2, 3, ".xxx...."},
      {8, 1, ".......x"},
      {9, 1, "........"},
      {1, 0, "xxxxxxxx"},
      {4, 0, "...xxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nth=" << c.nth << " times=" << c.times);
    // Uses nth through nth+times-1 fail, and times 0 fails every use from nth on. For example, {2,
    // 3} fails uses 2, 3 and 4, giving ".xxx....". With {9, 1} the armed use lies past the eight
    // checks, so all of them pass. Arming again in each case restarts the count.
    ArmFault(kCall, c.nth, E_ACCESSDENIED, c.times);
    EXPECT_EQ(Pattern(kCall, 8, E_ACCESSDENIED), c.pattern);
    // Passed uses are counted as well as failed ones, so eight checks give eight uses whatever the
    // pattern.
    EXPECT_EQ(FaultUses(kCall), 8);
    EXPECT_EQ(FaultCheck(kOther), S_OK) << "other calls are untouched";
  }
  ClearFaults();
}

TEST(FaultPoints, ArmingAgainRestartsTheCount) {
  ArmFault(kCall, 2, E_FAIL);
  EXPECT_EQ(Pattern(kCall, 1, E_FAIL), ".");
  // Re-arming zeroes the count and replaces the result, so the use made before this line is
  // forgotten. The second check after it fails with E_OUTOFMEMORY, not E_FAIL.
  ArmFault(kCall, 2, E_OUTOFMEMORY);
  EXPECT_EQ(FaultUses(kCall), 0);
  EXPECT_EQ(Pattern(kCall, 3, E_OUTOFMEMORY), ".x.");
  ClearFaults();
}

TEST(FaultPoints, CountedCallIsCountedButNeverFails) {
  EXPECT_EQ(FaultUses(kCall), 0);
  // Counting without arming: every check returns S_OK, but each one still adds a use.
  CountUses(kCall);
  EXPECT_EQ(Pattern(kCall, 5, E_FAIL), ".....");
  EXPECT_EQ(FaultUses(kCall), 5);
  EXPECT_EQ(FaultUses(kOther), 0);

  // The virt calls count uses of the same call that FaultCheck checks, so one FaultCheck shows up
  // as one use there.
  virt::CountCall(kOther);
  FaultCheck(kOther);
  EXPECT_EQ(virt::CallUses(kOther), 1);
  ClearFaults();
}

TEST(FaultPoints, ClearingDisarms) {
  const struct {
    const char* name;
    void (*clear)();
  } cases[] = {
      {"ClearFaults", [] { ClearFaults(); }},
      {"virt::Reset", [] { virt::Reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    virt::FailCall(kCall, E_FAIL, 1, 0);
    ASSERT_EQ(FaultCheck(kCall), E_FAIL);
    // Either way of clearing must undo both the armed result and the use count.
    c.clear();
    EXPECT_EQ(FaultCheck(kCall), S_OK);
    EXPECT_EQ(FaultUses(kCall), 0);
  }
}

// The apartment state is per thread: each case runs on a fresh one.
template <typename F>
void OnFreshThread(F f) {
  // Joining keeps the thread's apartment state, and its expectations, inside the case that made
  // them.
  std::thread t(f);
  t.join();
}

TEST(MediaRuntime, ApartmentIsEnteredOnceAndLeftBalanced) {
  OnFreshThread([] {
    EXPECT_EQ(MediaRuntime::ApartmentDepth(), 0);
    EXPECT_EQ(MediaRuntime::InitializeApartment(), S_OK);
    // A nested enter answers S_FALSE but still deepens the count, so it needs its own leave.
    EXPECT_EQ(MediaRuntime::InitializeApartment(), S_FALSE);
    EXPECT_EQ(MediaRuntime::ApartmentDepth(), 2);
    MediaRuntime::UninitializeApartment();
    EXPECT_EQ(MediaRuntime::ApartmentDepth(), 1);
    // This refusal leaves the depth at 1, as the single leave below shows by bringing it to 0.
    EXPECT_EQ(MediaRuntime::InitializeWorkerApartment(), RPC_E_CHANGED_MODE) << "still single-threaded";
    MediaRuntime::UninitializeApartment();
    EXPECT_EQ(MediaRuntime::ApartmentDepth(), 0);
    MediaRuntime::UninitializeApartment();  // one too many: no effect
    EXPECT_EQ(MediaRuntime::ApartmentDepth(), 0);
    EXPECT_EQ(MediaRuntime::InitializeApartment(), S_OK) << "entered afresh";
    MediaRuntime::UninitializeApartment();
  });
}

TEST(MediaRuntime, WorkerApartmentRefusesTheSingleThreadedOne) {
  OnFreshThread([] {
    EXPECT_EQ(MediaRuntime::InitializeWorkerApartment(), S_OK);
    // Depth stays 1 after this, so the refused call must not be balanced by a leave.
    EXPECT_EQ(MediaRuntime::InitializeApartment(), RPC_E_CHANGED_MODE);
    EXPECT_EQ(MediaRuntime::ApartmentDepth(), 1) << "the refused call adds nothing";
    MediaRuntime::UninitializeApartment();
    EXPECT_EQ(MediaRuntime::ApartmentDepth(), 0);
    EXPECT_EQ(MediaRuntime::InitializeApartment(), S_OK) << "free again once left";
    MediaRuntime::UninitializeApartment();
  });
}

TEST(MediaRuntime, ApartmentIsPerThread) {
  OnFreshThread([] {
    ASSERT_EQ(MediaRuntime::InitializeWorkerApartment(), S_OK);
    // The outer thread holds the worker apartment, yet this thread starts at depth 0 and may take
    // the single-threaded one.
    OnFreshThread([] {
      EXPECT_EQ(MediaRuntime::ApartmentDepth(), 0);
      EXPECT_EQ(MediaRuntime::InitializeApartment(), S_OK);
      MediaRuntime::UninitializeApartment();
    });
    MediaRuntime::UninitializeApartment();
  });
}

TEST(MediaRuntime, FaultPointsFailStartUpWithoutSideEffects) {
  OnFreshThread([] {
    virt::FailCall("CoInitializeEx", E_OUTOFMEMORY);
    EXPECT_EQ(MediaRuntime::InitializeApartment(), E_OUTOFMEMORY);
    // A failed enter adds no depth, so no leave follows it.
    EXPECT_EQ(MediaRuntime::ApartmentDepth(), 0);
    EXPECT_EQ(MediaRuntime::InitializeApartment(), S_OK) << "only the first use fails";
    MediaRuntime::UninitializeApartment();
  });

  // The start-up count is not kept per thread, so it is checked relative to this value rather than
  // to zero.
  const int before = MediaRuntime::StartupCount();
  virt::FailCall("MFStartup", E_FAIL);
  // A failed Startup leaves the count as it was. A successful one adds one, and Shutdown takes it
  // back off.
  EXPECT_EQ(MediaRuntime::Startup(0x20070, 0), E_FAIL);
  EXPECT_EQ(MediaRuntime::StartupCount(), before);
  EXPECT_EQ(MediaRuntime::Startup(0x20070, 0), S_OK);
  EXPECT_EQ(MediaRuntime::StartupCount(), before + 1);
  EXPECT_EQ(MediaRuntime::Shutdown(), S_OK);
  EXPECT_EQ(MediaRuntime::StartupCount(), before);
  // Clears the fault points and counts used here, so later tests start unarmed.
  virt::Reset();
}

}  // namespace
}  // namespace ovix::test
