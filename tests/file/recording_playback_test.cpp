// Files the recorder wrote play back through the file source with every
// picture they hold: on the recorder's direct path (H.264 frames written as
// they come) and on its encoder path (raw frames encoded by the platform's
// sink writer), with and without an audio track.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "record/recorder_fixture.h"
#include "support/ffmpeg_decode.h"

namespace ovix::test {
namespace {

constexpr int64_t kFrame30 = 333'333;

// Plays a file to its end and keeps what came out of the video output.
struct Playback {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> pictures;
  size_t pcmBytes = 0;
  int ends = 0, errors = 0;
  OvixFileSourceInfo info{};

  void Play(const std::string& path) {
    OvixFileSourceConfig c{};
    for (size_t i = 0; i < path.size() && i + 1 < OVIX_PATH_SIZE; ++i) c.path[i] = static_cast<OvixWChar>(path[i]);
    OvixPortHandle source = OVIX_CreateFileSource(&c);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(OVIX_SetVideoFrameCallback(OVIX_FileSourceGetVideoOutput(source), OnVideo, this), OVIX_OK);
    ASSERT_EQ(OVIX_SetAudioFrameCallback(OVIX_FileSourceGetAudioOutput(source), OnAudio, this), OVIX_OK);
    ASSERT_EQ(OVIX_FileSourceSetEventCallback(source, OnEvent, this), OVIX_OK);
    ASSERT_EQ(OVIX_Start(source), OVIX_OK);
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ends + errors > 0; }))
          << "no end event from " << path;
    }
    EXPECT_EQ(OVIX_FileSourceGetInfo(source, &info), OVIX_OK);
    EXPECT_EQ(OVIX_DestroyPort(source), OVIX_OK);
    EXPECT_EQ(errors, 0);
  }

  static void OnVideo(const OvixVideoFrame* f, void* user) {
    auto* self = static_cast<Playback*>(user);
    std::lock_guard lock(self->mutex);
    self->pictures.emplace_back(reinterpret_cast<const char*>(f->data[0]),
                                static_cast<size_t>(f->width) * f->height * 3 / 2);
  }
  static void OnAudio(const OvixAudioFrame* f, void* user) {
    auto* self = static_cast<Playback*>(user);
    std::lock_guard lock(self->mutex);
    self->pcmBytes += static_cast<size_t>(f->size);
  }
  static void OnEvent(OvixPortHandle, const OvixFileSourceEvent* e, void* user) {
    auto* self = static_cast<Playback*>(user);
    {
      std::lock_guard lock(self->mutex);
      self->ends += e->type == OVIX_FILE_EVENT_END;
      self->errors += e->type == OVIX_FILE_EVENT_ERROR;
    }
    self->changed.notify_all();
  }
};

class RecordingPlayback : public RecorderTest {
 protected:
  // Plays what the recorder wrote and checks it against the recorder's own
  // count and ffmpeg's decode of the same file.
  void ExpectPlaysBack(const std::string& file, int64_t pictures, bool audio) {
    ASSERT_EQ(Probe(file).videoFrames, pictures);
    Playback p;
    p.Play(file);
    EXPECT_EQ(p.ends, 1);
    EXPECT_EQ(static_cast<int64_t>(p.pictures.size()), pictures);
    const std::vector<std::string> expected = FfmpegPictures(file, p.info.width, p.info.height);
    ASSERT_EQ(p.pictures.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(p.pictures[i] == expected[i]) << "picture " << i;
    EXPECT_EQ(p.info.hasAudio, audio ? 1 : 0);
    if (audio) {
      EXPECT_EQ(p.pcmBytes, FfmpegPcm(file, p.info.sampleRate, p.info.channels).size());
    }
  }
};

TEST_F(RecordingPlayback, DirectPathFilePlaysEveryPicture) {
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "with audio" : "video only");
    const std::string name = audio ? "direct_av.mp4" : "direct.mp4";
    OvixRecorderConfig config = Config();
    config.audio = audio ? 1 : 0;
    MakeRecorder(name, config);
    ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
    const auto units = MakeH264Stream(320, 240, 30, 45);
    for (size_t i = 0; i < units.size(); ++i) {
      const int64_t t = 5'000'000 + static_cast<int64_t>(i) * kFrame30;
      PushH264(units[i], t);
      if (audio) PushPcm(48000, 2, 1600, static_cast<int64_t>(i) * 1600);
    }
    ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
    ASSERT_EQ(Stats().encodedFrames, 45);
    ExpectPlaysBack(dir_ + "/" + name, 45, audio);
    ASSERT_EQ(OVIX_DestroyPort(source_), OVIX_OK);
    ASSERT_EQ(OVIX_DestroyPort(recorder_), OVIX_OK);
    source_ = recorder_ = nullptr;
  }
}

TEST_F(RecordingPlayback, EncoderPathFilePlaysEveryPicture) {
  constexpr int kW = 320, kH = 240;
  OvixRecorderConfig config = Config();
  config.audio = 1;
  MakeRecorder("encoded.mp4", config);
  ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
  std::vector<uint8_t> nv12(kW * kH * 3 / 2, 128);
  OvixVideoFrame f{};
  f.data[0] = nv12.data();
  f.stride[0] = kW;
  f.width = kW;
  f.height = kH;
  f.format = OVIX_FORMAT_NV12;
  PushPcm(44100, 2, 1470, 0);  // before the first frame: the audio stream's format
  for (int i = 0; i < 40; ++i) {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) nv12[static_cast<size_t>(y * kW + x)] = static_cast<uint8_t>(x + y + 5 * i);
    f.timestamp = 10'000'000 + i * kFrame30;
    f.frameIndex = i;
    PushAndWait(f);
    PushPcm(44100, 2, 1470, (i + 1) * 1470);
  }
  ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
  const int64_t encoded = Stats().encodedFrames;
  ASSERT_GE(encoded, 40);
  ExpectPlaysBack(dir_ + "/encoded.mp4", encoded, true);
}

}  // namespace
}  // namespace ovix::test
