// The library's ALSA ports on the kernel's test sound cards, through the C
// interface only. Needs snd-aloop and snd-dummy loaded (the test guest,
// scripts/vm/run.sh), and aplay to feed the loopback a known signal.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovixcapture.h"
#include "support/temp_dir.h"

namespace {

constexpr char kLoopPlayback[] = "alsa:hw:CARD=Loopback,DEV=0";
constexpr char kLoopCapture[] = "alsa:hw:CARD=Loopback,DEV=1";
constexpr char kDummy[] = "alsa:hw:CARD=Dummy,DEV=0";
constexpr int kRate = 48000;
constexpr uint32_t kPatternFrames = 9 * kRate / 2;
// What is checked ends a second before the signal does: when aplay closes,
// the loopback may hand its capture side one period of stale ring contents.
constexpr uint32_t kCheckedFrames = kPatternFrames - kRate;
// Guards against a hang only; nothing is measured against it.
constexpr auto kPatience = std::chrono::seconds(60);

std::vector<OvixDeviceInfo> Endpoints(bool capture) {
  std::vector<OvixDeviceInfo> out;
  const int n = capture ? OVIX_GetAudioInputDeviceCount() : OVIX_GetAudioRenderDeviceCount();
  for (int i = 0; i < n; ++i) {
    OvixDeviceInfo info{};
    EXPECT_EQ(capture ? OVIX_GetAudioInputDeviceInfo(i, &info) : OVIX_GetAudioRenderDeviceInfo(i, &info), OVIX_OK);
    out.push_back(info);
  }
  return out;
}

int IndexOf(const std::vector<OvixDeviceInfo>& list, const std::string& id) {
  for (const OvixDeviceInfo& d : list)
    if (id == d.id) return d.index;
  return -1;
}

// Frame n of the signal: its number, low half on the left and high half
// plus one on the right, so a frame names its own place and is never
// silence.
void PatternFrame(uint32_t n, int16_t out[2]) {
  out[0] = static_cast<int16_t>(static_cast<uint16_t>(n & 0xFFFF));
  out[1] = static_cast<int16_t>((n >> 16) + 1);
}

void WriteLe(std::ofstream& f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void WritePatternWave(const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  const uint32_t data = kPatternFrames * 4;
  f.write("RIFF", 4), WriteLe(f, 36 + data, 4), f.write("WAVEfmt ", 8);
  WriteLe(f, 16, 4), WriteLe(f, 1, 2), WriteLe(f, 2, 2), WriteLe(f, kRate, 4), WriteLe(f, kRate * 4, 4);
  WriteLe(f, 4, 2), WriteLe(f, 16, 2), f.write("data", 4), WriteLe(f, data, 4);
  for (uint32_t n = 0; n < kPatternFrames; ++n) {
    int16_t s[2];
    PatternFrame(n, s);
    WriteLe(f, static_cast<uint16_t>(s[0]), 2), WriteLe(f, static_cast<uint16_t>(s[1]), 2);
  }
}

// What an audio input delivered, as stereo frames.
struct Recording {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int16_t> samples;
  int badBlocks = 0;

  static void OnAudio(const OvixAudioFrame* frame, void* user) {
    auto* self = static_cast<Recording*>(user);
    std::lock_guard lock(self->mutex);
    if (frame->channels != 2 || frame->bitsPerSample != 16 || frame->sampleRate != kRate) {
      ++self->badBlocks;
    } else {
      const auto* s = reinterpret_cast<const int16_t*>(frame->data);
      self->samples.insert(self->samples.end(), s, s + frame->size / 2);
    }
    self->changed.notify_all();
  }

  // Waits until the last checked frame has arrived.
  bool AwaitEnd() {
    int16_t last[2];
    PatternFrame(kCheckedFrames - 1, last);
    std::unique_lock lock(mutex);
    size_t from = 0;
    return changed.wait_for(lock, kPatience, [&] {
      for (; from + 1 < samples.size(); from += 2)
        if (samples[from] == last[0] && samples[from + 1] == last[1]) return true;
      return false;
    });
  }
};

// The numbers of the signal frames received, in arrival order, up to the
// last checked one, and how many silent frames came between them.
struct Received {
  std::vector<uint32_t> numbers;
  size_t silentBetween = 0;
};

Received Decode(const std::vector<int16_t>& samples) {
  Received r;
  size_t silentRun = 0;
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (samples[i] == 0 && samples[i + 1] == 0) {
      ++silentRun;
      continue;
    }
    if (!r.numbers.empty()) r.silentBetween += silentRun;
    silentRun = 0;
    r.numbers.push_back(static_cast<uint16_t>(samples[i]) |
                        (static_cast<uint32_t>(static_cast<uint16_t>(samples[i + 1]) - 1) << 16));
    if (r.numbers.back() == kCheckedFrames - 1) break;
  }
  return r;
}

// The frames must be consecutive numbers ending with the last checked: none
// lost, repeated or reordered. The head may be missing (the loopback keeps
// nothing played before its capture side opened), but no more than half.
void ExpectWholeTail(const Received& r) {
  ASSERT_FALSE(r.numbers.empty()) << "no signal arrived";
  EXPECT_LE(r.numbers.front(), kCheckedFrames / 2) << "more than half of the signal is missing";
  size_t breaks = 0;
  for (size_t i = 1; i < r.numbers.size(); ++i) {
    if (r.numbers[i] != r.numbers[i - 1] + 1) {
      if (breaks++ < 5)
        ADD_FAILURE() << "frame " << r.numbers[i] << " follows frame " << r.numbers[i - 1] << " (received #" << i << ")";
    }
  }
  EXPECT_EQ(breaks, 0u);
  EXPECT_EQ(r.numbers.back(), kCheckedFrames - 1);
}

std::string Status(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Waits until the kernel reports the substream running.
bool AwaitRunning(const std::string& statusFile) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (Status(statusFile).find("RUNNING") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class VmAlsaTest : public testing::Test {
 protected:
  void SetUp() override {
    OVIX_EnableLog(1);
    ASSERT_EQ(OVIX_Init(), OVIX_OK);
  }
  void TearDown() override { OVIX_Shutdown(); }
};

TEST_F(VmAlsaTest, ListsTheTestCardsEndpointsWithTheirNames) {
  const std::vector<OvixDeviceInfo> inputs = Endpoints(true);
  const std::vector<OvixDeviceInfo> renders = Endpoints(false);
  const struct {
    const char* id;
    const char* card;
  } cases[] = {{kLoopPlayback, "Loopback"}, {kLoopCapture, "Loopback"}, {kDummy, "Dummy"}};
  for (const auto& c : cases) {
    for (const auto* list : {&inputs, &renders}) {
      SCOPED_TRACE(testing::Message() << c.id << (list == &inputs ? " (capture)" : " (playback)"));
      const int i = IndexOf(*list, c.id);
      ASSERT_GE(i, 0);
      EXPECT_EQ((*list)[i].index, i);
      EXPECT_NE(std::string((*list)[i].name).find(c.card), std::string::npos) << (*list)[i].name;
    }
  }
  // Kept for whoever compares endpoint lists between runs.
  if (const char* out = std::getenv("OVIX_VM_OUT")) {
    std::ofstream f(std::string(out) + "/audio_endpoints.txt");
    for (const auto* list : {&inputs, &renders})
      for (const OvixDeviceInfo& d : *list) f << (list == &inputs ? "capture " : "playback ") << d.index << " " << d.id << " | " << d.name << "\n";
  }
}

// aplay feeds the signal into loopback subdevice 0; an input captures it from
// the other side and plays it through a render into subdevice 1 (the first
// free one), where a second input captures it again. Both must receive the
// signal whole and in order.
TEST_F(VmAlsaTest, TheLoopbackCarriesTheSignalThroughAnInputAndARender) {
  const int capture = IndexOf(Endpoints(true), kLoopCapture);
  const int playback = IndexOf(Endpoints(false), kLoopPlayback);
  ASSERT_GE(capture, 0);
  ASSERT_GE(playback, 0);

  ovix::test::TempDir dir("vm_alsa");
  const std::string wave = dir.File("signal.wav");
  WritePatternWave(wave);

  Recording first, second;
  OvixPortHandle in1 = OVIX_CreateAudioInput();
  OvixPortHandle in2 = OVIX_CreateAudioInput();
  OvixPortHandle render = OVIX_CreateAudioRender();
  ASSERT_NE(in1, nullptr);
  ASSERT_NE(in2, nullptr);
  ASSERT_NE(render, nullptr);
  for (auto [port, rec] : {std::pair{in1, &first}, std::pair{in2, &second}}) {
    ASSERT_EQ(OVIX_SetAudioInputDevice(port, capture), OVIX_OK);
    ASSERT_EQ(OVIX_SetAudioInputPCM(port, kRate, 2, 16), OVIX_OK);
    ASSERT_EQ(OVIX_SetAudioFrameCallback(port, &Recording::OnAudio, rec), OVIX_OK);
  }
  ASSERT_EQ(OVIX_SetAudioRenderDevice(render, playback), OVIX_OK);
  ASSERT_EQ(OVIX_Connect(in1, render), OVIX_OK);
  ASSERT_EQ(OVIX_Start(render), OVIX_OK);

  int aplayStatus = -1;
  std::thread aplay([&] {
    aplayStatus = std::system(("aplay -q -D hw:CARD=Loopback,DEV=0,SUBDEV=0 " + wave).c_str());
  });
  // The ports must take the subdevices after aplay has its own.
  EXPECT_TRUE(AwaitRunning("/proc/asound/Loopback/pcm0p/sub0/status")) << "aplay never played";
  EXPECT_EQ(OVIX_Start(in1), OVIX_OK);
  EXPECT_TRUE(AwaitRunning("/proc/asound/Loopback/pcm1c/sub0/status")) << "the first input is not on subdevice 0";
  EXPECT_EQ(OVIX_Start(in2), OVIX_OK);
  EXPECT_TRUE(first.AwaitEnd()) << "the first input never saw the last checked frame";
  EXPECT_TRUE(second.AwaitEnd()) << "the second input never saw the last checked frame";
  EXPECT_EQ(OVIX_DestroyPort(in1), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(in2), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(render), OVIX_OK);
  aplay.join();
  EXPECT_EQ(aplayStatus, 0);

  EXPECT_EQ(first.badBlocks, 0);
  EXPECT_EQ(second.badBlocks, 0);
  {
    SCOPED_TRACE("first input, straight from aplay");
    const Received r = Decode(first.samples);
    ExpectWholeTail(r);
    EXPECT_EQ(r.silentBetween, 0u);
  }
  {
    // Silence may come between the frames: the render starts its device
    // empty, and it runs on through silence whenever a block comes late.
    SCOPED_TRACE("second input, through the render");
    const Received r = Decode(second.samples);
    ExpectWholeTail(r);
    std::printf("render path: %zu signal frames, %zu silent frames between them\n", r.numbers.size(),
                r.silentBetween);
  }
}

}  // namespace
