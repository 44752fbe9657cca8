// The ALSA render stream on the test speaker, which writes what it plays to
// a file: the file must hold exactly what was released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "alsa_clock_pcm.h"
#include "alsa_test_devices.h"
#include "alsa_test_pcm.h"
#include "platform/audio/linux/alsa_endpoints.h"
#include "platform/audio/linux/alsa_render_stream.h"

namespace ovix::platform::alsa {
namespace {

using test::AlsaTestDevices;

// These flags let Initialize take formats other than the mix; without them, only the mix is
// accepted (see InitializeRefusesWhatItCannotPlay).
constexpr uint32_t kConvertFlags = kStreamFlagsAutoConvertPcm | kStreamFlagsSrcDefaultQuality;
// In 100-nanosecond units. It asks for a buffer of about 48000 frames at 48 kHz.
constexpr int64_t kOneSecond = 10'000'000;
const WaveFormat kMix = PcmWaveFormat(48000, 2, 16);

// Looks up "alsa:ovix_out" and activates it. It returns null after a recorded failure, so callers
// assert on the result.
std::unique_ptr<AudioClient> ActivateSpeaker() {
  std::unique_ptr<AudioEndpoint> endpoint;
  EXPECT_EQ(AlsaEndpointProvider().GetDevice("alsa:ovix_out", endpoint), S_OK);
  std::unique_ptr<AudioClient> client;
  if (endpoint) {
    EXPECT_EQ(endpoint->Activate(client), S_OK);
  }
  return client;
}

// Writes frames through the render client; silent releases fill the
// buffer with junk first, which must not be played. Appends what the device
// should play to expected.
void Play(AudioRenderClient& render, const WaveFormat& f, const std::vector<uint8_t>& pcm, bool silent,
          std::vector<uint8_t>& expected) {
  // pcm must hold whole frames; any extra bytes beyond the last whole frame are not written.
  const auto frames = static_cast<uint32_t>(pcm.size() / f.blockAlign);
  uint8_t* data = nullptr;
  ASSERT_EQ(render.GetBuffer(frames, data), S_OK);
  ASSERT_NE(data, nullptr);
  // The 0x5A junk must be replaced by silence, because the release is flagged silent.
  if (silent) std::memset(data, 0x5A, pcm.size());
  else std::memcpy(data, pcm.data(), pcm.size());
  ASSERT_EQ(render.ReleaseBuffer(frames, silent ? kBufferFlagsSilent : 0u), S_OK);
  // Silence is zero, except for unsigned 8-bit samples.
  if (silent) expected.insert(expected.end(), pcm.size(), f.bitsPerSample == 8 ? 0x80 : 0x00);
  else expected.insert(expected.end(), pcm.begin(), pcm.end());
}

// The file starts with what was played; the device may pad it.
void ExpectPlayed(const std::string& path, const std::vector<uint8_t>& expected) {
  // The comparison covers only the expected prefix.
  const std::vector<uint8_t> out = AlsaTestDevices::Read(path);
  ASSERT_GE(out.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
}

class AlsaRenderTest : public testing::Test {
 protected:
  void SetUp() override { test::RegisterAlsaProvider(); }
};

TEST_F(AlsaRenderTest, PlaysAnyIntegerLayoutThroughThePlugLayer) {
  const struct {
    uint32_t rate;
    uint16_t channels, bits;
  } cases[] = {{48000, 2, 16}, {44100, 1, 16}, {22050, 2, 8}, {96000, 1, 24}, {48000, 2, 32}, {16000, 6, 16}};
  // Each case gets fresh devices and its own output file. The stream lives in an inner scope so it
  // is gone before the file is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch " << c.bits << " bits");
    AlsaTestDevices devices;
    std::vector<uint8_t> expected;
    {
      const WaveFormat f = PcmWaveFormat(c.rate, c.channels, c.bits);
      std::unique_ptr<AudioClient> client = ActivateSpeaker();
      ASSERT_NE(client, nullptr);
      ASSERT_EQ(client->Initialize(kShareModeShared, kConvertFlags, kOneSecond, 0, f), S_OK);
      std::unique_ptr<AudioRenderClient> render;
      ASSERT_EQ(client->GetRenderClient(render), S_OK);
      ASSERT_EQ(client->Start(), S_OK);
      // Three writes of 1000 frames, 300 silent frames, then 517 frames, each pattern with its own
      // second argument, so the segments differ.
      Play(*render, f, test::PcmPattern(1000 * f.blockAlign, 1), false, expected);
      Play(*render, f, test::PcmPattern(300 * f.blockAlign, 2), true, expected);
      Play(*render, f, test::PcmPattern(517 * f.blockAlign, 3), false, expected);
      EXPECT_EQ(client->Stop(), S_OK);
    }
    ExpectPlayed(devices.OutPath(), expected);
  }
}

TEST_F(AlsaRenderTest, ConvertsWhatTheDeviceCannotTakeThroughThePlugLayer) {
  AlsaTestDevices devices;
  // The plug layer must convert float to the device's 16-bit samples.
  const WaveFormat f = FloatWaveFormat(48000, 2);  // ovix_s16 alone refuses float samples
  const float samples[] = {0.5f, -0.5f, 0.25f, 0.0f, -1.0f, 0.125f};
  {
    std::unique_ptr<AudioClient> client = MakeRenderStream("ovix_s16");
    ASSERT_EQ(client->Initialize(kShareModeShared, kConvertFlags, kOneSecond, 0, f), S_OK);
    std::unique_ptr<AudioRenderClient> render;
    ASSERT_EQ(client->GetRenderClient(render), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    uint8_t* data = nullptr;
    // 3 stereo frames are the 6 samples.
    ASSERT_EQ(render->GetBuffer(3, data), S_OK);
    std::memcpy(data, samples, sizeof samples);
    ASSERT_EQ(render->ReleaseBuffer(3, 0), S_OK);
  }
  const std::vector<uint8_t> out = AlsaTestDevices::Read(devices.OutPath());
  ASSERT_GE(out.size(), 6 * sizeof(int16_t));
  for (size_t i = 0; i < 6; ++i) {
    int16_t s;
    std::memcpy(&s, &out[2 * i], 2);
    // Each float is scaled by 32768 to within 1: 0.5 gives 16384 and -1.0 gives -32768.
    EXPECT_NEAR(s, samples[i] * 32768, 1) << i;
  }
}

TEST_F(AlsaRenderTest, OpensNamesWithArguments) {
  AlsaTestDevices devices;
  const std::string path = devices.File("args.raw");
  // The same file is named in two argument spellings: key=value pairs, and a single quoted value.
  for (const std::string& name : {"ovix_args:FILE=" + path + ",FORMAT=raw", "ovix_args:'" + path + "'"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> expected;
    {
      std::unique_ptr<AudioClient> client = MakeRenderStream(name);
      ASSERT_EQ(client->Initialize(kShareModeShared, kConvertFlags, kOneSecond, 0, kMix), S_OK);
      std::unique_ptr<AudioRenderClient> render;
      ASSERT_EQ(client->GetRenderClient(render), S_OK);
      ASSERT_EQ(client->Start(), S_OK);
      Play(*render, kMix, test::PcmPattern(480 * kMix.blockAlign), false, expected);
    }
    ExpectPlayed(path, expected);
  }
}

TEST_F(AlsaRenderTest, BufferIsNearTheRequestAndGetBufferStaysWithinIt) {
  AlsaTestDevices devices;
  std::unique_ptr<AudioClient> client = ActivateSpeaker();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Initialize(kShareModeShared, kConvertFlags, kOneSecond, 0, kMix), S_OK);
  uint32_t buffer = 0, padding = ~0u;
  ASSERT_EQ(client->GetBufferSize(buffer), S_OK);
  // The buffer must be within 10% of the requested second, that is 43200 to 52800 frames.
  EXPECT_NEAR(buffer, 48000, 4800);
  ASSERT_EQ(client->GetCurrentPadding(padding), S_OK);
  ASSERT_LE(padding, buffer);
  // The free space: the largest request GetBuffer can grant.
  const uint32_t room = buffer - padding;

  std::unique_ptr<AudioRenderClient> render;
  ASSERT_EQ(client->GetRenderClient(render), S_OK);
  uint8_t* data = nullptr;
  // One frame over the free space is refused, and data is left null.
  EXPECT_EQ(render->GetBuffer(room + 1, data), AUDCLNT_E_BUFFER_TOO_LARGE);
  EXPECT_EQ(data, nullptr);
  ASSERT_EQ(render->GetBuffer(room, data), S_OK);
  EXPECT_NE(data, nullptr);
  // A second GetBuffer while one is held is out of order.
  EXPECT_EQ(render->GetBuffer(1, data), AUDCLNT_E_OUT_OF_ORDER);
  // Releasing more than was granted is refused, and the buffer stays held.
  EXPECT_EQ(render->ReleaseBuffer(room + 1, 0), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(render->ReleaseBuffer(0, 0), S_OK);  // nothing written
  // Once released, no buffer is held, so releasing a frame is out of order.
  EXPECT_EQ(render->ReleaseBuffer(1, 0), AUDCLNT_E_OUT_OF_ORDER);
  // Releasing 0 frames with nothing held is still accepted.
  EXPECT_EQ(render->ReleaseBuffer(0, 0), S_OK);
  ASSERT_EQ(client->GetCurrentPadding(padding), S_OK);
  EXPECT_LE(padding, buffer);
}

// Every write below must reach the file in order, including the 100 frames written before Start,
// the 300 written while stopped and kept through Reset, and the 50 written after the client is
// gone.
TEST_F(AlsaRenderTest, StopStartAndResetKeepTheStreamPlaying) {
  AlsaTestDevices devices;
  std::vector<uint8_t> expected;
  {
    std::unique_ptr<AudioClient> client = ActivateSpeaker();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Initialize(kShareModeShared, kConvertFlags, kOneSecond, 0, kMix), S_OK);
    std::unique_ptr<AudioRenderClient> render;
    ASSERT_EQ(client->GetRenderClient(render), S_OK);
    Play(*render, kMix, test::PcmPattern(100 * kMix.blockAlign, 1), false, expected);  // before the start
    ASSERT_EQ(client->Start(), S_OK);
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_STOPPED);
    Play(*render, kMix, test::PcmPattern(200 * kMix.blockAlign, 2), false, expected);
    ASSERT_EQ(client->Stop(), S_OK);
    EXPECT_EQ(client->Stop(), S_FALSE);
    Play(*render, kMix, test::PcmPattern(300 * kMix.blockAlign, 3), false, expected);  // while stopped
    ASSERT_EQ(client->Reset(), S_OK);
    Play(*render, kMix, test::PcmPattern(400 * kMix.blockAlign, 4), false, expected);
    ASSERT_EQ(client->Start(), S_OK);
    Play(*render, kMix, test::PcmPattern(500 * kMix.blockAlign, 5), false, expected);
    // The render service may outlive the stream.
    client.reset();
    Play(*render, kMix, test::PcmPattern(50 * kMix.blockAlign, 6), false, expected);
  }
  ExpectPlayed(devices.OutPath(), expected);
}

// On a device whose pointer moves only as the test plays it on, the padding
// tells where the write position stands against the device. After an
// underrun, whether the device ran on through silence or stopped with an
// xrun, what is written next must be queued ahead of the device just as
// before: a write position left behind the pointer plays a buffer late.
TEST_F(AlsaRenderTest, AfterAnUnderrunTheLatencyIsWhatItWasBefore) {
  enum class Underrun { kRanOn, kRanOnWhileFilling, kXrun };
  const struct {
    const char* what;
    WaveFormat format;
    Underrun underrun;
  } cases[] = {
      {"ran on through silence", kMix, Underrun::kRanOn},
      {"ran on, through the plug's conversion", FloatWaveFormat(48000, 2), Underrun::kRanOn},
      {"ran on between GetBuffer and ReleaseBuffer", kMix, Underrun::kRanOnWhileFilling},
      {"stopped with an xrun", kMix, Underrun::kXrun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AlsaTestDevices devices;
    // The clock device, whose pointer moves only through ovix_clock_play and
    // ovix_clock_report_xrun.
    std::unique_ptr<AudioClient> client = MakeRenderStream("ovix_clock");
    ASSERT_EQ(client->Initialize(kShareModeShared, kConvertFlags, kOneSecond, 0, c.format), S_OK);
    std::unique_ptr<AudioRenderClient> render;
    ASSERT_EQ(client->GetRenderClient(render), S_OK);
    uint32_t buffer = 0;
    ASSERT_EQ(client->GetBufferSize(buffer), S_OK);
    // The buffer must exceed the 9600-frame dry stretch, since ovix_clock_play moves less than a
    // buffer at a time.
    ASSERT_GT(buffer, 9600u);
    ASSERT_EQ(client->Start(), S_OK);
    // The preset ~0 fails the checks if GetCurrentPadding leaves it unwritten.
    auto padding = [&] {
      uint32_t frames = ~0u;
      EXPECT_EQ(client->GetCurrentPadding(frames), S_OK);
      return frames;
    };
    // played: what the device plays on while the frames are being filled.
    auto write = [&](uint32_t frames, unsigned long played = 0) {
      uint8_t* data = nullptr;
      ASSERT_EQ(render->GetBuffer(frames, data), S_OK);
      std::memset(data, 0, static_cast<size_t>(frames) * c.format.blockAlign);
      // The device plays on after GetBuffer and before ReleaseBuffer, which is the
      // kRanOnWhileFilling case.
      ovix_clock_play(played);
      ASSERT_EQ(render->ReleaseBuffer(frames, 0), S_OK);
    };

    write(4800);
    // 4800 frames are queued; playing 4800 empties the queue.
    EXPECT_EQ(padding(), 4800u);
    ovix_clock_play(4800);
    EXPECT_EQ(padding(), 0u);
    const unsigned long dry = 9600;  // a fifth of a second with nothing to play
    switch (c.underrun) {
      case Underrun::kRanOn: ovix_clock_play(dry); break;
      case Underrun::kRanOnWhileFilling: break;
      case Underrun::kXrun: ovix_clock_report_xrun(); break;
    }
    // In every case, the padding stays at 0 and does not wrap after the underrun.
    EXPECT_EQ(padding(), 0u);
    write(4800, c.underrun == Underrun::kRanOnWhileFilling ? dry : 0);
    // The new 4800 frames again sit fully ahead of the pointer, not partly behind where the device
    // ran on or stopped.
    EXPECT_EQ(padding(), 4800u);
    ovix_clock_play(2400);
    // After 2400 of them play, 4800 - 2400 = 2400 remain.
    EXPECT_EQ(padding(), 2400u);
    EXPECT_EQ(client->Stop(), S_OK);
  }
}

TEST_F(AlsaRenderTest, InitializeRefusesWhatItCannotPlay) {
  AlsaTestDevices devices;
  WaveFormat badBlock = kMix;
  // Stereo 16-bit needs a block of 4 bytes, so 3 does not match.
  badBlock.blockAlign = 3;
  WaveFormat wide = PcmWaveFormat(48000, 2, 64);
  const struct {
    const char* what;
    uint32_t shareMode, flags;
    WaveFormat format;
    HRESULT hr;
  } cases[] = {
      {"block mismatch", kShareModeShared, kConvertFlags, badBlock, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"64-bit samples", kShareModeShared, kConvertFlags, wide, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"exclusive", 1, kConvertFlags, kMix, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"unconverted, not the mix", kShareModeShared, 0, PcmWaveFormat(44100, 1, 16), AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"unconverted mix", kShareModeShared, 0, kMix, S_OK},
      {"float", kShareModeShared, kConvertFlags, FloatWaveFormat(48000, 2), S_OK},
  };
  // Each case gets a fresh client, because a second Initialize is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<AudioClient> client = ActivateSpeaker();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Initialize(c.shareMode, c.flags, kOneSecond, 0, c.format), c.hr);
  }

  std::unique_ptr<AudioClient> client = ActivateSpeaker();
  ASSERT_NE(client, nullptr);
  std::unique_ptr<AudioRenderClient> render;
  // Before Initialize, each of these calls reports AUDCLNT_E_NOT_INITIALIZED.
  EXPECT_EQ(client->GetRenderClient(render), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_INITIALIZED);
  ASSERT_EQ(client->Initialize(kShareModeShared, kConvertFlags, kOneSecond, 0, kMix), S_OK);
  EXPECT_EQ(client->Initialize(kShareModeShared, kConvertFlags, kOneSecond, 0, kMix), AUDCLNT_E_ALREADY_INITIALIZED);
  std::unique_ptr<AudioCaptureClient> capture;
  // A render stream offers no capture service.
  EXPECT_EQ(client->GetCaptureClient(capture), E_NOINTERFACE);
  // Stopping a stream that never started reports S_FALSE.
  EXPECT_EQ(client->Stop(), S_FALSE);
}

TEST_F(AlsaRenderTest, ADeviceThatDoesNotExistFails) {
  AlsaTestDevices devices;
  for (const char* name : {"ovix_missing", "ovix_args"}) {  // unknown; missing its argument
    SCOPED_TRACE(name);
    std::unique_ptr<AudioClient> client = MakeRenderStream(name);
    // Only failure is required, not a particular code.
    const HRESULT hr = client->Initialize(kShareModeShared, kConvertFlags, kOneSecond, 0, kMix);
    EXPECT_TRUE(Failed(hr)) << std::hex << hr;
    // A failed Initialize leaves the stream uninitialised.
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
  }
}

}  // namespace
}  // namespace ovix::platform::alsa
