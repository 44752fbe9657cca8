// The file source against files made by ffmpeg: what it delivers equals
// ffmpeg's own decode, its information equals ffprobe's, and seeking,
// pausing, the end, failures and stopping behave; a fake reader drives the
// cases a real file cannot show on demand.
#include "file/file_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/port_registry.h"
#include "file/nv12_pack.h"
#include "ovixcapture.h"
#include "platform/base/fault_points.h"
#include "platform/media/source_reader.h"
#include "support/log_capture.h"
#include "support/ffmpeg_decode.h"
#include "file_player.h"
#include "support/noise.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace ovix {
namespace {

using test::FfmpegPcm;
using test::FfmpegPictures;

using test::RunShell;

// Files ffmpeg makes once for the whole suite.
class Files {
 public:
  // The function-local static makes the files on first use, once per process, and every test
  // shares them.
  static Files& Get() {
    static Files files;
    return files;
  }
  // operator[] inserts an empty string for a name never made. Tests treat an empty path as a file
  // ffmpeg could not produce.
  const std::string& Path(const std::string& name) { return paths_[name]; }

 private:
  // Every input is synthetic, from ffmpeg's lavfi test sources. Make records a path only if the
  // file exists afterwards.
  Files() : dir_("file_source") {
    const std::string video = "-f lavfi -i testsrc2=size=320x240:rate=30:duration=";
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=";
    Make("av.mp4", video + "2 " + tone + "2 -ac 2 -c:v libx264 -pix_fmt yuv420p -g 15 -c:a aac");
    Make("video.mp4", video + "1 -c:v libx264 -pix_fmt yuv420p");
    Make("audio.wav", "-f lavfi -i sine=frequency=300:sample_rate=22050:duration=1 -c:a pcm_s16le");
    Make("hd.mp4",
         "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    Make("longaudio.mp4", video + "1 " + tone + "2 -ac 2 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    Make("longvideo.mp4", video + "2 " + tone + "1 -ac 2 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    Make("faststart.mp4", video + "2 " + tone + "2 -ac 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -movflags +faststart");
    Make("mjpeg.avi", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v mjpeg -q:v 3");
    Make("audio.m4a", "-f lavfi -i sine=frequency=500:sample_rate=48000:duration=1 -ac 2 -c:a aac");
    // VP9 is made only when the encoder list names libvpx-vp9; otherwise there is no path and the
    // play test skips that case.
    if (RunShell("ffmpeg -hide_banner -encoders 2>/dev/null").find("libvpx-vp9") != std::string::npos)
      Make("vp9.webm", "-f lavfi -i testsrc2=size=170x96:rate=30:duration=1 -c:v libvpx-vp9 -deadline realtime "
                       "-pix_fmt yuv420p");
    // av.mp4 followed by 100000 noise bytes; it is played like any other file, so trailing junk
    // must not change what is delivered.
    paths_["garbage.mp4"] = dir_.File("garbage.mp4");
    const std::string tail = dir_.Write("tail.bin", test::NoiseBytes(100000, 7));
    RunShell("cat " + Path("av.mp4") + " " + tail + " > " + paths_["garbage.mp4"]);
    const std::string& full = Path("faststart.mp4");
    paths_["truncated.mp4"] = dir_.File("truncated.mp4");
    // This keeps the first 6/10 of the faststart file, using shell arithmetic on its byte size.
    RunShell("head -c $(( $(stat -c %s " + full + ") * 6 / 10 )) " + full + " > " + paths_["truncated.mp4"]);
    paths_["noise.mp4"] = dir_.Write("noise.mp4", test::NoiseBytes(50000));
    // The path is built but never written, so opening it fails.
    paths_["missing.mp4"] = dir_.Path() + "/missing.mp4";
  }
  // -y lets ffmpeg overwrite, and errors are sent to stdout so that RunShell collects them instead
  // of the terminal.
  void Make(const std::string& name, const std::string& args) {
    const std::string path = dir_.File(name);
    RunShell("ffmpeg -v error -y " + args + " " + path + " 2>&1");
    if (std::ifstream(path).good()) paths_[name] = path;
  }

  test::TempDir dir_;
  std::map<std::string, std::string> paths_;
};

std::string Probe(const std::string& path, const std::string& what) {
  // csv=p=0 prints only the values, separated by commas, such as "320,240". Trailing newlines and
  // commas are stripped so the result compares directly with strings built from the info struct.
  std::string out = RunShell("ffprobe -v error " + what + " -of csv=p=0 " + path + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}



class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging stays on so that CountLogLines can find the source's own lines.
    OVIX_EnableLog(1);
    ASSERT_EQ(OVIX_Init(), OVIX_OK);
  }
  // Clears any armed fault so it cannot fire in the next test.
  void TearDown() override { platform::ClearFaults(); }
};

// ---------------------------------------------------------------------------
// Real files.

struct PlayCase {
  const char* name;
  bool video;
  bool audio;
};

// Names the parameter in gtest's output by its file.
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class FileSourcePlays : public FileSourceTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(FileSourcePlays, DeliversWhatFfmpegDecodes) {
  const PlayCase c = GetParam();
  const std::string path = Files::Get().Path(c.name);
  // Only the VP9 case may be absent for want of an encoder. Any other missing file fails the test.
  if (path.empty() && std::string(c.name) == "vp9.webm") GTEST_SKIP() << "this ffmpeg has no VP9 encoder";
  ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.name;
  Player p(path);
  ASSERT_EQ(p.Start(), OVIX_OK);
  ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 1));
  const OvixFileSourceInfo info = p.Info();
  // Info() drops the return code, so GetInfo is called again into the same struct to check it.
  EXPECT_EQ(OVIX_FileSourceGetInfo(p.source, &const_cast<OvixFileSourceInfo&>(info)), OVIX_OK);
  EXPECT_EQ(info.hasVideo, c.video ? 1 : 0);
  EXPECT_EQ(info.hasAudio, c.audio ? 1 : 0);
  // Durations are in 100 ns units: ffprobe's seconds × 1e7, rounded, so 2.000000 s becomes
  // 20000000.
  EXPECT_EQ(info.duration, std::llround(std::stod(Probe(path, "-show_entries format=duration")) * 1e7));
  ASSERT_EQ(OVIX_Stop(p.source), OVIX_OK);

  // Stop has returned, and the lock keeps any late callback from changing the vectors while they
  // are checked.
  std::lock_guard lock(p.mutex);
  EXPECT_EQ(p.Events(OVIX_FILE_EVENT_STARTED), 1);
  EXPECT_EQ(p.Events(OVIX_FILE_EVENT_END), 1);
  EXPECT_EQ(p.Events(OVIX_FILE_EVENT_ERROR), 0);
  EXPECT_GE(p.Events(OVIX_FILE_EVENT_POSITION), 1);
  if (c.video) {
    EXPECT_EQ(std::to_string(info.width) + "," + std::to_string(info.height),
              Probe(path, "-select_streams v:0 -show_entries stream=width,height"));
    // ffprobe prints the average rate as a fraction, such as 30/1, and the numerator and
    // denominator must match it exactly.
    EXPECT_EQ(std::to_string(info.frameRateNumerator) + "/" + std::to_string(info.frameRateDenominator),
              Probe(path, "-select_streams v:0 -show_entries stream=avg_frame_rate"));
    EXPECT_EQ(info.videoFormat, OVIX_FORMAT_NV12);
    const std::vector<std::string> expected = FfmpegPictures(path, info.width, info.height);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(p.pictures.size(), expected.size());
    // Each picture must equal ffmpeg's decode byte for byte. ASSERT stops at the first mismatch
    // instead of reporting every later picture.
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(p.pictures[i] == expected[i]) << "picture " << i;
    EXPECT_TRUE(std::is_sorted(p.videoTimes.begin(), p.videoTimes.end()));
    // Frame indices count from 0 with no gap or repeat.
    for (size_t i = 0; i < p.frameIndices.size(); ++i) EXPECT_EQ(p.frameIndices[i], static_cast<int64_t>(i));
  }
  if (c.audio) {
    EXPECT_EQ(std::to_string(info.sampleRate) + "," + std::to_string(info.channels),
              Probe(path, "-select_streams a:0 -show_entries stream=sample_rate,channels"));
    EXPECT_EQ(info.bitsPerSample, 16);
    const std::string expected = FfmpegPcm(path, info.sampleRate, info.channels);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(p.pcm.size(), expected.size());
    EXPECT_TRUE(p.pcm == expected);
    EXPECT_TRUE(std::is_sorted(p.audioTimes.begin(), p.audioTimes.end()));
  }
  // Without video the audio drives the position.
  const std::vector<int64_t>& driving = c.video ? p.videoTimes : p.audioTimes;
  int64_t position = -1;
  EXPECT_EQ(OVIX_FileSourceGetPosition(p.source, &position), OVIX_OK);
  // After the end, the position is the timestamp of the last frame of the driving stream.
  EXPECT_EQ(position, driving.back());
}

INSTANTIATE_TEST_SUITE_P(Files, FileSourcePlays,
                         ::testing::Values(PlayCase{"av.mp4", true, true}, PlayCase{"video.mp4", true, false},
                                           PlayCase{"audio.wav", false, true}, PlayCase{"hd.mp4", true, false},
                                           PlayCase{"longaudio.mp4", true, true},
                                           PlayCase{"longvideo.mp4", true, true}, PlayCase{"mjpeg.avi", true, false},
                                           PlayCase{"vp9.webm", true, false}, PlayCase{"audio.m4a", false, true},
                                           PlayCase{"garbage.mp4", true, true}),
                         [](const auto& info) {
                           // Parameter names may not contain '.', so av.mp4 is reported as av_mp4.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

// 1080 visible rows are coded as 1088. The expected log shows a buffer of 1920 × 1088 × 3 / 2 =
// 3133440 bytes, with chroma at 1920 × 1088 = 2088960.
TEST_F(FileSourceTest, PaddedHdPictureIsReadWithTheInferredStorageHeight) {
  Player p(Files::Get().Path("hd.mp4"), false);
  ASSERT_EQ(p.Start(), OVIX_OK);
  ASSERT_TRUE(p.WaitFor([&] { return !p.videoTimes.empty(); }));
  ASSERT_EQ(OVIX_Stop(p.source), OVIX_OK);
  // Each layout line is expected exactly once, so a run must not log it again for every picture.
  EXPECT_EQ(test::CountLogLines("FileSource video layout coded=1920x1088 visible=0,0 1920x1080 stride=1920"), 1);
  EXPECT_EQ(test::CountLogLines("FileSource NV12 buffer length=3133440 stride=1920 typeH=1088 visible=0,0 1920x1080 "
                                "storageH=1088 inferredH=1088 uvOffset=2088960"),
            1);
}

// The events are checked without waiting, so the error event must already be delivered when Start
// returns. Afterwards, info, pause and seek fail as well.
TEST_F(FileSourceTest, BadFilesFailWithTheirResultAndAnErrorEvent) {
  for (const char* name : {"missing.mp4", "noise.mp4"}) {
    SCOPED_TRACE(name);
    Player p(Files::Get().Path(name));
    EXPECT_EQ(p.Start(), OVIX_ERR_FAILED);
    std::lock_guard lock(p.mutex);
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].type, OVIX_FILE_EVENT_ERROR);
    EXPECT_EQ(p.events[0].value, -1);
    EXPECT_LT(p.events[0].detail, 0);
    OvixFileSourceInfo info{};
    EXPECT_EQ(OVIX_FileSourceGetInfo(p.source, &info), OVIX_ERR_FAILED);
    EXPECT_EQ(OVIX_FileSourcePause(p.source, 1), OVIX_ERR_FAILED);
    EXPECT_EQ(OVIX_FileSourceSeek(p.source, 0), OVIX_ERR_FAILED);
  }
  // One open failure is logged for each of the two files.
  EXPECT_EQ(test::CountLogLines("FileSource open failed hr=0x"), 2);
}

// A cut file may fail at Start, or play until it ends or errors. Only one of those two events is
// accepted, and destroy must still succeed.
TEST_F(FileSourceTest, TruncatedFileEndsOrFailsAndStops) {
  Player p(Files::Get().Path("truncated.mp4"), false);
  if (p.Start() == OVIX_OK) {
    EXPECT_TRUE(p.WaitFor([&] { return p.Events(OVIX_FILE_EVENT_END) + p.Events(OVIX_FILE_EVENT_ERROR) == 1; }));
  }
  EXPECT_EQ(OVIX_DestroyPort(p.source), OVIX_OK);
  // Cleared so the Player destructor does not destroy the port again.
  p.source = nullptr;
}

TEST_F(FileSourceTest, EndComesOnceAndAgainAfterASeekBack) {
  Player p(Files::Get().Path("video.mp4"), false);
  ASSERT_EQ(p.Start(), OVIX_OK);
  ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 1));
  size_t firstRun;
  {
    std::lock_guard lock(p.mutex);
    firstRun = p.videoTimes.size();
  }
  // A seek after the end starts playback again without a new Start.
  ASSERT_EQ(OVIX_FileSourceSeek(p.source, 0), OVIX_OK);
  ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 2));
  ASSERT_EQ(OVIX_Stop(p.source), OVIX_OK);
  std::lock_guard lock(p.mutex);
  EXPECT_EQ(p.Events(OVIX_FILE_EVENT_END), 2);
  // The second run from 0 delivers as many pictures as the first.
  EXPECT_EQ(p.videoTimes.size(), 2 * firstRun);
  // The end is reported after the last picture of each run.
  EXPECT_EQ(p.events.back().type, OVIX_FILE_EVENT_END);
}

TEST_F(FileSourceTest, SeekPastTheEndClampsToTheDuration) {
  Player p(Files::Get().Path("video.mp4"), false);
  ASSERT_EQ(p.Start(), OVIX_OK);
  const int64_t duration = p.Info().duration;
  ASSERT_GT(duration, 0);
  // Five times the duration must be clamped, so the position after the end equals the duration
  // itself.
  ASSERT_EQ(OVIX_FileSourceSeek(p.source, duration * 5), OVIX_OK);
  ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 1));
  int64_t position = 0;
  ASSERT_EQ(OVIX_FileSourceGetPosition(p.source, &position), OVIX_OK);
  EXPECT_EQ(position, duration);
}

TEST_F(FileSourceTest, PauseTwiceChangesNothingTheSecondTime) {
  Player p(Files::Get().Path("av.mp4"), false);
  // Pausing before Start is refused.
  EXPECT_EQ(OVIX_FileSourcePause(p.source, 1), OVIX_ERR_FAILED);  // not running
  ASSERT_EQ(p.Start(), OVIX_OK);
  ASSERT_TRUE(p.WaitFor([&] { return !p.videoTimes.empty(); }));
  EXPECT_EQ(OVIX_FileSourcePause(p.source, 1), OVIX_OK);
  // Repeated pauses and resumes both return OK.
  EXPECT_EQ(OVIX_FileSourcePause(p.source, 1), OVIX_OK);
  EXPECT_EQ(OVIX_FileSourcePause(p.source, 0), OVIX_OK);
  EXPECT_EQ(OVIX_FileSourcePause(p.source, 0), OVIX_OK);
  ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 1));
  std::lock_guard lock(p.mutex);
  // 2 s at 30 fps is 60 pictures, so the pause lost or repeated none.
  EXPECT_EQ(p.videoTimes.size(), 60u);
}

TEST_F(FileSourceTest, OutputsCannotBeDestroyedAndGoWithTheSource) {
  Player p(Files::Get().Path("av.mp4"), false);
  const OvixPortHandle video = OVIX_FileSourceGetVideoOutput(p.source);
  const OvixPortHandle audio = OVIX_FileSourceGetAudioOutput(p.source);
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  // The outputs belong to the source, so destroying one directly is refused.
  EXPECT_EQ(OVIX_DestroyPort(video), OVIX_ERR_UNSUPPORTED);
  EXPECT_EQ(OVIX_DestroyPort(audio), OVIX_ERR_UNSUPPORTED);
  EXPECT_EQ(OVIX_FileSourceGetVideoOutput(video), nullptr);  // not a file source
  EXPECT_EQ(OVIX_FileSourceGetInfo(video, nullptr), OVIX_ERR_INVALID_ARG);
  ASSERT_EQ(p.Start(), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(p.source), OVIX_OK);
  p.source = nullptr;
  // An empty registry shows the outputs were removed together with the source, so the old output
  // handle is now rejected.
  EXPECT_EQ(port_registry::Count(), 0u);
  EXPECT_EQ(OVIX_DestroyPort(video), OVIX_ERR_INVALID_ARG);
}

TEST_F(FileSourceTest, StopDuringSeeksCompletes) {
  Player p(Files::Get().Path("av.mp4"), false);
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(p.Start(), OVIX_OK);
    // videoTimes grows across rounds, so round r waits for more than r pictures in total, meaning
    // at least one new picture per round.
    ASSERT_TRUE(p.WaitFor([&] { return p.videoTimes.size() > static_cast<size_t>(round); }));
    // Seeks to 0.5 s plus 0.1 s per round, in 100 ns units, and Stop follows at once, while the
    // seek may still be in progress.
    EXPECT_EQ(OVIX_FileSourceSeek(p.source, 5'000'000 + round * 1'000'000), OVIX_OK);
    EXPECT_EQ(OVIX_Stop(p.source), OVIX_OK);
  }
  size_t delivered;
  {
    std::lock_guard lock(p.mutex);
    delivered = p.videoTimes.size();
  }
  // Nothing is delivered once Stop has returned.
  EXPECT_EQ(OVIX_Stop(p.source), OVIX_OK);
  std::lock_guard lock(p.mutex);
  EXPECT_EQ(p.videoTimes.size(), delivered);
}

TEST_F(FileSourceTest, DestroyFromAnotherThreadWhileFramesFlow) {
  // Three cases: Stop while running, destroy while running, and destroy while paused.
  for (auto [destroy, paused] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
    Player p(Files::Get().Path("av.mp4"), false);
    ASSERT_EQ(p.Start(), OVIX_OK);
    ASSERT_TRUE(p.WaitFor([&] { return p.videoTimes.size() >= 3 && !p.audioTimes.empty(); }));
    // Paused, the reader ends up waiting on full queues.
    if (paused) {
      ASSERT_EQ(OVIX_FileSourcePause(p.source, 1), OVIX_OK);
    }
    int result = -100;
    // The call runs on a thread other than the test's. result is written before join and read
    // after it.
    std::thread other([&] { result = destroy ? OVIX_DestroyPort(p.source) : OVIX_Stop(p.source); });
    other.join();
    EXPECT_EQ(result, OVIX_OK);
    if (destroy) p.source = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Failures at each platform step, on a real file.

struct FaultCase {
  // Name of the platform call that is made to fail.
  const char* call;
  // Which use of that call fails first, counting from 1.
  int nth;
  int times;  // 0: every use from the nth on
  // What Start must return with this fault armed.
  int startResult;
  // How many error events the run must report in total.
  int errorEvents;
  HRESULT detail;  // of the error event
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.call << " #" << c.nth; }

class FileSourceFaults : public FileSourceTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FileSourceFaults, EachStepFailsCleanly) {
  const FaultCase c = GetParam();
  Player p(Files::Get().Path("av.mp4"), false);
  // The fault is armed after creation but before Start, so it can hit the open, the setup of the
  // streams or the reads.
  platform::ArmFault(c.call, c.nth, E_FAIL, c.times);
  EXPECT_EQ(p.Start(), c.startResult);
  // Only a seek reaches SetCurrentPosition, so this case seeks to 0.1 s.
  if (c.startResult == OVIX_OK && std::string(c.call) == "SetCurrentPosition") {
    EXPECT_EQ(OVIX_FileSourceSeek(p.source, 1'000'000), OVIX_OK);
  }
  if (c.errorEvents) {
    ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_ERROR, 1));
    std::lock_guard lock(p.mutex);
    // The event's detail carries the HRESULT of the failed step.
    EXPECT_EQ(p.events.back().detail, static_cast<int64_t>(c.detail));
  }
  // Stop must succeed whether or not playback failed.
  EXPECT_EQ(OVIX_Stop(p.source), OVIX_OK);
  std::lock_guard lock(p.mutex);
  EXPECT_EQ(p.Events(OVIX_FILE_EVENT_ERROR), c.errorEvents);
}

// A failure in opening or probing fails Start. A failure while reading or seeking lets Start
// succeed and is reported by one error event.
INSTANTIATE_TEST_SUITE_P(Steps, FileSourceFaults,
                         ::testing::Values(FaultCase{"MFCreateSourceReaderFromURL", 1, 1, OVIX_ERR_FAILED, 1, E_FAIL},
                                           // No stream type readable: nothing to decode.
                                           FaultCase{"GetNativeMediaType", 1, 0, OVIX_ERR_FAILED, 1,
                                                     MF_E_INVALIDMEDIATYPE},
                                           FaultCase{"ReadSample", 3, 1, OVIX_OK, 1, E_FAIL},
                                           FaultCase{"SetCurrentPosition", 1, 1, OVIX_OK, 1, E_FAIL},
                                           // One stream refused leaves the other.
                                           FaultCase{"SetCurrentMediaType", 1, 1, OVIX_OK, 0, S_OK},
                                           FaultCase{"GetPresentationAttribute", 1, 1, OVIX_OK, 0, S_OK}),
                         [](const auto& info) { return std::string(info.param.call); });

// ---------------------------------------------------------------------------
// A fake reader: one NV12 stream of small pictures whose first byte is the
// picture number and one stereo PCM stream, both 10 ms apart.

struct FakeMedia {
  // Number of pictures the video stream holds.
  int pictures = 100;
  // Number of audio blocks the audio stream holds.
  int blocks = 100;
  int64_t duration = 1'000'000;  // 0: none stated
  int32_t width = 64, height = 48, stride = 64, codedHeight = 48;
  uint32_t pictureLength = 0;  // 0: stride x codedHeight x 3 / 2
  int emptySampleAt = -1;      // this picture comes without a buffer
  // mutex guards seeks, which the reader fills on the source's thread and the test reads.
  std::mutex mutex;
  // Notified after every recorded seek.
  std::condition_variable seeked;
  std::vector<int64_t> seeks;
};

class FakeReader final : public platform::SourceReader {
 public:
  explicit FakeReader(FakeMedia& media) : m_(media) {}
  // Stream 0 is video and stream 1 audio. Any higher index reports an invalid stream number.
  HRESULT GetNativeMediaType(uint32_t stream, uint32_t, platform::ReaderMediaType& out) override {
    if (stream > 1) return MF_E_INVALIDSTREAMNUMBER;
    out = {};
    out.type.major = stream == 0 ? platform::MajorType::Video : platform::MajorType::Audio;
    if (stream == 1) {
      out.type.samplesPerSecond = 48000;
      out.type.numChannels = 2;
    }
    return S_OK;
  }
  HRESULT SetStreamSelection(uint32_t, bool) override { return S_OK; }
  HRESULT SetCurrentMediaType(uint32_t, const platform::StreamType&) override { return S_OK; }
  HRESULT GetCurrentMediaType(uint32_t stream, platform::ReaderMediaType& out) override {
    // This reuses the native type and adds the layout: the frame height is the coded height, while
    // the aperture gives the visible size.
    GetNativeMediaType(stream, 0, out);
    if (stream == 0) {
      out.type.frameWidth = static_cast<uint32_t>(m_.width);
      out.type.frameHeight = static_cast<uint32_t>(m_.codedHeight);
      // 100 fps matches the 100000-unit (10 ms) spacing of the timestamps.
      out.type.frameRateNumerator = 100;
      out.type.frameRateDenominator = 1;
      out.defaultStride = m_.stride;
      out.minimumDisplayAperture = platform::VideoArea{0, 0, 0, 0, m_.width, m_.height, 16};
    }
    return S_OK;
  }
  HRESULT GetPresentationDuration(std::optional<int64_t>& out) override {
    // A zero duration leaves the optional empty, so the source sees no duration.
    if (m_.duration) out = m_.duration;
    return S_OK;
  }
  HRESULT ReadSample(uint32_t, platform::ReaderSample& out) override {
    out = {};
    // Interleaved by time; a stream past its count reports its end once.
    const bool videoLeft = nextPicture_ < m_.pictures, audioLeft = nextBlock_ < m_.blocks;
    // On equal counts video goes first, so picture n precedes block n, and each sample advances
    // one stream by one step.
    const bool takeVideo = videoLeft && (!audioLeft || nextPicture_ <= nextBlock_);
    // The first read after a stream runs out reports its end, once. After both have ended, every
    // read returns an end with stream index 0.
    if (!videoLeft && !videoEnded_) {
      videoEnded_ = true;
      out.flags = platform::kReaderFlagEndOfStream;
      out.actualStreamIndex = 0;
      return S_OK;
    }
    if (!audioLeft && !audioEnded_) {
      audioEnded_ = true;
      out.flags = platform::kReaderFlagEndOfStream;
      out.actualStreamIndex = 1;
      return S_OK;
    }
    if (!videoLeft && !audioLeft) {
      out.flags = platform::kReaderFlagEndOfStream;
      return S_OK;
    }
    // This picture's sample has no buffer. It keeps stream index 0 from the reset, and its number
    // is still consumed.
    if (takeVideo && nextPicture_ == m_.emptySampleAt) {
      out.sample = std::make_shared<platform::MediaSample>();
      out.timestamp = nextPicture_++ * 100'000LL;
      return S_OK;
    }
    if (takeVideo) {
      const uint32_t length =
          m_.pictureLength ? m_.pictureLength : static_cast<uint32_t>(m_.stride * m_.codedHeight * 3 / 2);
      std::vector<uint8_t> bytes(length, 0x80);
      // The first byte is the picture number modulo 256. The other bytes are 0x80.
      bytes[0] = static_cast<uint8_t>(nextPicture_);
      out.sample = platform::CreateSampleWithBuffer(length, bytes.data(), length);
      out.actualStreamIndex = 0;
      out.timestamp = nextPicture_++ * 100'000LL;
    } else {
      // 480 frames × 4 bytes is 10 ms at 48 kHz. Every byte is the block number modulo 256.
      std::vector<uint8_t> bytes(480 * 4, static_cast<uint8_t>(nextBlock_));
      out.sample = platform::CreateSampleWithBuffer(480 * 4, bytes.data(), 480 * 4);
      out.actualStreamIndex = 1;
      out.timestamp = nextBlock_++ * 100'000LL;
    }
    return S_OK;
  }
  HRESULT SetCurrentPosition(int64_t position) override {
    {
      std::lock_guard lock(m_.mutex);
      m_.seeks.push_back(position);
    }
    m_.seeked.notify_all();
    // This rounds up to the next 10 ms slot: 25000000 gives 250, 1 gives 1, and -5 gives 99994 /
    // 100000 = 0.
    nextPicture_ = nextBlock_ = static_cast<int>((position + 99'999) / 100'000);
    // The end flags are reset, so a seek after the end plays both streams again.
    videoEnded_ = audioEnded_ = false;
    return S_OK;
  }
  HRESULT Flush(uint32_t) override { return S_OK; }

 private:
  FakeMedia& m_;
  int nextPicture_ = 0, nextBlock_ = 0;
  bool videoEnded_ = false, audioEnded_ = false;
};

class FakeFileTest : public FileSourceTest {
 protected:
  FakeMedia media;
  // While the fixture lives, every reader the source opens is a FakeReader over media. The path is
  // ignored, so "fake.mp4" need not exist.
  platform::ScopedSourceReaderOverride fake{[this](const std::u16string&, const platform::SourceReaderAttributes*,
                                                   std::unique_ptr<platform::SourceReader>& out) {
    out = std::make_unique<FakeReader>(media);
    return S_OK;
  }};
};

// Counts what an audio render downstream is told.
class AudioProbe final : public OvixPortBase {
 public:
  // The counters are atomic because the source calls the probe from its own threads while the test
  // reads the counts.
  AudioProbe() : OvixPortBase(OVIX_PORT_AUDIO_RENDER) {}
  int Flush() override {
    flushes.fetch_add(1);
    return OVIX_OK;
  }
  int SetPaused(bool paused) override {
    (paused ? pauses : resumes).fetch_add(1);
    return OVIX_OK;
  }
  std::atomic<int> flushes{0}, pauses{0}, resumes{0};
};

TEST_F(FakeFileTest, NothingFromBeforeASeekIsDeliveredAfterIt) {
  // 300 pictures and 300 blocks at 10 ms each make 3 s. A seek to 2.5 s lands on index 250,
  // leaving 50 of each.
  media.pictures = media.blocks = 300;
  media.duration = 3'000'000;
  Player p(std::string("fake.mp4"), false);
  auto* probe = MakePort<AudioProbe>();
  ASSERT_EQ(OVIX_Connect(OVIX_FileSourceGetAudioOutput(p.source), probe->Handle()), OVIX_OK);
  ASSERT_EQ(p.Start(), OVIX_OK);
  ASSERT_TRUE(p.WaitFor([&] { return p.videoTimes.size() >= 2; }));
  constexpr int64_t kTarget = 25'000'000;
  ASSERT_EQ(OVIX_FileSourceSeek(p.source, kTarget), OVIX_OK);
  ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 1));
  ASSERT_EQ(OVIX_Stop(p.source), OVIX_OK);
  // The seek flushed the audio render downstream exactly once.
  EXPECT_EQ(probe->flushes.load(), 1);
  EXPECT_EQ(OVIX_DestroyPort(probe->Handle()), OVIX_OK);
  std::lock_guard lock(p.mutex);
  for (const auto* times : {&p.videoTimes, &p.audioTimes}) {
    const auto after = std::find_if(times->begin(), times->end(), [](int64_t t) { return t >= kTarget; });
    ASSERT_NE(after, times->end());
    // The first timestamp at or past the target is the target itself, so nothing between the old
    // position and the target arrives.
    EXPECT_EQ(*after, kTarget);
    EXPECT_TRUE(std::all_of(after, times->end(), [](int64_t t) { return t >= kTarget; }));
    EXPECT_EQ(times->end() - after, 50);  // 2.5 s to 3 s
  }
  // A position event follows the first picture after the seek.
  EXPECT_TRUE(std::any_of(p.events.begin(), p.events.end(), [](const OvixFileSourceEvent& e) {
    return e.type == OVIX_FILE_EVENT_POSITION && e.position == kTarget;
  }));
}

TEST_F(FakeFileTest, SeeksAreClampedToTheMedia) {
  struct Case {
    int64_t duration, asked, expected;
  };
  // Negative asks clamp to 0, asks past the duration clamp to it, and with no stated duration the
  // ask passes unchanged.
  for (const Case& c : {Case{1'000'000, -5, 0}, Case{1'000'000, 9'000'000, 1'000'000}, Case{0, 7'000'000, 7'000'000}}) {
    SCOPED_TRACE(c.asked);
    // media outlives each Player, and each Player gets a new FakeReader over it.
    media.duration = c.duration;
    {
      std::lock_guard lock(media.mutex);
      media.seeks.clear();
    }
    Player p(std::string("fake.mp4"), false);
    ASSERT_EQ(p.Start(), OVIX_OK);
    // The source is paused before the seek, and exactly one recorded seek is expected, so Start
    // itself must not set the position.
    ASSERT_EQ(OVIX_FileSourcePause(p.source, 1), OVIX_OK);
    ASSERT_EQ(OVIX_FileSourceSeek(p.source, c.asked), OVIX_OK);
    std::unique_lock lock(media.mutex);
    ASSERT_TRUE(media.seeked.wait_for(lock, kPatience, [&] { return !media.seeks.empty(); }));
    EXPECT_EQ(media.seeks, std::vector<int64_t>{c.expected});
  }
}

TEST_F(FakeFileTest, PauseAndResumeReachTheAudioRenderOnce) {
  Player p(std::string("fake.mp4"), false);
  auto* probe = MakePort<AudioProbe>();
  ASSERT_EQ(OVIX_Connect(OVIX_FileSourceGetAudioOutput(p.source), probe->Handle()), OVIX_OK);
  ASSERT_EQ(p.Start(), OVIX_OK);
  // Each state change reaches the probe once: a repeated pause or resume is not passed downstream.
  for (int pause : {1, 1, 0, 0}) EXPECT_EQ(OVIX_FileSourcePause(p.source, pause), OVIX_OK);
  EXPECT_EQ(probe->pauses.load(), 1);
  EXPECT_EQ(probe->resumes.load(), 1);
  ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 1));
  EXPECT_EQ(OVIX_Stop(p.source), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(probe->Handle()), OVIX_OK);
  std::lock_guard lock(p.mutex);
  // All 100 of each stream still arrive after the pause and resume.
  EXPECT_EQ(p.videoTimes.size(), 100u);
  EXPECT_EQ(p.audioTimes.size(), 100u);
}

TEST_F(FakeFileTest, TheLongerStreamsTailIsDeliveredAndTheEndReportedOnce) {
  // Each stream in turn is the longer one: after the shorter stream ends, the rest of the longer
  // one must still arrive before the single end event.
  for (auto [pictures, blocks] : {std::pair{20, 60}, std::pair{60, 20}}) {
    media.pictures = pictures;
    media.blocks = blocks;
    Player p(std::string("fake.mp4"), false);
    ASSERT_EQ(p.Start(), OVIX_OK);
    ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 1));
    EXPECT_EQ(OVIX_Stop(p.source), OVIX_OK);
    std::lock_guard lock(p.mutex);
    EXPECT_EQ(p.videoTimes.size(), static_cast<size_t>(pictures));
    EXPECT_EQ(p.audioTimes.size(), static_cast<size_t>(blocks));
    EXPECT_EQ(p.Events(OVIX_FILE_EVENT_END), 1);
    EXPECT_EQ(p.events.back().type, OVIX_FILE_EVENT_END);
  }
}

TEST_F(FakeFileTest, StopFromItsOwnThreadIsRefused) {
  Player p(std::string("fake.mp4"), false);
  // 1 is a starting value no OVIX result is expected to take here, so only the first position
  // event calls Stop.
  std::atomic<int> result{1};
  p.onEvent = [&](const OvixFileSourceEvent& e) {
    // onEvent runs on the source's own thread, so Stop is expected to be refused there with
    // OVIX_ERR_FAILED.
    if (e.type == OVIX_FILE_EVENT_POSITION && result.load() == 1) result = OVIX_Stop(p.source);
  };
  ASSERT_EQ(p.Start(), OVIX_OK);
  ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 1));
  EXPECT_EQ(result.load(), OVIX_ERR_FAILED);
  EXPECT_EQ(test::CountLogLines("FileSource stop refused on its own thread"), 1);
  // The same Stop succeeds from the test thread.
  EXPECT_EQ(OVIX_Stop(p.source), OVIX_OK);
}

TEST_F(FakeFileTest, ASampleWithoutItsBufferEndsPlaybackWithAnError) {
  // Picture 5 comes without a buffer, so playback ends with an E_FAIL error event and no end
  // event.
  media.emptySampleAt = 5;
  Player p(std::string("fake.mp4"), false);
  ASSERT_EQ(p.Start(), OVIX_OK);
  ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_ERROR, 1));
  EXPECT_EQ(OVIX_Stop(p.source), OVIX_OK);
  std::lock_guard lock(p.mutex);
  EXPECT_EQ(p.Events(OVIX_FILE_EVENT_END), 0);
  const auto error = std::find_if(p.events.begin(), p.events.end(),
                                 [](const OvixFileSourceEvent& e) { return e.type == OVIX_FILE_EVENT_ERROR; });
  ASSERT_NE(error, p.events.end());
  EXPECT_EQ(error->value, -1);
  EXPECT_EQ(error->detail, static_cast<int64_t>(E_FAIL));
  // 0x80004005 is E_FAIL printed in hex.
  EXPECT_EQ(test::CountLogLines("FileSource buffer failed hr=0x80004005 path=fake.mp4"), 1);
}

TEST_F(FakeFileTest, ShortBuffersAreSkippedAndLogged) {
  media.pictures = 3;
  media.blocks = 0;
  // 1920 bytes at stride 64 hold 64 × 20 × 3 / 2, that is 20 rows of luma with their chroma, short
  // of the 48 rows stated.
  media.pictureLength = 64 * 20 * 3 / 2;  // room for 20 rows of 48
  Player p(std::string("fake.mp4"), false);
  ASSERT_EQ(p.Start(), OVIX_OK);
  ASSERT_TRUE(p.WaitForEvents(OVIX_FILE_EVENT_END, 1));
  EXPECT_EQ(OVIX_Stop(p.source), OVIX_OK);
  std::lock_guard lock(p.mutex);
  // All three short pictures are skipped, each with its own log line, and playback still reaches
  // the end.
  EXPECT_TRUE(p.videoTimes.empty());
  EXPECT_EQ(test::CountLogLines(
                "FileSource invalid NV12 buffer length=1920 coded=64x48 visible=0,0 64x48 stride=64 storageH=20"),
            3);
}

// ---------------------------------------------------------------------------
// Creation and configuration.

TEST_F(FileSourceTest, CreationAppliesDefaultsAndLimits) {
  struct Case {
    int32_t video, audio, expectedVideo, expectedAudio;
  };
  // Zero or negative limits take the defaults of 12 and 64, values above 120 and 512 are capped
  // there, and values in range are kept.
  for (const Case& c : {Case{0, 0, 12, 64}, Case{500, 1000, 120, 512}, Case{5, 7, 5, 7}, Case{-3, -1, 12, 64}}) {
    OvixFileSourceConfig config = ConfigFor("x.mp4");
    config.maxVideoQueue = c.video;
    config.maxAudioQueue = c.audio;
    const OvixPortHandle h = OVIX_CreateFileSource(&config);
    ASSERT_NE(h, nullptr);
    auto fs = LivePortAs<OvixFileSource>(h);
    EXPECT_EQ(fs->Config().maxVideoQueue, c.expectedVideo);
    EXPECT_EQ(fs->Config().maxAudioQueue, c.expectedAudio);
    // The test's hold on the port is released before the port is destroyed.
    fs.Reset();
    EXPECT_EQ(OVIX_DestroyPort(h), OVIX_OK);
  }
  OvixFileSourceConfig empty{};
  // An empty path or a null config gives no source, and so does creation after OVIX_Shutdown.
  EXPECT_EQ(OVIX_CreateFileSource(&empty), nullptr);
  EXPECT_EQ(OVIX_CreateFileSource(nullptr), nullptr);
  OVIX_Shutdown();
  const OvixFileSourceConfig config = ConfigFor("x.mp4");
  EXPECT_EQ(OVIX_CreateFileSource(&config), nullptr);
}

TEST_F(FileSourceTest, UnsupportedVideoFormatIsRefused) {
  OvixFileSourceConfig config = ConfigFor(Files::Get().Path("video.mp4"));
  // The source takes this videoFormat at creation but refuses it at Start.
  config.videoFormat = 4;
  Player p(config);
  EXPECT_EQ(p.Start(), OVIX_ERR_UNSUPPORTED);
  // Null pointers are rejected as invalid arguments.
  EXPECT_EQ(OVIX_FileSourceGetPosition(p.source, nullptr), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_FileSourceSetEventCallback(nullptr, nullptr, nullptr), OVIX_ERR_INVALID_ARG);
}

// ---------------------------------------------------------------------------
// The storage height of a decoded buffer.

TEST(Nv12Storage, IsInferredFromTheBufferLength) {
  struct Case {
    Nv12Layout layout;
    uint32_t length;
    int32_t storage, inferred;
    bool valid;
  };
  const Case cases[] = {
      // Padded to 1088 rows, the type stating 1080.
      {{1920, 1920, 1080, 0, 0, 1920, 1080}, 1920u * 1088 * 3 / 2, 1088, 1088, true},
      // Exactly as stated.
      {{64, 64, 48, 0, 0, 64, 48}, 64u * 48 * 3 / 2, 48, 48, true},
      // Too short and not a multiple of 1.5 rows: taken from the length, even.
      {{64, 64, 48, 0, 0, 64, 48}, 64u * 21 * 3 / 2 + 5, 20, 0, false},
      // Far more rows than the picture has: not believed.
      {{64, 64, 48, 0, 0, 64, 48}, 64u * 400 * 3 / 2, 48, 0, true},
      // A pitch narrower than the visible part.
      {{32, 32, 48, 0, 0, 64, 48}, 64u * 48 * 3 / 2, 96, 96, false},
  };
  // For the short buffer, 64 × 21 × 3 / 2 + 5 = 2021 bytes hold 21 rows of 96 bytes each. That is
  // cut to the even 20, and the buffer is marked invalid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Nv12Storage s = LocateNv12(c.layout, c.length);
    EXPECT_EQ(s.storageHeight, c.storage);
    EXPECT_EQ(s.inferredHeight, c.inferred);
    EXPECT_EQ(s.valid, c.valid);
    // In every case chroma starts right after storageHeight rows at the given pitch.
    EXPECT_EQ(s.chromaOffset, static_cast<uint64_t>(c.storage) * s.pitch);
  }
}

}  // namespace
}  // namespace ovix
