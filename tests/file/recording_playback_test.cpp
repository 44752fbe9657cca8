// Files the recorder wrote play back through the file source with every
// picture they hold: on the recorder's direct path (H.264 frames written as
// they come) and on its encoder path (raw frames encoded by the platform's
// sink writer), with and without an audio track.
#include <mutex>
#include <string>
#include <vector>

#include "record/recorder_fixture.h"
#include "file_player.h"
#include "support/ffmpeg_decode.h"

namespace ovix::test {
namespace {

constexpr int64_t kFrame30 = 333'333;

class RecordingPlayback : public RecorderTest {
 protected:
  // Plays what the recorder wrote and checks it against the recorder's own
  // count and ffmpeg's decode of the same file.
  void ExpectPlaysBack(const std::string& file, int64_t pictures, bool audio) {
    ASSERT_EQ(Probe(file).videoFrames, pictures);
    Player p(file);
    ASSERT_EQ(p.Start(), OVIX_OK);
    ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 1)) << "no end event from " << file;
    const OvixFileSourceInfo info = p.Info();
    ASSERT_EQ(OVIX_Stop(p.source), OVIX_OK);
    std::lock_guard lock(p.mutex);
    EXPECT_EQ(p.Events(OVIX_FILE_EVENT_END), 1);
    EXPECT_EQ(p.Events(OVIX_FILE_EVENT_ERROR), 0);
    EXPECT_EQ(static_cast<int64_t>(p.pictures.size()), pictures);
    const std::vector<std::string> expected = FfmpegPictures(file, info.width, info.height);
    ASSERT_EQ(p.pictures.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(p.pictures[i] == expected[i]) << "picture " << i;
    EXPECT_EQ(info.hasAudio, audio ? 1 : 0);
    if (audio) {
      EXPECT_EQ(p.pcm.size(), FfmpegPcm(file, info.sampleRate, info.channels).size());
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
