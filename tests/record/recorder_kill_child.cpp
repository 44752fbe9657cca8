// The recording process the kill tests end with SIGKILL. It records H.264
// access units read from a file, with PCM for the AAC track, at 30 frames a
// second in real time, split every second, then stops. On file descriptor
// 3 it tells the test where it is, one byte each:
//   'R'  recording started, the first frame comes next
//   'f'  one more frame is in the file (said by the video callback)
//   'M'  the marked segment close has begun (its AAC drain)
//   'E'  stopped and shut down normally
// usage: recorder_kill_child OUT.mp4 STREAM FRAMES MARK HOLD
//   MARK  0 none, k > 0 the close of the k-th segment at a split,
//         -1 the close at the final stop
//   HOLD  1: after 'M' the process waits there to be killed
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/port_base.h"
#include "ovixcapture.h"
#include "record/big_endian.h"
#include "support/tone.h"

namespace {

constexpr int kReportFd = 3;
constexpr int kFps = 30;
constexpr int kRate = 48000;
constexpr int kPcmPerFrame = kRate / kFps;

void Say(char c) {
  while (write(kReportFd, &c, 1) < 0 && errno == EINTR) {
  }
}

struct Child {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t written = 0;
  std::thread::id pcmThread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> marked{false};
  int mark = 0;
  bool hold = false;
};
Child g;

void OnVideo(const OvixEncodedVideoPacket*, void*) {
  Say('f');
  std::lock_guard lock(g.mutex);
  ++g.written;
  g.cv.notify_all();
}

// PCM is pushed and encoded on the main thread, so an AAC packet delivered
// on another thread, or while stopping, comes from the drain that begins
// closing a segment. Frame 30k is the one that closes segment k.
void OnAudio(const OvixEncodedAudioPacket*, void*) {
  const bool stopping = g.stopping.load();
  if (!stopping && std::this_thread::get_id() == g.pcmThread) return;
  int closing = -1;
  if (!stopping) {
    std::lock_guard lock(g.mutex);
    closing = static_cast<int>(g.written / kFps);
  }
  if (closing != g.mark || g.marked.exchange(true)) return;
  Say('M');
  while (g.hold) pause();
}

std::vector<std::vector<uint8_t>> ReadStream(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::vector<uint8_t>> units;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    const size_t n = ovix::LoadBe32(bytes.data() + at);
    if (n > bytes.size() - at - 4) break;
    units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
  }
  return units;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::vector<std::vector<uint8_t>> units = ReadStream(argv[2]);
  const int frames = std::atoi(argv[3]);
  g.mark = std::atoi(argv[4]);
  g.hold = std::atoi(argv[5]) != 0;
  g.pcmThread = std::this_thread::get_id();
  if (units.empty() || frames < 1 || static_cast<size_t>(frames) > units.size()) return 2;

  if (OVIX_Init() != OVIX_OK) return 3;
  OvixRecorderConfig config{};
  config.inputFps = kFps;
  config.audio = 1;
  config.split = OVIX_RECORD_SPLIT_TIME;
  config.seconds = 1;
  OvixPortHandle recorder = OVIX_CreateRecorder(argv[1]);
  OvixPortHandle source = OVIX_CreateVideoFrameSource();
  if (!recorder || !source || OVIX_SetRecorderConfig(recorder, &config) != OVIX_OK ||
      OVIX_SetRecorderVideoCallback(recorder, OnVideo, nullptr) != OVIX_OK ||
      OVIX_SetRecorderAudioCallback(recorder, OnAudio, nullptr) != OVIX_OK ||
      OVIX_Connect(source, recorder) != OVIX_OK || OVIX_Start(source) != OVIX_OK || OVIX_Start(recorder) != OVIX_OK)
    return 3;
  ovix::OvixPortBase* port = ovix::OvixPortBase::FromHandle(recorder);

  Say('R');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t{i} * 1'000'000 / kFps));
    const std::vector<uint8_t>& unit = units[static_cast<size_t>(i)];
    OvixVideoFrame f{};
    f.data[0] = const_cast<uint8_t*>(unit.data());
    f.stride[0] = static_cast<int32_t>(unit.size());
    f.width = 320;
    f.height = 240;
    f.format = OVIX_FORMAT_H264;
    f.timestamp = 1 + int64_t{i} * 10'000'000 / kFps;  // exact thirtieths: each split falls on frame 30k
    if (OVIX_PushVideoFrame(source, &f) != OVIX_OK) return 4;
    {
      // The queue stays empty, so every frame handed over reaches the writer.
      std::unique_lock lock(g.mutex);
      if (!g.cv.wait_for(lock, std::chrono::seconds(30), [&] { return g.written > i; })) return 5;
    }
    std::vector<int16_t> pcm = ovix::test::TonePcm(kRate, 2, kPcmPerFrame, int64_t{i} * kPcmPerFrame);
    OvixAudioFrame a = ovix::test::PcmFrame(pcm, kRate, 2);
    if (port->OnAudioFrame(&a) != OVIX_OK) return 4;
  }
  g.stopping = true;
  const bool stopped = OVIX_Stop(recorder) == OVIX_OK;
  OVIX_DestroyPort(source);
  OVIX_DestroyPort(recorder);
  OVIX_Shutdown();
  if (!stopped) return 6;
  Say('E');
  return 0;
}
