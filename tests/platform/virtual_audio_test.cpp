// The virtual audio endpoints, driven through the platform's endpoint
// enumerator as the audio ports use it: endpoint lookup, the capture stream
// and its pushed packets, the real-time test tone in every sample layout, the
// render stream and what it records, and the fault points of every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_endpoint_provider.h"
#include "platform/virtual/control.h"

namespace ovix::test {
namespace {

using platform::AudioCaptureClient;
using platform::AudioClient;
using platform::AudioDeviceEnumerator;
using platform::AudioEndpoint;
using platform::AudioEndpointCollection;
using platform::AudioFlow;
using platform::AudioRenderClient;
using platform::FloatWaveFormat;
using platform::PcmWaveFormat;
using platform::WaitEvent;
using platform::WaveFormat;
using virt::EndpointSpec;

// Ids for endpoints added per test; each test's AddEndpoint call decides their format and flags.
constexpr char kMic[] = "test:mic";
constexpr char kSpeaker[] = "test:speaker";
// Buffer duration in 100-ns units: 2,000,000 is 200 ms, which at 44.1 kHz gives the 8820 frames
// the tests expect.
constexpr int64_t kBuffer200ms = 2'000'000;
// Wait limit for events and for the capture start; a passing run returns long before it.
constexpr int kPatienceMs = 20'000;  // only ever waited out on failure
// The failure result armed by VirtualAudioFaults; each faulted call must return exactly this
// value.
constexpr HRESULT kInjected = MakeHr(0x80070000u | 5u);

// Builds a spec whose friendly name is derived from the id, with a float stereo 48 kHz mix by
// default. Callers adjust fields such as isDefault, realTime, bufferFrames or padding before
// AddEndpoint.
EndpointSpec Endpoint(AudioFlow flow, const char* id, WaveFormat mix = FloatWaveFormat(48000, 2)) {
  EndpointSpec s;
  s.flow = flow;
  s.id = id;
  s.friendlyName = std::string("Name of ") + id;
  s.mixFormat = mix;
  return s;
}

// Returns null when the enumerator cannot be created or the id is not found, so callers check one
// pointer instead of two results. The enumerator is destroyed on return while the endpoint is
// kept.
std::unique_ptr<AudioEndpoint> DeviceOf(const std::string& id) {
  std::unique_ptr<AudioDeviceEnumerator> e;
  std::unique_ptr<AudioEndpoint> device;
  if (Succeeded(AudioDeviceEnumerator::Create(e))) e->GetDevice(id, device);
  return device;
}

// Null if the device is not found or activation fails.
std::unique_ptr<AudioClient> Activate(const std::string& id) {
  std::unique_ptr<AudioClient> client;
  if (auto device = DeviceOf(id)) device->Activate(client);
  return client;
}

// The result of GetId is ignored, so a failure gives an empty id.
std::string IdOf(AudioEndpoint& e) {
  std::string id;
  e.GetId(id);
  return id;
}

// The result of Create is ignored; a failure leaves the pointer null.
std::shared_ptr<WaitEvent> NewEvent() {
  std::shared_ptr<WaitEvent> event;
  WaitEvent::Create(event);
  return event;
}

// A timeout of 0 only polls. The wait's error code is discarded, so a failed wait reads as not
// signalled.
bool Signaled(WaitEvent& event, int timeoutMs = kPatienceMs) {
  int error = 0;
  return event.Wait(timeoutMs, error) == WaitEvent::Result::Signaled;
}

// An initialised, event-driven capture stream with its service.
struct Capture {
  std::unique_ptr<AudioClient> client;
  std::unique_ptr<AudioCaptureClient> service;
  // Created by the member initialiser before the constructor body runs, so the body can pass it to
  // SetEventHandle, which takes a shared_ptr.
  std::shared_ptr<WaitEvent> event = NewEvent();

  // Uses the endpoint's own mix format, so shared-mode Initialize accepts it. On any failure the
  // constructor returns early with service still null, which each test checks with ASSERT_NE.
  explicit Capture(const std::string& id, int64_t duration = kBuffer200ms) : client(Activate(id)) {
    if (!client) return;
    WaveFormat mix;
    client->GetMixFormat(mix);
    if (Failed(client->Initialize(platform::kShareModeShared, platform::kStreamFlagsEventCallback, duration, 0, mix)))
      return;
    client->SetEventHandle(event);
    client->GetCaptureClient(service);
  }
  // Stops the stream at scope exit so a started tone generator does not outlive its test; the
  // result is ignored.
  ~Capture() {
    if (client) client->Stop();
  }
};

// An initialised render stream of format (auto-converting) with its service.
struct Render {
  std::unique_ptr<AudioClient> client;
  std::unique_ptr<AudioRenderClient> service;
  // Keeps the result of Initialize for tests to assert on. E_FAIL here means activation itself
  // failed and Initialize never ran.
  HRESULT initialized = E_FAIL;

  // Asks for automatic PCM conversion with default-quality resampling, so plain PCM formats other
  // than the mix are accepted, as the render Initialize test shows.
  explicit Render(const std::string& id, const WaveFormat& format = FloatWaveFormat(48000, 2)) : client(Activate(id)) {
    if (!client) return;
    initialized = client->Initialize(platform::kShareModeShared,
                                     platform::kStreamFlagsAutoConvertPcm | platform::kStreamFlagsSrcDefaultQuality,
                                     kBuffer200ms, 0, format);
    if (Succeeded(initialized)) client->GetRenderClient(service);
  }
};

// Deterministic pattern: byte i is seed + 7*i modulo 256, so seed 3 gives 3, 10, 17, and so on.
// Different seeds keep the payloads of different packets apart.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// ---- endpoints -------------------------------------------------------------

TEST(VirtualAudioEndpoints, BuiltInsAreListedByFlowAndFoundById) {
  // The built-ins are a test-tone capture endpoint and a null-speaker render endpoint. Each flow
  // lists only its own, and both lookup by id and the default lookup return it.
  std::unique_ptr<AudioDeviceEnumerator> e;
  ASSERT_EQ(AudioDeviceEnumerator::Create(e), S_OK);
  struct Case {
    AudioFlow flow;
    const char* id;
    const char* name;
  };
  for (const Case& c : {Case{AudioFlow::Capture, virt::kTestToneId, virt::kTestToneName},
                        Case{AudioFlow::Render, virt::kNullSpeakerId, virt::kNullSpeakerName}}) {
    SCOPED_TRACE(c.id);
    std::unique_ptr<AudioEndpointCollection> list;
    ASSERT_EQ(e->EnumAudioEndpoints(c.flow, list), S_OK);
    uint32_t count = 0;
    ASSERT_EQ(list->GetCount(count), S_OK);
    ASSERT_EQ(count, 1u);  // the built-in of its flow only
    std::unique_ptr<AudioEndpoint> item;
    ASSERT_EQ(list->Item(0, item), S_OK);
    std::string name;
    EXPECT_EQ(item->ReadFriendlyName(name), S_OK);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(IdOf(*item), c.id);

    std::unique_ptr<AudioEndpoint> byId;
    ASSERT_EQ(e->GetDevice(c.id, byId), S_OK);
    EXPECT_EQ(IdOf(*byId), c.id);
    std::unique_ptr<AudioEndpoint> byDefault;
    ASSERT_EQ(e->GetDefaultAudioEndpoint(c.flow, byDefault), S_OK);
    EXPECT_EQ(IdOf(*byDefault), c.id);
  }
  // An unknown id fails with E_NOTFOUND and leaves the output null.
  std::unique_ptr<AudioEndpoint> none;
  EXPECT_EQ(e->GetDevice("no:such:endpoint", none), platform::E_NOTFOUND);
  EXPECT_EQ(none, nullptr);

  // The built-in formats: float stereo at 48 kHz on both.
  for (const char* id : {virt::kTestToneId, virt::kNullSpeakerId}) {
    auto client = Activate(id);
    ASSERT_NE(client, nullptr);
    WaveFormat mix;
    ASSERT_EQ(client->GetMixFormat(mix), S_OK);
    EXPECT_EQ(mix.formatTag, platform::kWaveFormatIeeeFloat);
    EXPECT_EQ(mix.channels, 2);
    EXPECT_EQ(mix.samplesPerSec, 48000u);
    // Float stereo: 4 bytes times 2 channels gives a block align of 8.
    EXPECT_EQ(mix.blockAlign, 8);
  }
}

// ClearDevices removes the built-ins too, so with nothing registered the default lookup fails.
// After that, the first endpoint added for a flow is its default until one is marked; capture:c is
// added last and still wins.
TEST(VirtualAudioEndpoints, DefaultIsTheMarkedEndpointElseTheFirstOfItsFlow) {
  virt::ClearDevices();
  std::unique_ptr<AudioDeviceEnumerator> e;
  ASSERT_EQ(AudioDeviceEnumerator::Create(e), S_OK);
  std::unique_ptr<AudioEndpoint> got;
  EXPECT_EQ(e->GetDefaultAudioEndpoint(AudioFlow::Capture, got), platform::E_NOTFOUND);

  virt::AddEndpoint(Endpoint(AudioFlow::Render, "render:a"));
  virt::AddEndpoint(Endpoint(AudioFlow::Capture, "capture:a"));
  virt::AddEndpoint(Endpoint(AudioFlow::Capture, "capture:b"));
  ASSERT_EQ(e->GetDefaultAudioEndpoint(AudioFlow::Capture, got), S_OK);
  EXPECT_EQ(IdOf(*got), "capture:a");

  EndpointSpec marked = Endpoint(AudioFlow::Capture, "capture:c");
  marked.isDefault = true;
  virt::AddEndpoint(marked);
  ASSERT_EQ(e->GetDefaultAudioEndpoint(AudioFlow::Capture, got), S_OK);
  EXPECT_EQ(IdOf(*got), "capture:c");
  ASSERT_EQ(e->GetDefaultAudioEndpoint(AudioFlow::Render, got), S_OK);
  EXPECT_EQ(IdOf(*got), "render:a");

  // GetDevice spans both flows.
  ASSERT_EQ(e->GetDevice("render:a", got), S_OK);
  EXPECT_EQ(IdOf(*got), "render:a");
}

// ---- capture ---------------------------------------------------------------

TEST(VirtualAudioCapture, InitializeTakesOnlyTheMixFormatInSharedMode) {
  // In shared mode, capture Initialize accepts only a format equal to the endpoint's mix. Each
  // refused case differs from it, including the same PCM wrapped as extensible and an exclusive
  // share mode passed as 1.
  const WaveFormat mix = PcmWaveFormat(44100, 2, 16);
  virt::AddEndpoint(Endpoint(AudioFlow::Capture, kMic, mix));

  struct Case {
    const char* what;
    uint32_t shareMode;
    WaveFormat format;
  };
  WaveFormat otherBlock = mix;
  otherBlock.blockAlign = 8;
  const Case refused[] = {
      {"float", platform::kShareModeShared, FloatWaveFormat(44100, 2)},
      {"other rate", platform::kShareModeShared, PcmWaveFormat(48000, 2, 16)},
      {"mono", platform::kShareModeShared, PcmWaveFormat(44100, 1, 16)},
      {"24-bit", platform::kShareModeShared, PcmWaveFormat(44100, 2, 24)},
      {"other block", platform::kShareModeShared, otherBlock},
      {"extensible", platform::kShareModeShared, platform::ExtensibleWaveFormat(platform::kSubFormatPcm, 44100, 2, 16)},
      {"exclusive", 1, mix},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto client = Activate(kMic);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Initialize(c.shareMode, 0, kBuffer200ms, 0, c.format), platform::AUDCLNT_E_UNSUPPORTED_FORMAT);
  }

  // Before Initialize, every stream call reports not-initialised. Pushing a packet fails too,
  // because the endpoint has no initialised stream to receive it.
  auto client = Activate(kMic);
  ASSERT_NE(client, nullptr);
  uint32_t frames = 0;
  std::unique_ptr<AudioCaptureClient> service;
  EXPECT_EQ(client->GetBufferSize(frames), platform::AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->GetCurrentPadding(frames), platform::AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->SetEventHandle(NewEvent()), platform::AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->GetCaptureClient(service), platform::AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Start(), platform::AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Stop(), platform::AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Reset(), platform::AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(virt::PushCapturePacket(kMic, nullptr, 10), E_UNEXPECTED);  // no initialised stream yet

  ASSERT_EQ(client->Initialize(platform::kShareModeShared, 0, kBuffer200ms, 0, mix), S_OK);
  EXPECT_EQ(client->Initialize(platform::kShareModeShared, 0, kBuffer200ms, 0, mix),
            platform::AUDCLNT_E_ALREADY_INITIALIZED);
  ASSERT_EQ(client->GetBufferSize(frames), S_OK);
  EXPECT_EQ(frames, 8820u);  // 200 ms at 44.1 kHz
  std::unique_ptr<AudioRenderClient> render;
  // A capture stream refuses the render service and leaves the output null.
  EXPECT_EQ(client->GetRenderClient(render), E_NOINTERFACE);
  EXPECT_EQ(render, nullptr);
  EXPECT_EQ(client->GetCaptureClient(service), S_OK);
  EXPECT_NE(service, nullptr);
}

// Packets are queued in push order. Each GetBuffer returns the next one with its flags, a position
// equal to the running frame total, and exactly the pushed bytes.
TEST(VirtualAudioCapture, PushedPacketsComeBackInOrderWithFlagsAndExactBytes) {
  const WaveFormat mix = PcmWaveFormat(48000, 2, 16);
  virt::AddEndpoint(Endpoint(AudioFlow::Capture, kMic, mix));
  Capture cap(kMic);
  ASSERT_NE(cap.service, nullptr);

  struct Pushed {
    uint32_t frames;
    uint32_t flags;
    bool hasData;
  };
  const Pushed pushed[] = {{480, 0, true},
                           {100, platform::kBufferFlagsDataDiscontinuity, true},
                           {240, platform::kBufferFlagsSilent, false},
                           {7, platform::kBufferFlagsTimestampError, true}};
  std::vector<std::vector<uint8_t>> payloads;
  uint64_t totalFrames = 0;
  for (size_t i = 0; i < std::size(pushed); ++i) {
    // Payload size is frames times block align: 480 frames at 4 bytes (16-bit stereo) is 1920
    // bytes. Seeds 0, 31, 62 and 93 make each packet's bytes differ.
    payloads.push_back(Bytes(pushed[i].frames * mix.blockAlign, static_cast<uint8_t>(i * 31)));
    // A null data pointer pushes a packet with no bytes, as the silent case does.
    ASSERT_EQ(virt::PushCapturePacket(kMic, pushed[i].hasData ? payloads.back().data() : nullptr, pushed[i].frames,
                                      pushed[i].flags),
              S_OK);
    EXPECT_TRUE(Signaled(*cap.event, 0)) << "packet " << i;  // every push sets the event
    totalFrames += pushed[i].frames;
  }
  EXPECT_EQ(virt::PendingCapturePackets(kMic), std::size(pushed));
  uint32_t padding = 0;
  ASSERT_EQ(cap.client->GetCurrentPadding(padding), S_OK);
  // Padding counts every queued frame: 480 + 100 + 240 + 7 = 827.
  EXPECT_EQ(padding, totalFrames);

  uint64_t expectedPosition = 0;
  for (size_t i = 0; i < std::size(pushed); ++i) {
    SCOPED_TRACE(i);
    uint32_t next = 0;
    ASSERT_EQ(cap.service->GetNextPacketSize(next), S_OK);
    EXPECT_EQ(next, pushed[i].frames);
    uint8_t* data = nullptr;
    uint32_t frames = 0, flags = 0;
    uint64_t position = ~0ull, qpc = 0;
    ASSERT_EQ(cap.service->GetBuffer(data, frames, flags, &position, &qpc), S_OK);
    EXPECT_EQ(frames, pushed[i].frames);
    EXPECT_EQ(flags, pushed[i].flags);
    // Positions run 0, 480, 580, 820: each packet starts where the previous one ended.
    EXPECT_EQ(position, expectedPosition);
    expectedPosition += frames;
    if (!pushed[i].hasData) {
      EXPECT_EQ(data, nullptr);
      continue;  // consumed as handed out: the next GetBuffer needs no release
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(data, data + frames * mix.blockAlign), payloads[i]);
    ASSERT_EQ(cap.service->ReleaseBuffer(frames), S_OK);
  }
  EXPECT_EQ(virt::PendingCapturePackets(kMic), 0u);

  // The outputs are seeded with junk, so the test sees that an empty read overwrites them.
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  uint32_t frames = 99, flags = 99;
  // An empty queue is a success code, not a failure, so draining loops must test for it
  // explicitly.
  EXPECT_EQ(cap.service->GetBuffer(data, frames, flags, nullptr, nullptr), platform::AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(frames, 0u);
  uint32_t next = 99;
  ASSERT_EQ(cap.service->GetNextPacketSize(next), S_OK);
  EXPECT_EQ(next, 0u);
}

// Only one packet can be held at a time, and ReleaseBuffer must give either its full frame count
// or zero.
TEST(VirtualAudioCapture, HeldPacketMustBeReleasedWithItsFrameCount) {
  virt::AddEndpoint(Endpoint(AudioFlow::Capture, kMic));
  Capture cap(kMic);
  ASSERT_NE(cap.service, nullptr);
  // The default mix is float stereo at 8 bytes a frame, so 10 and 20 frames are 80 and 160 bytes.
  const auto first = Bytes(10 * 8, 1), second = Bytes(20 * 8, 2);
  ASSERT_EQ(virt::PushCapturePacket(kMic, first.data(), 10), S_OK);
  ASSERT_EQ(virt::PushCapturePacket(kMic, second.data(), 20), S_OK);

  EXPECT_EQ(cap.service->ReleaseBuffer(10), platform::AUDCLNT_E_OUT_OF_ORDER);  // nothing held
  uint8_t* data = nullptr;
  uint32_t frames = 0, flags = 0;
  ASSERT_EQ(cap.service->GetBuffer(data, frames, flags, nullptr, nullptr), S_OK);
  ASSERT_EQ(frames, 10u);
  // A second GetBuffer while the first packet is still held is refused as out of order.
  EXPECT_EQ(cap.service->GetBuffer(data, frames, flags, nullptr, nullptr), platform::AUDCLNT_E_OUT_OF_ORDER);
  // A partial count (9 of 10) is rejected; the packet is never split.
  EXPECT_EQ(cap.service->ReleaseBuffer(9), platform::AUDCLNT_E_INVALID_SIZE);
  // Releasing none keeps the packet: it is handed out again.
  EXPECT_EQ(cap.service->ReleaseBuffer(0), S_OK);
  ASSERT_EQ(cap.service->GetBuffer(data, frames, flags, nullptr, nullptr), S_OK);
  ASSERT_EQ(frames, 10u);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 80), first);
  EXPECT_EQ(cap.service->ReleaseBuffer(10), S_OK);
  ASSERT_EQ(cap.service->GetBuffer(data, frames, flags, nullptr, nullptr), S_OK);
  EXPECT_EQ(frames, 20u);
  EXPECT_EQ(cap.service->ReleaseBuffer(20), S_OK);
}

// Two streams on one endpoint: pushes reach only the most recently initialised one, and only its
// event is set.
TEST(VirtualAudioCapture, PacketsGoToTheNewestStreamAndResetDropsThem) {
  virt::AddEndpoint(Endpoint(AudioFlow::Capture, kMic));
  Capture older(kMic);
  Capture newer(kMic);
  ASSERT_NE(older.service, nullptr);
  ASSERT_NE(newer.service, nullptr);
  // Queued even before Start.
  ASSERT_EQ(virt::PushCapturePacket(kMic, nullptr, 5), S_OK);
  ASSERT_EQ(virt::PushCapturePacket(kMic, nullptr, 6), S_OK);
  EXPECT_FALSE(Signaled(*older.event, 0));
  EXPECT_TRUE(Signaled(*newer.event, 0));
  uint32_t next = 0;
  ASSERT_EQ(older.service->GetNextPacketSize(next), S_OK);
  EXPECT_EQ(next, 0u);
  ASSERT_EQ(newer.service->GetNextPacketSize(next), S_OK);
  EXPECT_EQ(next, 5u);

  ASSERT_EQ(newer.client->Start(), S_OK);
  // Reset is refused while the stream runs, so it must follow Stop. Only Reset empties the queue.
  EXPECT_EQ(newer.client->Reset(), platform::AUDCLNT_E_NOT_STOPPED);
  ASSERT_EQ(newer.client->Stop(), S_OK);
  EXPECT_EQ(virt::PendingCapturePackets(kMic), 2u);  // stopping keeps them
  ASSERT_EQ(newer.client->Reset(), S_OK);
  EXPECT_EQ(virt::PendingCapturePackets(kMic), 0u);

  // With the newest gone, the older stream is the target again.
  newer.service.reset();
  newer.client.reset();
  // The push now lands on the older stream, which saw none of the earlier packets.
  ASSERT_EQ(virt::PushCapturePacket(kMic, nullptr, 7), S_OK);
  ASSERT_EQ(older.service->GetNextPacketSize(next), S_OK);
  EXPECT_EQ(next, 7u);
}

TEST(VirtualAudioCapture, StartStopFollowTheStreamStateRules) {
  virt::AddEndpoint(Endpoint(AudioFlow::Capture, kMic));
  // An event-driven stream cannot start without its event.
  {
    // An event-driven stream has no event yet; Start refuses it, and a null event is rejected as
    // an argument.
    auto client = Activate(kMic);
    ASSERT_NE(client, nullptr);
    WaveFormat mix;
    ASSERT_EQ(client->GetMixFormat(mix), S_OK);
    ASSERT_EQ(client->Initialize(platform::kShareModeShared, platform::kStreamFlagsEventCallback, kBuffer200ms, 0, mix),
              S_OK);
    EXPECT_EQ(client->Start(), platform::AUDCLNT_E_EVENTHANDLE_NOT_SET);
    EXPECT_EQ(client->SetEventHandle(nullptr), E_INVALIDARG);
  }
  Capture cap(kMic);
  ASSERT_NE(cap.service, nullptr);
  // A timeout of 0 only polls: cap is initialised but not started.
  EXPECT_FALSE(virt::WaitForCaptureStart(kMic, 0));

  HRESULT started = E_FAIL;
  // Start runs on another thread while this one blocks in WaitForCaptureStart, so the wait must
  // notice a start made before or during its wait.
  std::thread starter([&] { started = cap.client->Start(); });
  EXPECT_TRUE(virt::WaitForCaptureStart(kMic, kPatienceMs));
  starter.join();
  EXPECT_EQ(started, S_OK);
  // A running stream refuses a second Start. A repeated Stop reports S_FALSE, and a later Start
  // succeeds again.
  EXPECT_EQ(cap.client->Start(), platform::AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(cap.client->Stop(), S_OK);
  EXPECT_EQ(cap.client->Stop(), S_FALSE);  // already stopped
  EXPECT_EQ(cap.client->Start(), S_OK);    // resumes

  // A newly initialised stream has not started yet.
  Capture again(kMic);
  // This reads false although cap is still running, so the start flag tracks only the newest
  // stream of the endpoint.
  EXPECT_FALSE(virt::WaitForCaptureStart(kMic, 0));
}

// ---- the real-time test tone -------------------------------------------------

struct ToneCase {
  const char* name;
  WaveFormat format;
};

// Reads one sample and scales it to roughly [-1, 1): float as stored, 8-bit unsigned around a
// midpoint of 128, and signed integers by their full range. Float is recognised either by its tag
// or by the extensible subformat.
double SampleAt(const uint8_t* p, const WaveFormat& f) {
  const bool isFloat = f.formatTag == platform::kWaveFormatIeeeFloat ||
                       (f.formatTag == platform::kWaveFormatExtensible && f.subFormat == platform::kSubFormatIeeeFloat);
  if (isFloat) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
  }
  switch (f.bitsPerSample) {
    case 8: return (p[0] - 128) / 128.0;
    case 16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v / 32768.0;
    }
    case 24: {
      // Shifts the three little-endian bytes into the top of a 32-bit word, so the cast
      // sign-extends and the value scales as 32-bit. For example, a word of 0xC0000000 gives
      // -1073741824 / 2^31 = -0.5.
      const uint32_t u = uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24;
      return static_cast<int32_t>(u) / 2147483648.0;
    }
    case 32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v / 2147483648.0;
    }
  }
  // Any other bit depth fails the test instead of quietly returning zero.
  ADD_FAILURE() << "no such layout";
  return 0;
}

// Parameterised over sample layouts. "builtin" uses the test-tone endpoint; every other case adds
// a real-time kMic endpoint with its own format.
class VirtualAudioTone : public testing::TestWithParam<ToneCase> {};

TEST_P(VirtualAudioTone, StreamsTenMillisecondSweepPacketsInTheMixFormat) {
  const WaveFormat& f = GetParam().format;
  std::string id = virt::kTestToneId;
  if (std::string(GetParam().name) != "builtin") {
    EndpointSpec def = Endpoint(AudioFlow::Capture, kMic, f);
    def.realTime = true;
    virt::AddEndpoint(def);
    id = kMic;
  }
  Capture cap(id);
  ASSERT_NE(cap.service, nullptr);
  ASSERT_EQ(cap.client->Start(), S_OK);

  constexpr int kPackets = 4;  // 40 ms: several turns of even the lowest tone
  std::vector<double> samples;
  int packets = 0;
  // One event may cover several packets, so the inner loop drains until AUDCLNT_S_BUFFER_EMPTY
  // before waiting again.
  while (packets < kPackets) {
    ASSERT_TRUE(Signaled(*cap.event));
    for (;;) {
      uint8_t* data = nullptr;
      uint32_t frames = 0, flags = 0;
      const HRESULT hr = cap.service->GetBuffer(data, frames, flags, nullptr, nullptr);
      ASSERT_TRUE(Succeeded(hr));
      if (hr == platform::AUDCLNT_S_BUFFER_EMPTY) break;
      // Packets are 10 ms long: samplesPerSec / 100 frames, such as 441 at 44.1 kHz or 80 at 8
      // kHz.
      ASSERT_EQ(frames, f.samplesPerSec / 100);
      ASSERT_NE(data, nullptr);
      // The stride between channels assumes samples are packed with no padding, bitsPerSample / 8
      // bytes apart within a frame.
      const uint32_t bytes = f.bitsPerSample / 8;
      for (uint32_t i = 0; i < frames; ++i) {
        const uint8_t* frame = data + i * f.blockAlign;
        const double first = SampleAt(frame, f);
        // Every channel must carry the same value, so only the first channel's sample is kept.
        for (uint32_t c = 1; c < f.channels; ++c) ASSERT_EQ(SampleAt(frame + c * bytes, f), first) << "channel " << c;
        samples.push_back(first);
      }
      ASSERT_EQ(cap.service->ReleaseBuffer(frames), S_OK);
      ++packets;
    }
  }
  ASSERT_EQ(cap.client->Stop(), S_OK);  // joins the generator

  double peak = 0;
  for (double s : samples) {
    // The amplitude stays at or below 0.5, with one 8-bit step (1/128) of slack for the unsigned
    // 8-bit layout.
    ASSERT_LE(std::fabs(s), 0.5 + 1.0 / 128);
    peak = std::max(peak, std::fabs(s));
  }
  EXPECT_GT(peak, 0.45);  // not silence: the sweep reaches its amplitude
}

// The name generator uses each case's name, so results read as, for example,
// Layouts/VirtualAudioTone.StreamsTenMillisecondSweepPacketsInTheMixFormat/u8_8k_mono.
INSTANTIATE_TEST_SUITE_P(
    Layouts, VirtualAudioTone,
    testing::Values(ToneCase{"builtin", FloatWaveFormat(48000, 2)}, ToneCase{"s16_44k_mono", PcmWaveFormat(44100, 1, 16)},
                    ToneCase{"s24_48k_stereo", PcmWaveFormat(48000, 2, 24)},
                    ToneCase{"s32_96k_stereo", PcmWaveFormat(96000, 2, 32)},
                    ToneCase{"u8_8k_mono", PcmWaveFormat(8000, 1, 8)},
                    ToneCase{"ext_float_6ch",
                             platform::ExtensibleWaveFormat(platform::kSubFormatIeeeFloat, 48000, 6, 32)},
                    ToneCase{"ext_s16_stereo", platform::ExtensibleWaveFormat(platform::kSubFormatPcm, 32000, 2, 16)}),
    [](const testing::TestParamInfo<ToneCase>& info) { return std::string(info.param.name); });

TEST(VirtualAudioToneQueue, ClientThatFallsBehindLosesOldPacketsAndSeesTheGap) {
  // 200,000 units of 100 ns is 20 ms, which is 960 frames at 48 kHz, or two 480-frame packets.
  Capture cap(virt::kTestToneId, 200'000);  // room for two packets
  ASSERT_NE(cap.service, nullptr);
  uint32_t buffer = 0;
  ASSERT_EQ(cap.client->GetBufferSize(buffer), S_OK);
  ASSERT_EQ(cap.client->Start(), S_OK);
  // Each packet sets the event: after far more packets than the buffer
  // holds without reading, older ones must have been dropped.
  const int packetsInBuffer = static_cast<int>(buffer / 480);
  for (int i = 0; i < packetsInBuffer + 3; ++i) ASSERT_TRUE(Signaled(*cap.event));
  uint32_t padding = 0;
  ASSERT_EQ(cap.client->GetCurrentPadding(padding), S_OK);
  // Dropping old packets keeps the queued frames within the buffer size.
  EXPECT_LE(padding, buffer);
  bool gap = false;
  for (;;) {
    uint8_t* data = nullptr;
    uint32_t frames = 0, flags = 0;
    const HRESULT hr = cap.service->GetBuffer(data, frames, flags, nullptr, nullptr);
    ASSERT_TRUE(Succeeded(hr));
    if (hr == platform::AUDCLNT_S_BUFFER_EMPTY) break;
    // The discontinuity flag marks the first packet delivered after the dropped ones.
    gap = gap || (flags & platform::kBufferFlagsDataDiscontinuity);
    ASSERT_EQ(cap.service->ReleaseBuffer(frames), S_OK);
    if (gap) break;  // the generator keeps going; the flagged packet is enough
  }
  EXPECT_TRUE(gap);
}

// ---- render ----------------------------------------------------------------

TEST(VirtualAudioRender, InitializeConvertsPlainPcmOnlyWhenAsked) {
  // With these flags, plain PCM is converted. Without them, only the mix format itself is taken. A
  // float format other than the mix is refused either way.
  constexpr uint32_t kAuto = platform::kStreamFlagsAutoConvertPcm | platform::kStreamFlagsSrcDefaultQuality;
  WaveFormat badBlock = PcmWaveFormat(44100, 2, 16);
  badBlock.blockAlign = 3;
  struct Case {
    const char* what;
    uint32_t shareMode, flags;
    WaveFormat format;
    HRESULT want;
  };
  // The accepted limits shown by these cases: rates from 1 to 384000, 1 to 8 channels, 8, 16, 24
  // or 32 bits, and a block align equal to channels times bytes per sample (2 × 2 = 4, so 3
  // fails).
  const Case cases[] = {
      {"16-bit mono 44.1k", platform::kShareModeShared, kAuto, PcmWaveFormat(44100, 1, 16), S_OK},
      {"24-bit 6ch 96k", platform::kShareModeShared, kAuto, PcmWaveFormat(96000, 6, 24), S_OK},
      {"8-bit 8ch 384k", platform::kShareModeShared, kAuto, PcmWaveFormat(384000, 8, 8), S_OK},
      {"32-bit stereo 1 Hz", platform::kShareModeShared, kAuto, PcmWaveFormat(1, 2, 32), S_OK},
      {"mix without flag", platform::kShareModeShared, 0, FloatWaveFormat(48000, 2), S_OK},
      {"mix with flag", platform::kShareModeShared, kAuto, FloatWaveFormat(48000, 2), S_OK},
      {"pcm without flag", platform::kShareModeShared, 0, PcmWaveFormat(44100, 1, 16), platform::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"other float without flag", platform::kShareModeShared, 0, FloatWaveFormat(44100, 2),
       platform::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"other float with flag", platform::kShareModeShared, kAuto, FloatWaveFormat(44100, 2),
       platform::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"12-bit", platform::kShareModeShared, kAuto, PcmWaveFormat(44100, 2, 12), platform::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"9 channels", platform::kShareModeShared, kAuto, PcmWaveFormat(48000, 9, 16), platform::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"0 channels", platform::kShareModeShared, kAuto, PcmWaveFormat(48000, 0, 16), platform::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"rate 0", platform::kShareModeShared, kAuto, PcmWaveFormat(0, 2, 16), platform::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"rate 384001", platform::kShareModeShared, kAuto, PcmWaveFormat(384001, 2, 16), platform::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"inconsistent block", platform::kShareModeShared, kAuto, badBlock, platform::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"exclusive", 1, kAuto, PcmWaveFormat(44100, 1, 16), platform::AUDCLNT_E_UNSUPPORTED_FORMAT},
  };
  std::vector<uint32_t> acceptedRates;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Activate(virt::kNullSpeakerId);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Initialize(c.shareMode, c.flags, kBuffer200ms, 0, c.format), c.want);
    // Collects the accepted rates in case order, to compare with the order the endpoint recorded
    // them.
    if (c.want == S_OK) acceptedRates.push_back(c.format.samplesPerSec);
  }
  // Only the successful ones are recorded, in order.
  const virt::RenderedAudio r = virt::RenderedOf(virt::kNullSpeakerId);
  ASSERT_EQ(r.initialized.size(), acceptedRates.size());
  for (size_t i = 0; i < acceptedRates.size(); ++i) EXPECT_EQ(r.initialized[i].samplesPerSec, acceptedRates[i]);
  // The first accepted case is the 16-bit mono one.
  EXPECT_EQ(r.initialized[0].channels, 1);
  EXPECT_EQ(r.initialized[0].bitsPerSample, 16);
  // Each client is destroyed at the end of its loop pass, so no stream remains open.
  EXPECT_EQ(r.openStreams, 0);
}

// Released render frames are appended to the endpoint's record. A release flagged silent adds
// zeros instead of what was written to the buffer.
TEST(VirtualAudioRender, ReleasedFramesAreRecordedAndSilenceAsZeros) {
  const WaveFormat f = PcmWaveFormat(44100, 1, 16);
  Render out(virt::kNullSpeakerId, f);
  ASSERT_EQ(out.initialized, S_OK);
  ASSERT_NE(out.service, nullptr);
  uint32_t buffer = 0, padding = 99;
  ASSERT_EQ(out.client->GetBufferSize(buffer), S_OK);
  EXPECT_EQ(buffer, 8820u);  // the requested 200 ms at the stream's rate
  ASSERT_EQ(out.client->GetCurrentPadding(padding), S_OK);
  EXPECT_EQ(padding, 0u);  // the null speaker plays at once

  EXPECT_EQ(out.service->ReleaseBuffer(10, 0), platform::AUDCLNT_E_OUT_OF_ORDER);  // nothing handed out
  uint8_t* data = nullptr;
  ASSERT_EQ(out.service->GetBuffer(100, data), S_OK);
  ASSERT_NE(data, nullptr);
  uint8_t* again = nullptr;
  // As with capture, only one buffer can be outstanding at a time.
  EXPECT_EQ(out.service->GetBuffer(10, again), platform::AUDCLNT_E_OUT_OF_ORDER);
  const auto written = Bytes(100 * 2, 3);
  std::memcpy(data, written.data(), written.size());
  // 101 is more than the 100 frames handed out.
  EXPECT_EQ(out.service->ReleaseBuffer(101, 0), platform::AUDCLNT_E_INVALID_SIZE);
  ASSERT_EQ(out.service->ReleaseBuffer(60, 0), S_OK);  // fewer than asked for

  ASSERT_EQ(out.service->GetBuffer(50, data), S_OK);
  std::memset(data, 0x5A, 50 * 2);  // ignored: played as silence
  ASSERT_EQ(out.service->ReleaseBuffer(50, platform::kBufferFlagsSilent), S_OK);

  // Expected record: the first 60 frames (120 bytes at 2 bytes per mono 16-bit frame), then 50
  // frames of zeros, for 60 + 50 = 110 frames.
  std::vector<uint8_t> want(written.begin(), written.begin() + 60 * 2);
  want.insert(want.end(), 50 * 2, 0);
  const virt::RenderedAudio r = virt::RenderedOf(virt::kNullSpeakerId);
  EXPECT_EQ(r.bytes, want);
  EXPECT_EQ(r.frames, 110u);
  EXPECT_EQ(r.silentFrames, 50u);
  // out is still alive, so its stream still counts as open.
  EXPECT_EQ(r.openStreams, 1);
}

// The largest allowed request is the buffer size minus the padding, which starts at 1000 - 400 =
// 600.
TEST(VirtualAudioRender, GetBufferLeavesRoomOnlyBeyondThePadding) {
  EndpointSpec def = Endpoint(AudioFlow::Render, kSpeaker);
  def.bufferFrames = 1000;
  def.padding = 400;
  virt::AddEndpoint(def);
  Render out(kSpeaker);
  ASSERT_NE(out.service, nullptr);
  uint32_t frames = 0;
  ASSERT_EQ(out.client->GetBufferSize(frames), S_OK);
  EXPECT_EQ(frames, 1000u);

  struct Case {
    std::optional<uint32_t> set;  // applied when apply; else the endpoint keeps its own padding
    bool apply;
    uint32_t padding;
    uint32_t largestRequest;
  };
  // Row by row: the endpoint's own padding of 400 leaves 600; 250 leaves 750; 5000 is clamped to
  // 1000 and leaves 0; applying nullopt makes the padding 0 and leaves the full 1000.
  const Case cases[] = {
      {std::nullopt, false, 400, 600},
      {250, true, 250, 750},
      {5000, true, 1000, 0},  // clamped to the buffer
      {std::nullopt, true, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padding);
    if (c.apply) virt::SetRenderPadding(kSpeaker, c.set);
    ASSERT_EQ(out.client->GetCurrentPadding(frames), S_OK);
    EXPECT_EQ(frames, c.padding);
    uint8_t* data = nullptr;
    // One frame over the free room fails with BUFFER_TOO_LARGE and a null pointer. Exactly the
    // free room succeeds, and releasing it as silent still adds its frames.
    EXPECT_EQ(out.service->GetBuffer(c.largestRequest + 1, data), platform::AUDCLNT_E_BUFFER_TOO_LARGE);
    EXPECT_EQ(data, nullptr);
    ASSERT_EQ(out.service->GetBuffer(c.largestRequest, data), S_OK);
    ASSERT_EQ(out.service->ReleaseBuffer(c.largestRequest, platform::kBufferFlagsSilent), S_OK);
  }
  // The frame total is the sum of the largest requests, 2350.
  EXPECT_EQ(virt::RenderedOf(kSpeaker).frames, 600u + 750u + 0u + 1000u);
}

// The endpoint's record outlives its streams. It keeps counts of initialisations, starts, stops
// and resets, plus the bytes from every stream in release order.
TEST(VirtualAudioRender, EndpointStateCountsAcrossReopenedStreams) {
  virt::AddEndpoint(Endpoint(AudioFlow::Render, kSpeaker));
  auto play = [](Render& out, uint8_t value) {
    uint8_t* data = nullptr;
    ASSERT_EQ(out.service->GetBuffer(4, data), S_OK);
    // Four frames of float stereo are 32 bytes.
    std::memset(data, value, 4 * 8);
    ASSERT_EQ(out.service->ReleaseBuffer(4, 0), S_OK);
  };
  {
    Render first(kSpeaker);
    ASSERT_NE(first.service, nullptr);
    // Reset on a stopped stream that never started succeeds, and it is counted.
    EXPECT_EQ(first.client->Reset(), S_OK);
    ASSERT_EQ(first.client->Start(), S_OK);
    EXPECT_TRUE(virt::RenderedOf(kSpeaker).running);
    EXPECT_EQ(first.client->Start(), platform::AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(first.client->Reset(), platform::AUDCLNT_E_NOT_STOPPED);
    play(first, 0x11);

    // A second stream is the newest: running follows it.
    Render second(kSpeaker);
    ASSERT_NE(second.service, nullptr);
    EXPECT_EQ(virt::RenderedOf(kSpeaker).openStreams, 2);
    EXPECT_FALSE(virt::RenderedOf(kSpeaker).running);
    ASSERT_EQ(second.client->Start(), S_OK);
    EXPECT_TRUE(virt::RenderedOf(kSpeaker).running);
    ASSERT_EQ(first.client->Stop(), S_OK);
    EXPECT_TRUE(virt::RenderedOf(kSpeaker).running);
    // A repeated Stop on an already stopped stream reports S_FALSE.
    EXPECT_EQ(first.client->Stop(), S_FALSE);
    play(second, 0x22);
    ASSERT_EQ(second.client->Stop(), S_OK);
    EXPECT_FALSE(virt::RenderedOf(kSpeaker).running);

    // The service keeps its stream open after the client is gone.
    first.client.reset();
    EXPECT_EQ(virt::RenderedOf(kSpeaker).openStreams, 2);
    // Playing still works through the service that was kept.
    play(first, 0x33);
  }
  const virt::RenderedAudio r = virt::RenderedOf(kSpeaker);
  // Leaving the scope destroys both Render objects, which closes both streams.
  EXPECT_EQ(r.openStreams, 0);
  EXPECT_EQ(r.initialized.size(), 2u);
  // Two starts and two stops, one from each stream; refused Starts, the S_FALSE Stop and the
  // refused Reset are not counted, which leaves one reset.
  EXPECT_EQ(r.starts, 2);
  EXPECT_EQ(r.stops, 2);
  EXPECT_EQ(r.resets, 1);
  // Three plays of 4 frames each.
  EXPECT_EQ(r.frames, 12u);
  std::vector<uint8_t> want(32, 0x11);
  want.insert(want.end(), 32, 0x22);
  want.insert(want.end(), 32, 0x33);
  EXPECT_EQ(r.bytes, want);
}

// ---- reset and faults ------------------------------------------------------

TEST(VirtualAudioControl, ResetStopsLiveStreamsAndForgetsEndpointState) {
  // virt::Reset acts on live streams: each one is stopped, capture delivery ends, the render
  // record is cleared, and the render padding setting is forgotten.
  Capture tone(virt::kTestToneId);
  Render out(virt::kNullSpeakerId);
  ASSERT_NE(tone.service, nullptr);
  ASSERT_NE(out.service, nullptr);
  ASSERT_EQ(tone.client->Start(), S_OK);
  ASSERT_EQ(out.client->Start(), S_OK);
  ASSERT_TRUE(Signaled(*tone.event));  // the tone runs
  virt::SetRenderPadding(virt::kNullSpeakerId, 10);

  virt::Reset();
  EXPECT_EQ(tone.client->Stop(), S_FALSE);  // already stopped, its generator joined
  EXPECT_EQ(out.client->Stop(), S_FALSE);
  EXPECT_FALSE(virt::WaitForCaptureStart(virt::kTestToneId, 0));
  // Pushing fails just as it did before any stream was initialised, so the tone stream no longer
  // receives packets.
  EXPECT_EQ(virt::PushCapturePacket(virt::kTestToneId, nullptr, 1), E_UNEXPECTED);
  const virt::RenderedAudio r = virt::RenderedOf(virt::kNullSpeakerId);
  EXPECT_EQ(r.initialized.size(), 0u);
  EXPECT_EQ(r.starts, 0);
  EXPECT_EQ(r.openStreams, 0);

  Render fresh(virt::kNullSpeakerId);
  uint32_t padding = 99;
  ASSERT_EQ(fresh.client->GetCurrentPadding(padding), S_OK);
  EXPECT_EQ(padding, 0u);  // the padding was forgotten too
  // Only the fresh stream is counted, although out is still alive.
  EXPECT_EQ(virt::RenderedOf(virt::kNullSpeakerId).openStreams, 1);
}

// Each fault point of the virtual streams fails its call with the armed
// result and null outputs, and the call works again afterwards.
TEST(VirtualAudioFaults, EveryStreamCallFailsWithTheArmedResult) {
  // Each case arms one named fault point and then makes the call twice: the first returns
  // kInjected and the second succeeds, so an armed fault fires once. "GetService" covers both the
  // capture and the render service.
  virt::AddEndpoint(Endpoint(AudioFlow::Capture, kMic));
  virt::AddEndpoint(Endpoint(AudioFlow::Render, kSpeaker));
  // How far the rig is built before the faulted call: just the endpoint, an activated client, or
  // an initialised client with its capture or render service.
  enum class Stage { Endpoint, Activated, Ready };
  struct Rig {
    std::unique_ptr<AudioEndpoint> device;
    std::unique_ptr<AudioClient> client;
    std::unique_ptr<AudioCaptureClient> capture;
    std::unique_ptr<AudioRenderClient> render;
  };
  struct Case {
    const char* call;
    const char* endpoint;
    Stage stage;
    std::function<HRESULT(Rig&)> use;
  };
  const WaveFormat mix = FloatWaveFormat(48000, 2);
  const Case cases[] = {
      {"Activate", kMic, Stage::Endpoint,
       [](Rig& r) {
         HRESULT hr = r.device->Activate(r.client);
         EXPECT_EQ(Failed(hr), r.client == nullptr);
         return hr;
       }},
      {"GetMixFormat", kMic, Stage::Activated,
       [](Rig& r) {
         WaveFormat f;
         return r.client->GetMixFormat(f);
       }},
      {"Initialize", kSpeaker, Stage::Activated,
       [&](Rig& r) { return r.client->Initialize(platform::kShareModeShared, 0, kBuffer200ms, 0, mix); }},
      {"SetEventHandle", kMic, Stage::Ready, [](Rig& r) { return r.client->SetEventHandle(NewEvent()); }},
      {"GetService", kMic, Stage::Ready,
       [](Rig& r) {
         HRESULT hr = r.client->GetCaptureClient(r.capture);
         EXPECT_EQ(Failed(hr), r.capture == nullptr);
         return hr;
       }},
      {"GetService", kSpeaker, Stage::Ready,
       [](Rig& r) {
         HRESULT hr = r.client->GetRenderClient(r.render);
         EXPECT_EQ(Failed(hr), r.render == nullptr);
         return hr;
       }},
      {"GetBufferSize", kMic, Stage::Ready,
       [](Rig& r) {
         uint32_t n = 99;
         HRESULT hr = r.client->GetBufferSize(n);
         if (Failed(hr)) {
           EXPECT_EQ(n, 0u);
         }
         return hr;
       }},
      {"GetCurrentPadding", kSpeaker, Stage::Ready,
       [](Rig& r) {
         uint32_t n = 99;
         HRESULT hr = r.client->GetCurrentPadding(n);
         if (Failed(hr)) {
           EXPECT_EQ(n, 0u);
         }
         return hr;
       }},
      {"AudioClientStart", kMic, Stage::Ready,
       [](Rig& r) {
         HRESULT hr = r.client->Start();
         // Stops again so the stream is left stopped; the result of this Stop is not checked.
         r.client->Stop();
         return hr;
       }},
      {"AudioClientStop", kSpeaker, Stage::Ready,
       [](Rig& r) {
         // Starts first so that Stop, the armed call here, has a running stream to act on.
         r.client->Start();
         return r.client->Stop();
       }},
      {"AudioClientReset", kSpeaker, Stage::Ready, [](Rig& r) { return r.client->Reset(); }},
      {"GetNextPacketSize", kMic, Stage::Ready,
       [](Rig& r) {
         uint32_t n = 0;
         return r.capture->GetNextPacketSize(n);
       }},
      {"CaptureGetBuffer", kMic, Stage::Ready,
       [](Rig& r) {
         // Queues a packet on each call so a successful GetBuffer has something to return. On
         // failure, the outputs seeded with junk must come back zeroed.
         EXPECT_EQ(virt::PushCapturePacket(kMic, nullptr, 4), S_OK);
         uint8_t* data = reinterpret_cast<uint8_t*>(1);
         uint32_t frames = 9, flags = 9;
         HRESULT hr = r.capture->GetBuffer(data, frames, flags, nullptr, nullptr);
         if (Failed(hr)) {
           EXPECT_TRUE(data == nullptr && frames == 0 && flags == 0);
         }
         return hr;
       }},
      {"CaptureReleaseBuffer", kMic, Stage::Ready, [](Rig& r) { return r.capture->ReleaseBuffer(0); }},
      {"RenderGetBuffer", kSpeaker, Stage::Ready,
       [](Rig& r) {
         uint8_t* data = reinterpret_cast<uint8_t*>(1);
         HRESULT hr = r.render->GetBuffer(0, data);
         if (Failed(hr)) {
           EXPECT_EQ(data, nullptr);
         } else {
           // Releases the zero-frame buffer so the second call is not refused as out of order.
           r.render->ReleaseBuffer(0, 0);
         }
         return hr;
       }},
      {"RenderReleaseBuffer", kSpeaker, Stage::Ready, [](Rig& r) { return r.render->ReleaseBuffer(0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " on " + c.endpoint);
    Rig rig;
    // Each pass builds a fresh rig, so one case's streams and faults cannot carry into the next.
    rig.device = DeviceOf(c.endpoint);
    ASSERT_NE(rig.device, nullptr);
    if (c.stage != Stage::Endpoint) {
      ASSERT_EQ(rig.device->Activate(rig.client), S_OK);
    }
    if (c.stage == Stage::Ready) {
      ASSERT_EQ(rig.client->Initialize(platform::kShareModeShared, 0, kBuffer200ms, 0, mix), S_OK);
      if (std::string(c.endpoint) == kMic) {
        ASSERT_EQ(rig.client->GetCaptureClient(rig.capture), S_OK);
      } else {
        ASSERT_EQ(rig.client->GetRenderClient(rig.render), S_OK);
      }
    }
    // Armed only after setup, so the setup calls for the same stage run normally.
    virt::FailCall(c.call, kInjected);
    EXPECT_EQ(c.use(rig), kInjected);
    // The same call succeeds immediately afterwards, showing the armed fault was used up by one
    // call.
    EXPECT_TRUE(Succeeded(c.use(rig)));
  }
}

}  // namespace
}  // namespace ovix::test
