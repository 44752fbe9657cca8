// The ALSA capture stream on the test microphone, which reads a known file
// as fast as it is asked to.
#include <gtest/gtest.h>

#include <algorithm>

#include "alsa_test_devices.h"
#include "alsa_test_pcm.h"
#include "platform/audio/linux/alsa_capture_stream.h"
#include "platform/audio/linux/alsa_endpoints.h"

namespace ovix::platform::alsa {
namespace {

using test::AlsaTestDevices;

// How long AwaitPackets waits for one signal before giving up, so a stream that stops signalling
// fails the test instead of hanging it.
constexpr int kWaitMs = 5000;
// In 100-nanosecond units, 200,000 is 20 ms, which at 48 kHz is 960 frames; the buffer-size check
// below expects at least that many.
constexpr int64_t kTwoPeriods = 200'000;  // 20 ms
// The mix format the microphone must report. Block sizes in these tests are counted in its
// blockAlign.
const WaveFormat kMix = PcmWaveFormat(48000, 2, 16);

// Keeps the client, its capture service and its event together. The capture service can outlive
// the client, as the stop/reset test shows at its end.
struct Capture {
  std::unique_ptr<AudioClient> client;
  std::unique_ptr<AudioCaptureClient> capture;
  std::shared_ptr<WaitEvent> event;
};

// Looks up "alsa:ovix_in" through the provider and activates it. On failure it only records the
// failure and returns null, so callers assert on the result.
std::unique_ptr<AudioClient> ActivateMicrophone() {
  std::unique_ptr<AudioEndpoint> endpoint;
  EXPECT_EQ(AlsaEndpointProvider().GetDevice("alsa:ovix_in", endpoint), S_OK);
  std::unique_ptr<AudioClient> client;
  if (endpoint) {
    EXPECT_EQ(endpoint->Activate(client), S_OK);
  }
  return client;
}

// An initialised, started stream in the mix format.
Capture StartMicrophone(int64_t bufferDuration) {
  // The order matters: Initialize comes before SetEventHandle and GetCaptureClient, and Start
  // comes last, because Start refuses a stream with no event handle. Failures are only recorded,
  // so c.capture may come back null and callers must check it.
  Capture c;
  c.client = ActivateMicrophone();
  // With no client, the capture service and event stay null.
  if (!c.client) return c;
  WaveFormat mix;
  EXPECT_EQ(c.client->GetMixFormat(mix), S_OK);
  EXPECT_EQ(c.client->Initialize(kShareModeShared, kStreamFlagsEventCallback, bufferDuration, 0, mix), S_OK);
  // WaitEvent::Create reports success as 0, not as S_OK.
  EXPECT_EQ(WaitEvent::Create(c.event), 0);
  EXPECT_EQ(c.client->SetEventHandle(c.event), S_OK);
  EXPECT_EQ(c.client->GetCaptureClient(c.capture), S_OK);
  EXPECT_EQ(c.client->Start(), S_OK);
  return c;
}

// Waits on the stream's event until done() holds.
template <class Done>
bool AwaitPackets(Capture& c, Done done) {
  // done() is checked before each wait, so a condition that already holds returns without
  // blocking. A timeout or any result other than Signaled returns false.
  while (!done()) {
    int error = 0;
    if (c.event->Wait(kWaitMs, error) != WaitEvent::Result::Signaled) return false;
  }
  return true;
}

// Returns 0 when no packet is waiting.
uint32_t NextPacket(Capture& c) {
  uint32_t frames = 0;
  EXPECT_EQ(c.capture->GetNextPacketSize(frames), S_OK);
  return frames;
}

class AlsaCaptureTest : public testing::Test {
 protected:
  // Registers the test provider before each test.
  void SetUp() override { test::RegisterAlsaProvider(); }
};

TEST_F(AlsaCaptureTest, MixFormatIsWhatTheDeviceOffersNearest48kStereo) {
  AlsaTestDevices devices;
  std::unique_ptr<AudioClient> client = ActivateMicrophone();
  ASSERT_NE(client, nullptr);
  WaveFormat mix;
  ASSERT_EQ(client->GetMixFormat(mix), S_OK);
  // On a mismatch, prints rate, channels and bits.
  EXPECT_TRUE(test::SameWaveFormat(mix, kMix)) << mix.samplesPerSec << "/" << mix.channels << "/" << mix.bitsPerSample;
}

TEST_F(AlsaCaptureTest, PacketsReassembleToTheDevicesBytesPacedByTheConsumer) {
  // Longer than the buffer and not a whole number of periods.
  const std::vector<uint8_t> in = test::PcmPattern(4802 * kMix.blockAlign);
  // The microphone reads `in`.
  AlsaTestDevices devices(in);
  Capture c = StartMicrophone(kTwoPeriods);
  ASSERT_NE(c.capture, nullptr);
  uint32_t buffer = 0;
  ASSERT_EQ(c.client->GetBufferSize(buffer), S_OK);

  std::vector<uint8_t> got;
  uint64_t position = 0;
  // Each pass waits for the stream to fill, then drains every waiting packet.
  while (got.size() < in.size()) {
    // The device produces instantly; the reader must stop at a full buffer
    // and wait for us instead of dropping.
    uint32_t padding = 0;
    // This holds once a packet is waiting and the queued frames plus that packet exceed the
    // buffer. With a 960-frame buffer, 960 queued frames and a 480-frame packet give 1440 > 960.
    ASSERT_TRUE(AwaitPackets(c, [&] {
      EXPECT_EQ(c.client->GetCurrentPadding(padding), S_OK);
      const uint32_t next = NextPacket(c);
      return next > 0 && padding + next > buffer;
    }));
    // Padding never goes past the buffer, so the reader waited instead of writing past it.
    EXPECT_LE(padding, buffer);
    for (uint32_t frames = NextPacket(c); frames > 0; frames = NextPacket(c)) {
      uint8_t* data = nullptr;
      // The values are preset to ones GetBuffer must overwrite, so a call that leaves them
      // untouched fails the checks.
      uint32_t flags = ~0u;
      uint64_t devicePosition = ~0ull, qpc = 0;
      ASSERT_EQ(c.capture->GetBuffer(data, frames, flags, &devicePosition, &qpc), S_OK);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(flags, 0u);
      // Positions run on without gaps: the first packet is at 0, and each later one is at the
      // total of the frames handed out before it.
      EXPECT_EQ(devicePosition, position);
      EXPECT_GT(qpc, 0u);
      got.insert(got.end(), data, data + static_cast<size_t>(frames) * kMix.blockAlign);
      position += frames;
      // Each packet is released whole before the next is asked for.
      ASSERT_EQ(c.capture->ReleaseBuffer(frames), S_OK);
    }
  }
  EXPECT_EQ(c.client->Stop(), S_OK);
  // The last packets can reach past the file, so got may be longer than in.
  ASSERT_GE(got.size(), in.size());
  EXPECT_TRUE(std::equal(in.begin(), in.end(), got.begin()));
  // Past the file the device reads zeros.
  EXPECT_TRUE(std::all_of(got.begin() + static_cast<ptrdiff_t>(in.size()), got.end(), [](uint8_t b) { return b == 0; }));

}

TEST_F(AlsaCaptureTest, StopKeepsPacketsResetDropsThemStartResumes) {
  const std::vector<uint8_t> in = test::PcmPattern(48000 * kMix.blockAlign);
  AlsaTestDevices devices(in);
  Capture c = StartMicrophone(kTwoPeriods);
  ASSERT_NE(c.capture, nullptr);
  // Start and Reset both refuse while the stream runs.
  EXPECT_EQ(c.client->Start(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(c.client->Reset(), AUDCLNT_E_NOT_STOPPED);
  ASSERT_TRUE(AwaitPackets(c, [&] { return NextPacket(c) > 0; }));
  EXPECT_EQ(c.client->Stop(), S_OK);
  // A second Stop reports S_FALSE, since the stream is already stopped.
  EXPECT_EQ(c.client->Stop(), S_FALSE);

  // Kept: the first packet, handed out again until it is released whole.
  uint8_t* data = nullptr;
  uint32_t frames = 0, flags = 0;
  uint64_t devicePosition = ~0ull;
  // A null qpc pointer is accepted.
  ASSERT_EQ(c.capture->GetBuffer(data, frames, flags, &devicePosition, nullptr), S_OK);
  ASSERT_GT(frames, 0u);
  EXPECT_EQ(devicePosition, 0u);
  EXPECT_TRUE(std::equal(data, data + static_cast<size_t>(frames) * kMix.blockAlign, in.begin()));
  uint8_t* second = nullptr;
  uint32_t secondFrames = 0;
  // A second GetBuffer before the held packet is released is out of order.
  EXPECT_EQ(c.capture->GetBuffer(second, secondFrames, flags, nullptr, nullptr), AUDCLNT_E_OUT_OF_ORDER);
  // Releasing more frames than were handed out fails. Releasing 0 keeps the same packet for the
  // next GetBuffer.
  EXPECT_EQ(c.capture->ReleaseBuffer(frames + 1), AUDCLNT_E_INVALID_SIZE);
  ASSERT_EQ(c.capture->ReleaseBuffer(0), S_OK);
  uint32_t again = 0;
  ASSERT_EQ(c.capture->GetBuffer(data, again, flags, &devicePosition, nullptr), S_OK);
  EXPECT_EQ(again, frames);
  EXPECT_EQ(devicePosition, 0u);
  EXPECT_EQ(c.capture->ReleaseBuffer(frames), S_OK);
  // With no packet held, a release is out of order.
  EXPECT_EQ(c.capture->ReleaseBuffer(frames), AUDCLNT_E_OUT_OF_ORDER);

  // Reset while stopped drops every queued packet.
  EXPECT_EQ(c.client->Reset(), S_OK);
  // The padding is preset to 1 so that a read of 0 proves it was written.
  uint32_t padding = 1;
  EXPECT_EQ(c.client->GetCurrentPadding(padding), S_OK);
  EXPECT_EQ(padding, 0u);
  // On an empty queue, GetBuffer returns AUDCLNT_S_BUFFER_EMPTY and clears frames and data.
  EXPECT_EQ(c.capture->GetBuffer(data, frames, flags, nullptr, nullptr), AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(data, nullptr);

  ASSERT_EQ(c.client->Start(), S_OK);
  ASSERT_TRUE(AwaitPackets(c, [&] { return NextPacket(c) > 0; }));
  ASSERT_EQ(c.capture->GetBuffer(data, frames, flags, &devicePosition, nullptr), S_OK);
  // Reset does not rewind the device position.
  EXPECT_GT(devicePosition, 0u);  // the stream position goes on
  EXPECT_EQ(c.capture->ReleaseBuffer(frames), S_OK);

  // The stream may go first while running; its capture service still answers.
  c.client.reset();
  EXPECT_EQ(c.capture->GetNextPacketSize(frames), S_OK);
}

TEST_F(AlsaCaptureTest, InitializeTakesOnlyTheMixFormatInSharedMode) {
  AlsaTestDevices devices;
  const struct {
    const char* what;
    uint32_t shareMode;
    WaveFormat format;
    HRESULT hr;
  } cases[] = {
      {"other rate", kShareModeShared, PcmWaveFormat(44100, 2, 16), AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"other layout", kShareModeShared, FloatWaveFormat(48000, 2), AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"exclusive", 1, kMix, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"extensible mix", kShareModeShared, ExtensibleWaveFormat(kSubFormatPcm, 48000, 2, 16), S_OK},
      {"mix", kShareModeShared, kMix, S_OK},
  };
  // Each case gets a fresh client, because a second Initialize on the same client is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<AudioClient> client = ActivateMicrophone();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Initialize(c.shareMode, kStreamFlagsEventCallback, kTwoPeriods, 0, c.format), c.hr);
  }

  std::unique_ptr<AudioClient> client = ActivateMicrophone();
  ASSERT_NE(client, nullptr);
  std::unique_ptr<AudioCaptureClient> capture;
  uint32_t frames = 0;
  // Before Initialize, every call below reports AUDCLNT_E_NOT_INITIALIZED.
  EXPECT_EQ(client->GetCaptureClient(capture), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->GetBufferSize(frames), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->SetEventHandle(nullptr), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
  ASSERT_EQ(client->Initialize(kShareModeShared, kStreamFlagsEventCallback, kTwoPeriods, 0, kMix), S_OK);
  EXPECT_EQ(client->Initialize(kShareModeShared, kStreamFlagsEventCallback, kTwoPeriods, 0, kMix),
            AUDCLNT_E_ALREADY_INITIALIZED);
  EXPECT_EQ(client->GetBufferSize(frames), S_OK);
  EXPECT_GE(frames, 960u);  // two periods at least
  std::unique_ptr<AudioRenderClient> render;
  // A capture stream offers no render service.
  EXPECT_EQ(client->GetRenderClient(render), E_NOINTERFACE);
  // After Initialize, a null event is refused as an argument rather than for the state.
  EXPECT_EQ(client->SetEventHandle(nullptr), E_INVALIDARG);
  // Start needs an event handle to be set.
  EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
}

TEST_F(AlsaCaptureTest, ADeviceThatDoesNotExistFails) {
  AlsaTestDevices devices;
  // Builds the stream by name without any endpoint lookup, so the missing device shows up only
  // when GetMixFormat and Initialize try to open it.
  std::unique_ptr<AudioClient> client = MakeCaptureStream("ovix_missing");
  WaveFormat mix;
  EXPECT_EQ(client->GetMixFormat(mix), E_NOTFOUND);
  EXPECT_EQ(client->Initialize(kShareModeShared, kStreamFlagsEventCallback, kTwoPeriods, 0, kMix), E_NOTFOUND);
  EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
}

}  // namespace
}  // namespace ovix::platform::alsa
