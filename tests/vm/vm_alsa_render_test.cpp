// The ALSA render stream on snd-dummy, a real kernel driver whose pointer
// moves by the clock: after the device ran dry, what is written next is
// queued ahead of the device as before, not behind it. The kernel's own view
// of the substream (/proc) is the judge. Needs snd-dummy loaded (the test
// guest, scripts/vm/run.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/audio/linux/alsa_render_stream.h"
#include "platform/audio/wave_format.h"

namespace ovix::platform::alsa {
namespace {

constexpr int64_t kOneSecond = 10'000'000;
// Guards against a hang only; nothing is measured against it.
constexpr auto kPatience = std::chrono::seconds(60);

// The kernel's pointers of the one open dummy playback substream.
struct Pointers {
  int64_t hw = 0;
  int64_t appl = 0;
};

std::optional<Pointers> ReadPointers() {
  for (const auto& sub : std::filesystem::directory_iterator("/proc/asound/Dummy/pcm0p")) {
    if (sub.path().filename().string().rfind("sub", 0) != 0) continue;
    std::ifstream f(sub.path() / "status");
    std::string line;
    std::optional<int64_t> hw, appl;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string key, colon;
      int64_t value = 0;
      if (!(in >> key >> colon >> value)) continue;
      if (key == "hw_ptr") hw = value;
      if (key == "appl_ptr") appl = value;
    }
    if (hw && appl) return Pointers{*hw, *appl};
  }
  return std::nullopt;
}

void Write(AudioRenderClient& render, uint32_t frames, uint32_t blockAlign) {
  uint8_t* data = nullptr;
  ASSERT_EQ(render.GetBuffer(frames, data), S_OK);
  std::memset(data, 0x11, static_cast<size_t>(frames) * blockAlign);
  ASSERT_EQ(render.ReleaseBuffer(frames, 0), S_OK);
}

TEST(VmAlsaRenderTest, AfterAnUnderrunOnTheDummyCardTheQueuedFramesAreWhatWasWritten) {
  const WaveFormat format = PcmWaveFormat(48000, 2, 16);
  std::unique_ptr<AudioClient> client = MakeRenderStream("hw:CARD=Dummy,DEV=0");
  ASSERT_EQ(client->Initialize(kShareModeShared, kStreamFlagsAutoConvertPcm, kOneSecond, 0, format), S_OK);
  uint32_t buffer = 0;
  ASSERT_EQ(client->GetBufferSize(buffer), S_OK);
  ASSERT_GT(buffer, 0u);
  std::unique_ptr<AudioRenderClient> render;
  ASSERT_EQ(client->GetRenderClient(render), S_OK);
  ASSERT_EQ(client->Start(), S_OK);

  // Half the buffer (about half a second), so the device cannot play it all
  // between the write and the reads that follow.
  const uint32_t chunk = buffer / 2;
  Write(*render, chunk, format.blockAlign);
  uint32_t before = 0;
  ASSERT_EQ(client->GetCurrentPadding(before), S_OK);
  std::optional<Pointers> p = ReadPointers();
  ASSERT_TRUE(p) << "no open dummy playback substream in /proc";
  EXPECT_GT(before, 0u);
  EXPECT_LE(before, chunk);
  EXPECT_GE(p->appl, p->hw) << "written behind the device";

  // Stop feeding until the device has played a whole buffer past what was
  // written (it runs on through silence).
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    p = ReadPointers();
    ASSERT_TRUE(p);
    if (p->hw >= p->appl + static_cast<int64_t>(buffer)) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the device never ran dry";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  Write(*render, chunk, format.blockAlign);
  uint32_t after = 0;
  ASSERT_EQ(client->GetCurrentPadding(after), S_OK);
  p = ReadPointers();
  ASSERT_TRUE(p);
  EXPECT_GT(after, 0u) << "what was written went behind the device";
  EXPECT_LE(after, chunk);
  EXPECT_GE(p->appl, p->hw) << "written behind the device";
  EXPECT_LE(p->appl - p->hw, static_cast<int64_t>(chunk)) << "more queued than was written";
  EXPECT_EQ(client->Stop(), S_OK);
}

}  // namespace
}  // namespace ovix::platform::alsa
