// The audio capture port on virtual endpoints: conversion of every mix
// format, channel mapping, time stamps, silence, and the failure paths of
// the capture thread.
#include <climits>
#include <cmath>
#include <new>
#include <string>
#include <thread>

#include "audio/audio_input.h"
#include "audio_fixture.h"
#include "core/port_registry.h"

namespace ovix::test {
namespace {

using platform::WaveFormat;

// Fixture for the capture port: its helpers start a port that feeds AudioCollector, push packets
// into the virtual microphone, and stop and destroy the port; table tests rebuild the device set
// for each case.
class AudioInputTest : public AudioTest {
 protected:
  // Starts an input on the endpoint at index 0 with the collector as its
  // callback and waits until the endpoint's stream runs.
  OvixPortHandle StartInput(int channels = 2, const char* mic = kMicId) {
    OvixPortHandle in = OVIX_CreateAudioInput();
    EXPECT_NE(in, nullptr);
    // Only a non-stereo layout sets the PCM request (48000 Hz, 16 bits); stereo keeps the port's
    // default request.
    if (channels != 2) {
      EXPECT_EQ(OVIX_SetAudioInputPCM(in, 48000, channels, 16), OVIX_OK);
    }
    EXPECT_EQ(OVIX_SetAudioFrameCallback(in, AudioCollector::Callback, &collector_), OVIX_OK);
    EXPECT_EQ(OVIX_Start(in), OVIX_OK);
    // The stream is opened on the capture thread, not inside OVIX_Start, so the helper waits for
    // it before the test pushes packets.
    EXPECT_TRUE(virt::WaitForCaptureStart(mic, 10000)) << "the capture stream never started";
    return in;
  }
  static void Push(const std::vector<uint8_t>& bytes, uint32_t frames, uint32_t flags = 0) {
    // A failed ASSERT_EQ in this void helper returns only from the helper; the calling test goes
    // on.
    ASSERT_EQ(virt::PushCapturePacket(kMicId, bytes.data(), frames, flags), S_OK);
  }
  static void Finish(OvixPortHandle in) {
    EXPECT_EQ(OVIX_Stop(in), OVIX_OK);
    EXPECT_EQ(OVIX_DestroyPort(in), OVIX_OK);
  }
  // A table case's fresh start: the one microphone with this mix format, and
  // the SDK initialised again.
  void RestartWithMic(const platform::WaveFormat& mix) {
    // Reset and ClearDevices drop the previous case's state and endpoints before AddMic, so Init
    // sees only this microphone at index 0; each case ends with OVIX_Shutdown so Init can start
    // over.
    virt::Reset();
    virt::ClearDevices();
    AddMic(mix);
    Init();
  }

  AudioCollector collector_;
};

TEST_F(AudioInputTest, FloatStereoIsClampedScaledAndTruncated) {
  AddMic(platform::FloatWaveFormat(48000, 2));
  Init();
  OvixPortHandle in = StartInput();
  PacketBuilder p;
  // Floats are clamped to [-1, 1], scaled by 32767 and truncated: 0.5 gives 16383.5 -> 16383, 1.7
  // and -3.0 clamp to 32767 and -32767, 0.99999994 gives 32766.998 -> 32766, and NaN gives 0. The
  // eight floats are four stereo frames.
  for (float v : {0.5f, 1.7f, -1.0f, -0.5f, 0.0f, -3.0f, 0.99999994f, std::nanf("")}) p.Float(v);
  Push(p.Bytes(), 4);
  ASSERT_TRUE(collector_.WaitFor(1));
  Finish(in);

  const SeenBlock b = collector_.Blocks().at(0);
  EXPECT_EQ(b.frame.sampleRate, 48000);
  EXPECT_EQ(b.frame.channels, 2);
  EXPECT_EQ(b.frame.bitsPerSample, 16);
  // Four frames of two 16-bit channels make 16 bytes, and the first block is stamped 0.
  EXPECT_EQ(b.frame.size, 4 * 2 * 2);
  EXPECT_EQ(b.frame.timestamp, 0);
  EXPECT_EQ(b.samples, (std::vector<int16_t>{16383, 32767, -32767, -16383, 0, -32767, 32766, 0}));
}

struct FormatCase {
  const char* name;
  WaveFormat mix;
  std::vector<uint8_t> packet;  // two frames
  // The 16-bit samples the port must deliver for those two frames.
  std::vector<int16_t> expected;
};

// Writes each value at the given byte width through PacketBuilder; a width outside 1 to 4 appends
// nothing.
std::vector<uint8_t> Bytes(std::initializer_list<int> values, int width) {
  PacketBuilder p;
  for (int v : values) {
    switch (width) {
      case 1: p.Uint8(static_cast<uint8_t>(v)); break;
      case 2: p.Int16(static_cast<int16_t>(v)); break;
      case 3: p.Int24(v); break;
      case 4: p.Int32(v); break;
    }
  }
  return p.Bytes();
}

std::vector<uint8_t> Floats(std::initializer_list<float> values) {
  PacketBuilder p;
  for (float v : values) p.Float(v);
  return p.Bytes();
}

TEST_F(AudioInputTest, EveryMixFormatConvertsByItsSampleKind) {
  using platform::ExtensibleWaveFormat;
  using platform::PcmWaveFormat;
  WaveFormat unknownTag = PcmWaveFormat(48000, 2, 16);
  unknownTag.formatTag = 0x0055;  // neither PCM nor float: read as integers
  // otherSub differs from the PCM sub-format GUID only in data1, so it is neither PCM nor float,
  // and its samples are read as integers, like those of the unknown tag.
  platform::Guid otherSub = platform::kSubFormatPcm;
  otherSub.data1 = 0x00000092;
  // Integer cases keep the top 16 bits: 0x12345678 gives 0x1234 and -65536 gives -1. Unsigned
  // 8-bit is re-centred and shifted up: (255 - 128) * 256 = 32512, and 129 gives 256. Float 2.0
  // clamps to 32767, and 0.25 * 32767 = 8191.75 truncates to 8191.
  const FormatCase cases[] = {
      {"pcm16", PcmWaveFormat(48000, 2, 16), Bytes({1, -2, 32767, -32768}, 2), {1, -2, 32767, -32768}},
      {"pcm32", PcmWaveFormat(48000, 2, 32), Bytes({0x12345678, -65536, 0x7FFFFFFF, INT32_MIN}, 4),
       {0x1234, -1, 32767, -32768}},
      {"u8", PcmWaveFormat(48000, 2, 8), Bytes({0, 128, 255, 129}, 1), {-32768, 0, 32512, 256}},
      {"packed24", PcmWaveFormat(48000, 2, 24), Bytes({0x123456, -1, 0x7FFFFF, 5}, 3), {0, 0, 0, 0}},
      {"extensible float", ExtensibleWaveFormat(platform::kSubFormatIeeeFloat, 48000, 2, 32),
       Floats({0.5f, -1.0f, 2.0f, 0.25f}), {16383, -32767, 32767, 8191}},
      {"extensible pcm16", ExtensibleWaveFormat(platform::kSubFormatPcm, 48000, 2, 16), Bytes({7, -7, 100, -100}, 2),
       {7, -7, 100, -100}},
      {"extensible other sub-format", ExtensibleWaveFormat(otherSub, 48000, 2, 16), Bytes({3, 4, 5, 6}, 2),
       {3, 4, 5, 6}},
      {"other tag", unknownTag, Bytes({9, -9, 10, -10}, 2), {9, -9, 10, -10}},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    RestartWithMic(c.mix);
    // Each case has its own collector, so blocks from an earlier case cannot be read as this
    // one's.
    AudioCollector collector;
    OvixPortHandle in = OVIX_CreateAudioInput();
    ASSERT_EQ(OVIX_SetAudioFrameCallback(in, AudioCollector::Callback, &collector), OVIX_OK);
    ASSERT_EQ(OVIX_Start(in), OVIX_OK);
    ASSERT_TRUE(virt::WaitForCaptureStart(kMicId, 10000));
    // Checks the table itself: each packet must be exactly two blocks of its mix format.
    ASSERT_EQ(c.packet.size(), 2u * c.mix.blockAlign);
    Push(c.packet, 2);
    ASSERT_TRUE(collector.WaitFor(1));
    Finish(in);
    const SeenBlock b = collector.Blocks().at(0);
    // Whatever the mix width, two frames leave as two 16-bit stereo frames: 8 bytes.
    EXPECT_EQ(b.frame.size, 2 * 2 * 2);
    EXPECT_EQ(b.samples, c.expected);
    // Shutdown ends the SDK so the next case's RestartWithMic can initialise it again.
    OVIX_Shutdown();
  }
}

TEST_F(AudioInputTest, ChannelsAreDuplicatedOrCut) {
  struct Case {
    uint16_t mixChannels;
    int outChannels;
    std::vector<int16_t> frame;     // one mix frame
    std::vector<int16_t> expected;  // one output frame
  };
  // At the widest output, every channel except 1 repeats the mix's first channel, 7, and channel 1
  // keeps 8, as the 2 -> 4 case gives {7, 8, 7, 7}.
  std::vector<int16_t> widest(OVIX_AUDIO_INPUT_MAX_CHANNELS, 7);
  widest[1] = 8;
  // The rule the cases show: output channel i takes mix channel i when the mix has it, and mix
  // channel 0 otherwise. So mono is copied to both sides, and six channels are cut to the first
  // two.
  const Case cases[] = {
      {1, 2, {1234}, {1234, 1234}},
      {6, 2, {1, 2, 3, 4, 5, 6}, {1, 2}},
      {2, 1, {7, 8}, {7}},
      {2, 4, {7, 8}, {7, 8, 7, 7}},
      {8, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {2, OVIX_AUDIO_INPUT_MAX_CHANNELS, {7, 8}, widest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mixChannels << " -> " << c.outChannels);
    RestartWithMic(platform::PcmWaveFormat(48000, c.mixChannels, 16));
    AudioCollector collector;
    OvixPortHandle in = OVIX_CreateAudioInput();
    ASSERT_EQ(OVIX_SetAudioInputPCM(in, 48000, c.outChannels, 16), OVIX_OK);
    ASSERT_EQ(OVIX_SetAudioFrameCallback(in, AudioCollector::Callback, &collector), OVIX_OK);
    ASSERT_EQ(OVIX_Start(in), OVIX_OK);
    ASSERT_TRUE(virt::WaitForCaptureStart(kMicId, 10000));
    PacketBuilder p;
    for (int16_t s : c.frame) p.Int16(s);
    // One mix frame, so the single block carries exactly one output frame.
    Push(p.Bytes(), 1);
    ASSERT_TRUE(collector.WaitFor(1));
    Finish(in);
    const SeenBlock b = collector.Blocks().at(0);
    EXPECT_EQ(b.frame.channels, c.outChannels);
    EXPECT_EQ(b.samples, c.expected);
    OVIX_Shutdown();
  }
}

TEST_F(AudioInputTest, FramesCarryTheMixRateWhateverWasRequested) {
  AddMic(platform::PcmWaveFormat(44100, 2, 16));
  Init();
  OvixPortHandle in = OVIX_CreateAudioInput();
  ASSERT_EQ(OVIX_SetAudioInputPCM(in, 48000, 2, 16), OVIX_OK);
  ASSERT_EQ(OVIX_SetAudioFrameCallback(in, AudioCollector::Callback, &collector_), OVIX_OK);
  ASSERT_EQ(OVIX_Start(in), OVIX_OK);
  ASSERT_TRUE(virt::WaitForCaptureStart(kMicId, 10000));
  // 441 frames of 16-bit stereo are 441 * 4 bytes, which is 10 ms at the 44100 Hz mix rate.
  Push(std::vector<uint8_t>(441 * 4, 1), 441);
  Push(std::vector<uint8_t>(441 * 4, 1), 441);
  ASSERT_TRUE(collector_.WaitFor(2));
  Finish(in);
  const auto blocks = collector_.Blocks();
  // The frame reports the mix rate, not the 48000 Hz requested; the ready line below shows the SDK
  // PCM taking 44100 Hz.
  EXPECT_EQ(blocks[0].frame.sampleRate, 44100);
  EXPECT_EQ(blocks[1].frame.timestamp, 100000);  // 441 frames at 44.1 kHz
  EXPECT_EQ(CountLogLines("Audio input start device=0 request=48000 Hz 2 ch 16 bits"), 1);
  EXPECT_EQ(CountLogLines("Audio capture ready mix=44100 Hz ch=2 bits=16 block=4 tag=0x1 -> SDK PCM=44100 Hz ch=2 bits=16"), 1);
}

TEST_F(AudioInputTest, SilentPacketsAreZerosThatAdvanceTime) {
  AddMic(platform::FloatWaveFormat(48000, 2));
  Init();
  OvixPortHandle in = StartInput();
  const std::vector<uint8_t> loud = Floats({0.5f, 0.5f});
  std::vector<uint8_t> garbage(480 * 8, 0x3F);  // what a device may leave in a silent packet
  // A silent-flagged packet is delivered as zeros, whatever its bytes hold.
  Push(garbage, 480, platform::kBufferFlagsSilent);
  // A silent packet may also come with no buffer at all: nullptr data with 480 frames still yields
  // 480 zero frames.
  ASSERT_EQ(virt::PushCapturePacket(kMicId, nullptr, 480, platform::kBufferFlagsSilent), S_OK);
  Push(loud, 1);
  ASSERT_TRUE(collector_.WaitFor(3));
  Finish(in);

  const auto blocks = collector_.Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(blocks[i].samples, std::vector<int16_t>(960, 0));
    // Timestamps are in 100 ns units: each 480-frame packet at 48000 Hz is 10 ms, or 100000 units,
    // so the blocks start at 0, 100000 and 200000.
    EXPECT_EQ(blocks[i].frame.timestamp, 100000 * i);
  }
  EXPECT_EQ(blocks[2].frame.timestamp, 200000);
  EXPECT_EQ(blocks[2].samples, (std::vector<int16_t>{16383, 16383}));
  // frames=961 is 480 + 480 + 1, and bytes=7688 is 961 frames times the 8-byte float stereo block,
  // so bytes are counted in the mix format, silent packets included.
  EXPECT_EQ(CountLogLines("Audio input thread exit packets=3 frames=961 bytes=7688 silentPackets=2 errors=0"), 1);
  EXPECT_EQ(virt::PendingCapturePackets(kMicId), 0u);
}

TEST_F(AudioInputTest, TimestampsKeepRisingAcrossStopAndStart) {
  AddMic(platform::PcmWaveFormat(48000, 2, 16));
  Init();
  OvixPortHandle in = StartInput();
  Push(std::vector<uint8_t>(480 * 4), 480);
  ASSERT_TRUE(collector_.WaitFor(1));
  ASSERT_EQ(OVIX_Stop(in), OVIX_OK);
  ASSERT_EQ(OVIX_Start(in), OVIX_OK);
  ASSERT_TRUE(virt::WaitForCaptureStart(kMicId, 10000));
  Push(std::vector<uint8_t>(960 * 4), 960);
  Push(std::vector<uint8_t>(480 * 4), 480);
  ASSERT_TRUE(collector_.WaitFor(3));
  Finish(in);
  const auto blocks = collector_.Blocks();
  // Time does not restart at the second Start: after the 480 frames stamped 0, the next block is
  // stamped 100000, and its 960 frames add 200000, giving 300000.
  EXPECT_EQ(blocks[0].frame.timestamp, 0);
  EXPECT_EQ(blocks[1].frame.timestamp, 100000);
  EXPECT_EQ(blocks[2].frame.timestamp, 300000);
  // Two stops: the explicit OVIX_Stop and the one inside Finish.
  EXPECT_EQ(CountLogLines("Audio input stop device=0"), 2);
}

TEST_F(AudioInputTest, AnInvalidIndexEndsTheThreadWhileStartAndStopSucceed) {
  AddMic(platform::PcmWaveFormat(48000, 2, 16));
  Init();
  OvixPortHandle in = OVIX_CreateAudioInput();
  ASSERT_EQ(OVIX_SetAudioInputDevice(in, 1), OVIX_OK);  // one endpoint: index 1 is its count
  // Start returns OK although the index is out of range; the bad index is found only when the
  // capture thread opens the device, and the thread then exits with zero counts.
  EXPECT_EQ(OVIX_Start(in), OVIX_OK);
  EXPECT_EQ(OVIX_Start(in), OVIX_OK);  // still marked running
  EXPECT_EQ(OVIX_Stop(in), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(in), OVIX_OK);
  EXPECT_EQ(CountLogLines("Audio input active endpoint count=1 selectedIndex=1"), 1);
  EXPECT_EQ(CountLogLines("Audio input device index invalid index=1 count=1"), 1);
  EXPECT_EQ(CountLogLines("Audio OpenDevice failed index=1"), 1);
  EXPECT_EQ(CountLogLines("Audio input thread exit packets=0 frames=0 bytes=0 silentPackets=0 errors=0"), 1);
  EXPECT_EQ(CountLogLines("Audio input start device=1"), 1);
  EXPECT_EQ(CountLogLines("Audio input stop device=1"), 1);
}

TEST_F(AudioInputTest, ConfigurationIsChecked) {
  Init();
  OvixPortHandle in = OVIX_CreateAudioInput();
  OvixPortHandle mux = OVIX_CreateAudioMux();
  struct Case {
    OvixPortHandle port;
    int rate, channels, bits, expected;
  };
  // Only 16 bits is accepted, rate and channels must be positive, and channels may reach
  // OVIX_AUDIO_INPUT_MAX_CHANNELS (max=255 in the log below); only an audio input port takes this
  // setting, so a mux or null handle is refused.
  const Case cases[] = {
      {in, 48000, 2, 16, OVIX_OK},          {in, 44100, 1, 16, OVIX_OK},
      {in, 48000, 2, 24, OVIX_ERR_INVALID_ARG}, {in, 0, 2, 16, OVIX_ERR_INVALID_ARG},
      {in, 48000, 0, 16, OVIX_ERR_INVALID_ARG}, {mux, 48000, 2, 16, OVIX_ERR_INVALID_ARG},
      {nullptr, 48000, 2, 16, OVIX_ERR_INVALID_ARG},
      {in, 48000, OVIX_AUDIO_INPUT_MAX_CHANNELS, 16, OVIX_OK},
      {in, 48000, OVIX_AUDIO_INPUT_MAX_CHANNELS + 1, 16, OVIX_ERR_INVALID_ARG},
      {in, 48000, INT_MAX, 16, OVIX_ERR_INVALID_ARG},
      {in, 48000, INT_MIN, 16, OVIX_ERR_INVALID_ARG},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OVIX_SetAudioInputPCM(c.port, c.rate, c.channels, c.bits), c.expected)
        << c.rate << " " << c.channels << " " << c.bits;
  EXPECT_EQ(OVIX_SetAudioInputDevice(in, -1), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_SetAudioInputDevice(mux, 0), OVIX_ERR_INVALID_ARG);
  // An index past the endpoints is accepted when set; only negative values are refused here, and
  // the range is checked when capture opens the device.
  EXPECT_EQ(OVIX_SetAudioInputDevice(in, 3), OVIX_OK);
  EXPECT_EQ(CountLogLines("Set audio input device index=3"), 1);
  EXPECT_EQ(CountLogLines("Set audio PCM 44100 Hz 1 ch 16 bits"), 1);
  EXPECT_EQ(CountLogLines("Audio input channel count invalid channels=2147483647 max=255"), 1);
  // A refused value is never logged as set.
  EXPECT_EQ(CountLogLines("Set audio PCM 48000 Hz 2147483647 ch"), 0);
  EXPECT_EQ(OVIX_DestroyPort(in), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(mux), OVIX_OK);
  OVIX_Shutdown();
  // After OVIX_Shutdown no new port can be created.
  EXPECT_EQ(OVIX_CreateAudioInput(), nullptr);
}

// A failure before the loop ends the thread: no frames, the exit line, and
// the port still marked running until stopped.
TEST_F(AudioInputTest, StreamSetUpFailuresEndTheThread) {
  struct Case {
    const char* call;
    const char* line;
  };
  // Each entry names a virtual call to fail with E_FAIL and the line the capture thread logs for
  // it; CreateEvent's line is matched only up to winerr=.
  const Case cases[] = {
      {"MMDeviceEnumerator", "Audio input CoCreateInstance(MMDeviceEnumerator) failed hr=0x80004005"},
      {"EnumAudioEndpoints", "Audio input EnumAudioEndpoints failed hr=0x80004005"},
      {"Item", "Audio input collection Item failed index=0 hr=0x80004005"},
      {"Activate", "Audio Activate IAudioClient failed hr=0x80004005"},
      {"GetMixFormat", "Audio GetMixFormat failed hr=0x80004005"},
      {"CreateEvent", "Audio CreateEvent failed winerr="},
      {"Initialize", "Audio Initialize failed hr=0x80004005"},
      {"GetService", "Audio GetService IAudioCaptureClient failed hr=0x80004005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    RestartWithMic(platform::PcmWaveFormat(48000, 2, 16));
    // FreshLog clears the log so each case counts only its own lines.
    FreshLog();
    OvixPortHandle in = OVIX_CreateAudioInput();
    ASSERT_EQ(OVIX_SetAudioFrameCallback(in, AudioCollector::Callback, &collector_), OVIX_OK);
    // The failure is armed before Start so the capture thread meets it while setting up the
    // stream.
    virt::FailCall(c.call, E_FAIL);
    // Start returns OK because the set-up runs on the capture thread.
    EXPECT_EQ(OVIX_Start(in), OVIX_OK);
    EXPECT_EQ(OVIX_Stop(in), OVIX_OK);
    EXPECT_EQ(OVIX_DestroyPort(in), OVIX_OK);
    EXPECT_EQ(CountLogLines(c.line), 1);
    EXPECT_EQ(CountLogLines("Audio input thread exit packets=0"), 1);
    EXPECT_EQ(CountLogLines("Audio capture client started"), 0);
    OVIX_Shutdown();
  }
  // All cases share collector_, and none of them may have delivered a block.
  EXPECT_TRUE(collector_.Blocks().empty());
}

TEST_F(AudioInputTest, PacketFailuresAreCountedAndCaptureGoesOn) {
  struct Case {
    const char* call;
    const char* line;
  };
  const Case cases[] = {
      {"GetNextPacketSize", "Audio GetNextPacketSize failed hr=0x80004005"},
      {"CaptureGetBuffer", "Audio capture GetBuffer failed hr=0x80004005 packetFrames=480"},
      {"CaptureReleaseBuffer", "Audio capture ReleaseBuffer failed hr=0x80004005 frames=480"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    RestartWithMic(platform::PcmWaveFormat(48000, 2, 16));
    FreshLog();
    AudioCollector collector;
    OvixPortHandle in = OVIX_CreateAudioInput();
    ASSERT_EQ(OVIX_SetAudioFrameCallback(in, AudioCollector::Callback, &collector), OVIX_OK);
    ASSERT_EQ(OVIX_Start(in), OVIX_OK);
    ASSERT_TRUE(virt::WaitForCaptureStart(kMicId, 10000));
    // Arming the failure only after the stream runs makes it hit the packet loop rather than the
    // set-up.
    virt::FailCall(c.call, E_FAIL);
    // The failed drain leaves what is queued to the next event, which a
    // device sets once per period: push a period until a block arrives.
    bool delivered = false;
    // Up to 400 periods of 50 ms each, about 20 s, before giving up.
    for (int period = 0; period < 400 && !delivered; ++period) {
      Push(std::vector<uint8_t>(480 * 4, 2), 480);
      delivered = collector.WaitForMs(1, 50);
    }
    ASSERT_TRUE(delivered);
    EXPECT_EQ(OVIX_Stop(in), OVIX_OK);
    EXPECT_EQ(OVIX_DestroyPort(in), OVIX_OK);
    // The failing call's line appears at least once, and capture still delivers afterwards.
    EXPECT_GE(CountLogLines(c.line), 1);
    EXPECT_EQ(CountLogLines("Audio input thread exit"), 1);
    EXPECT_EQ(CountLogLines("errors=0"), 0);  // the exit line counts the failure
    OVIX_Shutdown();
  }
}

TEST_F(AudioInputTest, AFailedWaitEndsTheLoop) {
  AddMic(platform::PcmWaveFormat(48000, 2, 16));
  Init();
  OvixPortHandle in = StartInput();
  Push(std::vector<uint8_t>(480 * 4), 480);
  ASSERT_TRUE(collector_.WaitFor(1));  // the loop runs
  // The injected error is built from EINVAL, which the log below shows as winerr=22.
  virt::FailCall("WaitForSingleObject", HrFromErrno(EINVAL));
  // The loop's next wait fails; the thread then ends by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polling CallUses makes sure the loop has reached its failing wait before Finish stops the
  // port; otherwise the stop could end the loop first, and the wait line would never be logged.
  while (virt::CallUses("WaitForSingleObject") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  Finish(in);
  EXPECT_EQ(CountLogLines("Audio capture WaitForSingleObject failed winerr=22"), 1);
  // Leaving the loop through the failed wait still stops the audio client, with success.
  EXPECT_EQ(CountLogLines("Audio capture client stopped hr=0x00000000"), 1);
  EXPECT_EQ(CountLogLines("Audio input thread exit"), 1);
}

TEST_F(AudioInputTest, AThreadThatCannotBeCreatedFailsTheStart) {
  AddMic(platform::PcmWaveFormat(48000, 2, 16));
  Init();
  OvixPortHandle in = OVIX_CreateAudioInput();
  virt::FailCall("CreateThread", HrFromErrno(EAGAIN));
  // A thread that cannot be created fails the start and leaves the port not running; the EAGAIN is
  // logged as winerr=11.
  EXPECT_EQ(OVIX_Start(in), OVIX_ERR_FAILED);
  EXPECT_FALSE(LivePortAs<OvixAudioInput>(in)->IsRunning());
  // Stopping a port that is not running succeeds and logs no stop line.
  EXPECT_EQ(OVIX_Stop(in), OVIX_OK);
  EXPECT_EQ(CountLogLines("Audio input stop"), 0);
  EXPECT_EQ(OVIX_Start(in), OVIX_OK);  // the next start gets its thread
  ASSERT_TRUE(virt::WaitForCaptureStart(kMicId, 10000));
  Finish(in);
  EXPECT_EQ(CountLogLines("Audio input start failed to create capture thread device=0 winerr=11"), 1);
}

// Whatever escapes a delivery (here the application's callback) ends the
// capture thread with a log line; the process goes on and the port stops.
TEST_F(AudioInputTest, AnExceptionOnTheCaptureThreadEndsOnlyThatThread) {
  AddMic(platform::PcmWaveFormat(48000, 2, 16));
  Init();
  OvixPortHandle in = OVIX_CreateAudioInput();
  ASSERT_EQ(OVIX_SetAudioFrameCallback(
                in,
                [](const OvixAudioFrame* f, void* user) {
                  // Add runs before the throw, so the one block is recorded even though the thread
                  // ends.
                  static_cast<AudioCollector*>(user)->Add(f);
                  throw std::bad_alloc();
                },
                &collector_),
            OVIX_OK);
  ASSERT_EQ(OVIX_Start(in), OVIX_OK);
  ASSERT_TRUE(virt::WaitForCaptureStart(kMicId, 10000));
  Push(std::vector<uint8_t>(480 * 4), 480);
  Push(std::vector<uint8_t>(480 * 4), 480);  // never taken: the thread is gone
  ASSERT_TRUE(collector_.WaitFor(1));
  Finish(in);  // joins the thread, which has logged by then
  EXPECT_EQ(collector_.Blocks().size(), 1u);
  EXPECT_EQ(CountLogLines("Audio input thread ended by an exception: std::bad_alloc"), 1);
  EXPECT_EQ(CountLogLines("Audio input stop device=0"), 1);
}

TEST_F(AudioInputTest, StopFromTheAudioCallbackIsRefused) {
  AddMic(platform::PcmWaveFormat(48000, 2, 16));
  Init();
  struct Ctx {
    OvixPortHandle port = nullptr;
    std::atomic<int> stopResult{1};
    std::atomic<int> destroyResult{1};
    AudioCollector collector;
  } ctx;
  ctx.port = OVIX_CreateAudioInput();
  ASSERT_EQ(OVIX_SetAudioFrameCallback(
                ctx.port,
                [](const OvixAudioFrame* f, void* user) {
                  auto* c = static_cast<Ctx*>(user);
                  // Stop and destroy run before Add, so once WaitFor(1) returns, both results are
                  // stored.
                  c->stopResult = OVIX_Stop(c->port);
                  c->destroyResult = OVIX_DestroyPort(c->port);
                  c->collector.Add(f);
                },
                &ctx),
            OVIX_OK);
  ASSERT_EQ(OVIX_Start(ctx.port), OVIX_OK);
  ASSERT_TRUE(virt::WaitForCaptureStart(kMicId, 10000));
  Push(std::vector<uint8_t>(480 * 4), 480);
  ASSERT_TRUE(ctx.collector.WaitFor(1));
  // Both calls made inside the delivery are refused, and the port keeps running; Finish, called
  // from the test thread, then stops and destroys it.
  EXPECT_EQ(ctx.stopResult.load(), OVIX_ERR_FAILED);
  EXPECT_EQ(ctx.destroyResult.load(), OVIX_ERR_FAILED);
  EXPECT_TRUE(LivePortAs<OvixAudioInput>(ctx.port)->IsRunning());
  Finish(ctx.port);
  // The stop refuses itself; the destroy is refused before it stops anything.
  EXPECT_GE(CountLogLines("Audio input stop refused on the capture thread device=0"), 1);
  EXPECT_EQ(CountLogLines("OVIX_DestroyPort rejected inside its own delivery"), 1);
}

TEST_F(AudioInputTest, TheBuiltInTestToneDeliversASweep) {
  virt::Reset();  // the built-in devices only
  Init();
  OvixDeviceInfo info{};
  ASSERT_EQ(OVIX_GetAudioInputDeviceInfo(0, &info), OVIX_OK);
  // After Reset alone, index 0 is the built-in test tone.
  EXPECT_STREQ(info.name, virt::kTestToneName);
  OvixPortHandle in = StartInput(2, virt::kTestToneId);
  ASSERT_TRUE(collector_.WaitFor(5));
  Finish(in);
  const auto blocks = collector_.Blocks();
  int32_t peak = 0;
  int64_t cursor = 0;
  for (const SeenBlock& b : blocks) {
    EXPECT_EQ(b.frame.sampleRate, 48000);
    // Each timestamp is the number of frames delivered before the block, in 100 ns units: after
    // 480 frames, the next block is stamped 480 * 10000000 / 48000 = 100000.
    EXPECT_EQ(b.frame.timestamp, cursor * 10'000'000 / 48000);
    cursor += static_cast<int64_t>(b.samples.size() / 2);
    for (size_t i = 0; i < b.samples.size(); i += 2) {
      // Both channels carry the same sample.
      EXPECT_EQ(b.samples[i], b.samples[i + 1]);
      peak = std::max<int32_t>(peak, std::abs(b.samples[i]));
    }
  }
  EXPECT_GT(peak, 1000);
  EXPECT_LE(peak, 16384);
}

}  // namespace
}  // namespace ovix::test
