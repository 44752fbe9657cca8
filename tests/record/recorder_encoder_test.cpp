// The recorder's encoder path: uncompressed frames paced to the target rate,
// converted to NV12 and encoded through the platform's sink writer into MP4
// files that ffprobe and ffmpeg accept; audio into the writer's AAC stream;
// segments; and every failure of the writer, through a fake writer and the
// platform's fault points.
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "core/port_base.h"
#include "mp4_box_reader.h"
#include "platform/base/fault_points.h"
#include "platform/media/sink_writer.h"
#include "recorder_fixture.h"

namespace ovix::test {
namespace {

using platform::MediaSample;
using platform::SinkWriter;
using platform::SinkWriterAttributes;
using platform::StreamType;

constexpr int64_t kSecond = 10'000'000;
constexpr int64_t kFrame30 = kSecond / 30;  // 333,333

// A picture of format that changes with n: a moving gradient (and colour
// bars for RGB).
std::vector<uint8_t> Pattern(int format, int width, int height, int n, int32_t& stride) {
  const int bytes = format == OVIX_FORMAT_YUY2 ? 2 : format == OVIX_FORMAT_RGB24 ? 3 : format == OVIX_FORMAT_RGB32 ? 4 : 1;
  stride = format == OVIX_FORMAT_YUY2 ? (width + 1) / 2 * 4 : width * bytes;
  std::vector<uint8_t> p(static_cast<size_t>(stride) * height * (format == OVIX_FORMAT_NV12 ? 2 : 1), 128);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto luma = static_cast<uint8_t>(32 + (x * 3 + y * 2 + n * 4) % 190);
      uint8_t* row = p.data() + static_cast<size_t>(stride) * y;
      if (format == OVIX_FORMAT_YUY2) {
        row[2 * x] = luma;
      } else if (format == OVIX_FORMAT_NV12) {
        row[x] = luma;
      } else {
        row[bytes * x] = luma;
        row[bytes * x + 1] = static_cast<uint8_t>(x * 255 / width);
        row[bytes * x + 2] = static_cast<uint8_t>(y * 255 / height);
      }
    }
  }
  return p;
}

// A sink writer that takes everything and remembers it, for the exact media
// types and samples the recorder hands over.
struct FakeWriterLog {
  struct Sample {
    uint32_t stream;
    int64_t time, duration;
    bool encodeAsKey;
    std::optional<bool> cleanPoint;
    uint32_t bytes;
  };
  std::mutex mutex;
  std::vector<std::u16string> paths;
  std::vector<std::optional<SinkWriterAttributes>> attributes;
  std::vector<StreamType> outputs, inputs;
  std::vector<Sample> samples;
  int begins = 0, finalizes = 0;
};

class FakeSinkWriter final : public SinkWriter {
 public:
  explicit FakeSinkWriter(FakeWriterLog& log) : log_(log) {}
  HRESULT AddStream(const StreamType& t, uint32_t& index) override {
    std::lock_guard lock(log_.mutex);
    log_.outputs.push_back(t);
    index = streams_++;
    return S_OK;
  }
  HRESULT SetInputMediaType(uint32_t, const StreamType& t) override {
    std::lock_guard lock(log_.mutex);
    log_.inputs.push_back(t);
    return S_OK;
  }
  HRESULT BeginWriting() override {
    std::lock_guard lock(log_.mutex);
    ++log_.begins;
    return S_OK;
  }
  HRESULT WriteSample(uint32_t stream, const std::shared_ptr<MediaSample>& s) override {
    std::lock_guard lock(log_.mutex);
    log_.samples.push_back({stream, s->SampleTime().value_or(-1), s->SampleDuration().value_or(-1),
                            s->EncodeAsKeyFrame(), s->CleanPoint(), s->TotalLength()});
    return S_OK;
  }
  HRESULT Finalize() override {
    std::lock_guard lock(log_.mutex);
    ++log_.finalizes;
    return S_OK;
  }

 private:
  FakeWriterLog& log_;
  uint32_t streams_ = 0;
};

class RecorderEncoderTest : public RecorderTest {
 protected:
  // Pushes picture n of format at time timestamp (frame index n) and waits
  // until the worker has taken it.
  void PushRaw(int format, int width, int height, int64_t timestamp, int n) {
    int32_t stride = 0;
    std::vector<uint8_t> pixels = Pattern(format, width, height, n, stride);
    OvixVideoFrame f{};
    f.data[0] = pixels.data();
    f.stride[0] = stride;
    f.width = width;
    f.height = height;
    f.format = format;
    f.timestamp = timestamp;
    f.frameIndex = n;
    PushAndWait(f);
  }
  // The frames the recorder passed on (written frames only), by index.
  void WatchPassedOn() {
    {
      std::lock_guard lock(passedMutex_);
      passed_.clear();
    }
    ASSERT_EQ(OVIX_SetVideoFrameCallback(recorder_, OnPassedOn, this), OVIX_OK);
  }
  std::vector<int64_t> PassedOn() {
    std::lock_guard lock(passedMutex_);
    return passed_;
  }
  // The recorder's video packets are one per slot: times k frame durations
  // apart from 0, numbered from 1, key on the first and every 30th after.
  void ExpectContinuousSlots(int64_t count) {
    const auto video = packets_.Video();
    ASSERT_EQ(static_cast<int64_t>(video.size()), count);
    for (int64_t k = 0; k < count; ++k) {
      const SeenVideoPacket& p = video[static_cast<size_t>(k)];
      ASSERT_EQ(p.pts, k * kFrame30) << k;
      ASSERT_EQ(p.frameNumber, k + 1);
      ASSERT_EQ(p.key, (k + 1) % 30 == 1 ? 1 : 0) << k;
      ASSERT_EQ(p.size, 0);
      ASSERT_EQ(p.origin, 1);
    }
  }

  FakeWriterLog fake_;
  std::optional<platform::ScopedSinkWriterOverride> fakeWriter_;
  void UseFakeWriter() {
    fakeWriter_.emplace([this](const std::u16string& path, const SinkWriterAttributes* attributes,
                               std::unique_ptr<SinkWriter>& out) {
      std::lock_guard lock(fake_.mutex);
      fake_.paths.push_back(path);
      fake_.attributes.push_back(attributes ? std::optional(*attributes) : std::nullopt);
      out = std::make_unique<FakeSinkWriter>(fake_);
      return S_OK;
    });
  }

 private:
  static void OnPassedOn(const OvixVideoFrame* f, void* user) {
    auto* self = static_cast<RecorderEncoderTest*>(user);
    std::lock_guard lock(self->passedMutex_);
    self->passed_.push_back(f->frameIndex);
  }
  std::mutex passedMutex_;
  std::vector<int64_t> passed_;
};

// Sources faster, slower and stalling against a target of 30 frames a
// second: one picture in every slot, as ffprobe counts them.
TEST_F(RecorderEncoderTest, PacingDropsAndRepeatsFramesToTheTargetRate) {
  struct Case {
    const char* name;
    int fps, frames;
    int stallBefore;  // frame that arrives one second late, -1 for none
  };
  const Case cases[] = {{"60 fps", 60, 481, -1}, {"15 fps", 15, 60, -1}, {"stall", 30, 40, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("paced_") + std::to_string(c.fps) + "_" + std::to_string(c.frames) + ".mp4";
    packets_.Clear();
    MakeRecorder(name, Config(30));
    WatchPassedOn();
    ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
    for (int i = 0; i < c.frames; ++i) {
      const int64_t late = c.stallBefore >= 0 && i >= c.stallBefore ? kSecond : 0;
      PushRaw(OVIX_FORMAT_YUY2, 64, 48, kSecond + i * kSecond / c.fps + late, i);
    }
    ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
    const OvixRecorderStats s = Stats();
    const std::vector<int64_t> written = PassedOn();
    EXPECT_EQ(s.inputFrames, c.frames);
    EXPECT_EQ(static_cast<int64_t>(written.size()) + s.droppedFrames, c.frames);
    EXPECT_EQ(s.encodedFrames, static_cast<int64_t>(written.size()) + s.duplicatedFrames);
    ExpectContinuousSlots(s.encodedFrames);
    if (c.fps == 60) {
      // Every other frame goes; the drop line comes at every 120th.
      EXPECT_LE(std::abs(s.encodedFrames - s.droppedFrames), 1);
      EXPECT_EQ(s.duplicatedFrames, 0);
      for (size_t i = 1; i < written.size(); ++i) EXPECT_LE(written[i] - written[i - 1], 2) << i;
      EXPECT_EQ(CountLogLines("Recorder dropped frames=120 input="), 1);
      EXPECT_EQ(CountLogLines("Recorder dropped frames=240 input="), 1);
    } else if (c.fps == 15) {
      // One repeat after every frame but the last.
      EXPECT_EQ(s.droppedFrames, 0);
      EXPECT_EQ(s.duplicatedFrames, c.frames - 1);
      EXPECT_EQ(s.duplicatedFrames, s.encodedFrames / 2);
    } else {
      // The second without frames is filled with the last picture.
      EXPECT_EQ(s.droppedFrames, 0);
      EXPECT_EQ(s.duplicatedFrames, 30);
    }
    const std::string file = dir_ + "/" + name;
    const ProbeResult p = Probe(file);
    EXPECT_EQ(p.probeErrors, "");
    EXPECT_EQ(p.decodeErrors, "");
    EXPECT_EQ(p.videoFrames, s.encodedFrames);
    EXPECT_NEAR(std::atof(ProbeOf(file, "stream=duration", "-select_streams v:0").c_str()),
                static_cast<double>(s.encodedFrames) / 30, 0.001);
    EXPECT_EQ(CountLogLines("Recorder writer ready file=" + file + " 64x48 fps=30 bitrate=8000000 segment=0"), 1);
    EXPECT_EQ(CountLogLines("Recorder finalize segment=0 file=" + file + " hr=0x00000000 bytes="), 1);
    ASSERT_EQ(OVIX_DestroyPort(source_), OVIX_OK);
    ASSERT_EQ(OVIX_DestroyPort(recorder_), OVIX_OK);
    source_ = recorder_ = nullptr;
  }
}

// The key flag the recorder reports is where the file's key frames are.
TEST_F(RecorderEncoderTest, ReportedKeyFramesAreTheFilesKeyFrames) {
  MakeRecorder("keys.mp4", Config(30));
  ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
  for (int i = 0; i < 75; ++i) PushRaw(OVIX_FORMAT_RGB32, 96, 64, kSecond + i * kFrame30, i);
  ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
  std::vector<int> reported;
  for (const SeenVideoPacket& p : packets_.Video())
    if (p.key) reported.push_back(static_cast<int>(p.frameNumber - 1));
  EXPECT_EQ(reported, (std::vector<int>{0, 30, 60}));  // frames 1, 31 and 61
  EXPECT_EQ(KeyFrames(dir_ + "/keys.mp4"), reported);
}

TEST_F(RecorderEncoderTest, AnOddSourceIsRecordedAtTheEvenSizeBelow) {
  MakeRecorder("odd.mp4", Config(30));
  ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
  for (int i = 0; i < 3; ++i) PushRaw(OVIX_FORMAT_YUY2, 1281, 721, kSecond + i * kFrame30, i);
  ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
  EXPECT_EQ(Stats().width, 1280);
  EXPECT_EQ(Stats().height, 720);
  EXPECT_EQ(ProbeOf(dir_ + "/odd.mp4", "stream=width,height,nb_read_frames", "-count_frames"), "1280,720,3\n");
}

// An NV12 picture of the recorded size goes to the encoder unchanged: the
// decoded picture matches it within the encoder's loss.
TEST_F(RecorderEncoderTest, AnNv12FrameOfTheRecordedSizeSurvivesTheEncoder) {
  constexpr int kW = 640, kH = 480;
  MakeRecorder("nv12.mp4", Config(30));
  ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
  std::vector<uint8_t> nv12(kW * kH * 3 / 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      nv12[static_cast<size_t>(y * kW + x)] =
          static_cast<uint8_t>(40 + (x / 2 + y / 3) % 160 + ((x / 40 + y / 40) % 2 ? 20 : 0));
  for (int i = kW * kH; i < kW * kH * 3 / 2; i += 2) {
    nv12[static_cast<size_t>(i)] = static_cast<uint8_t>(100 + (i / 7) % 50);
    nv12[static_cast<size_t>(i + 1)] = static_cast<uint8_t>(150 - (i / 11) % 40);
  }
  OvixVideoFrame f{};
  f.data[0] = nv12.data();
  f.stride[0] = kW;  // chroma right after the luma rows
  f.width = kW;
  f.height = kH;
  f.format = OVIX_FORMAT_NV12;
  for (int i = 0; i < 5; ++i) {
    f.timestamp = kSecond + i * kFrame30;
    PushAndWait(f);
  }
  ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
  const std::string decoded = RunShell("ffmpeg -nostdin -v error -i '" + dir_ +
                                       "/nv12.mp4' -frames:v 1 -f rawvideo -pix_fmt nv12 - 2>/dev/null");
  ASSERT_EQ(decoded.size(), nv12.size());
  for (const auto& [from, to, what] : {std::tuple{0, kW * kH, "luma"}, std::tuple{kW * kH, kW * kH * 3 / 2, "chroma"}}) {
    double squares = 0;
    for (int i = from; i < to; ++i) {
      const double d = static_cast<uint8_t>(decoded[static_cast<size_t>(i)]) - nv12[static_cast<size_t>(i)];
      squares += d * d;
    }
    const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(squares / (to - from), 1e-9));
    EXPECT_GT(psnr, 35.0) << what;
  }
}

TEST_F(RecorderEncoderTest, AFrameThatCannotBeConvertedOpensNoFile) {
  MakeRecorder("mjpg.mp4", Config(30));
  ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
  const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0xFF, 0xD9};
  OvixVideoFrame f{};
  f.data[0] = const_cast<uint8_t*>(jpeg);
  f.stride[0] = sizeof jpeg;
  f.width = 64;
  f.height = 48;
  f.format = OVIX_FORMAT_MJPG;
  for (int i = 0; i < 3; ++i) PushAndWait(f);
  ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
  EXPECT_EQ(Stats().inputFrames, 3);
  EXPECT_EQ(Stats().encodedFrames, 0);
  EXPECT_EQ(Stats().droppedFrames, 0);
  EXPECT_TRUE(Files().empty());
}

class RecorderEncoderAudioTest : public RecorderEncoderTest {
 protected:
  // 1.5 s of video at 30 fps with 10 ms PCM blocks in between; returns the
  // PCM frames pushed while recording.
  int64_t RecordWithAudio(int rate, int channels) {
    int64_t pcm = 0;
    for (int i = 0; i < 45; ++i) {
      PushRaw(OVIX_FORMAT_YUY2, 64, 48, kSecond + i * kFrame30, i);
      for (; pcm * 30 < int64_t{i + 1} * rate; pcm += rate / 100) PushPcm(rate, channels, rate / 100, pcm);
    }
    return pcm;
  }
};

TEST_F(RecorderEncoderAudioTest, PcmBecomesAnAacStreamOfTheSameLength) {
  OvixRecorderConfig config = Config(30);
  config.audio = 1;
  MakeRecorder("av.mp4", config);
  ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
  PushPcm(44100, 2, 441, 0);  // before the first frame: sets the stream's format
  int64_t pcm = 0;
  for (int i = 0; i < 45; ++i) {
    PushRaw(OVIX_FORMAT_YUY2, 64, 48, kSecond + i * kFrame30, i);
    for (; pcm * 30 < int64_t{i + 1} * 44100; pcm += 441) {
      PushPcm(44100, 2, 441, pcm);
      PushPcm(44100, 1, 441, pcm);  // another channel count: ignored
      PushPcm(48000, 2, 480, pcm);  // another rate: ignored
    }
  }
  ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
  const std::string file = dir_ + "/av.mp4";
  const ProbeResult p = Probe(file);
  EXPECT_EQ(p.probeErrors, "");
  EXPECT_EQ(p.decodeErrors, "");
  EXPECT_EQ(p.streams, 2);
  EXPECT_EQ(ProbeOf(file, "stream=codec_name,sample_rate,channels", "-select_streams a:0"), "aac,44100,2\n");
  // The encoder's priming and the last frame's padding: two AAC frames at most.
  EXPECT_NEAR(p.audioDuration, static_cast<double>(pcm) / 44100, 2 * 1024 / 44100.0);
  EXPECT_EQ(CountLogLines("Recorder audio stream ready 44100 Hz 2 ch"), 1);
  const auto audio = packets_.Audio();
  ASSERT_EQ(static_cast<int64_t>(audio.size()), pcm / 441);
  for (size_t k = 0; k < audio.size(); ++k) {
    ASSERT_EQ(audio[k].pts, static_cast<int64_t>(k) * 100'000) << k;  // 10 ms blocks, one after the other
    ASSERT_EQ(audio[k].size, 0);
    ASSERT_EQ(audio[k].sampleRate, 44100);
    ASSERT_EQ(audio[k].channels, 2);
  }
  EXPECT_EQ(Stats().audioCallbacks, static_cast<int64_t>(audio.size()));
  EXPECT_EQ(CountLogLines("Recorder finalize segment=0 file=" + file + " hr=0x00000000 bytes="), 1);
  EXPECT_EQ(CountLogLines("frames=45 audioSamples=" + std::to_string(pcm)), 1);
}

// The file is fragmented (a fragment per key frame after an empty index)
// and every reader at hand takes it as it is: ffprobe and ffmpeg without a
// complaint, with every picture, the right durations and seeking into the
// middle; GStreamer's demuxer and decoders with every picture too.
TEST_F(RecorderEncoderAudioTest, AFragmentedFileIsReadByEveryReader) {
  constexpr int kW = 320, kH = 240, kFrames = 105;  // 3.5 s
  OvixRecorderConfig config = Config(30);
  config.audio = 1;
  MakeRecorder("frag.mp4", config);
  ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
  PushPcm(48000, 2, 1600, 0);  // before the first frame: the audio stream's format
  for (int i = 0; i < kFrames; ++i) {
    PushRaw(OVIX_FORMAT_NV12, kW, kH, kSecond + i * kFrame30, i);
    PushPcm(48000, 2, 1600, int64_t{i + 1} * 1600);
  }
  ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
  ASSERT_EQ(Stats().encodedFrames, kFrames);
  const std::string file = dir_ + "/frag.mp4";

  const Mp4Reader mp4(ReadFileBytes(file));
  std::vector<std::string> top;
  for (const Box& b : mp4.TopLevel()) top.push_back(b.type);
  ASSERT_GE(top.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + 2), (std::vector<std::string>{"ftyp", "moov"}));
  EXPECT_EQ(top.back(), "mfra");  // the fragments' random-access index
  // A fragment for each second of pictures, the last one shorter.
  EXPECT_EQ(std::count(top.begin(), top.end(), "moof"), (kFrames + 29) / 30);
  EXPECT_EQ(std::count(top.begin(), top.end(), "mdat"), (kFrames + 29) / 30);
  const std::vector<std::string> moov = mp4.ChildTypes(mp4.Get("moov"));
  EXPECT_NE(std::find(moov.begin(), moov.end(), "mvex"), moov.end());
  EXPECT_EQ(std::string(mp4.Bytes().begin() + 8, mp4.Bytes().begin() + 12), "isom");  // the major brand

  const ProbeResult p = Probe(file);
  EXPECT_EQ(p.probeErrors, "");
  EXPECT_EQ(p.decodeErrors, "");
  EXPECT_EQ(p.streams, 2);
  EXPECT_EQ(p.videoFrames, kFrames);
  EXPECT_NEAR(std::atof(ProbeOf(file, "stream=duration", "-select_streams v:0").c_str()), kFrames / 30.0, 0.001);
  EXPECT_NEAR(p.audioDuration, kFrames / 30.0, 2 * 1024 / 48000.0);
  EXPECT_EQ(KeyFrames(file), (std::vector<int>{0, 30, 60, 90}));

  // Seeking to 1.5 s gives picture 45, as a decode from the start does.
  const size_t picture = kW * kH * 3 / 2;
  const std::string all = RunShell("ffmpeg -nostdin -v error -i '" + file + "' -f rawvideo -pix_fmt nv12 - 2>&1");
  ASSERT_EQ(all.size(), picture * kFrames);
  const std::string sought =
      RunShell("ffmpeg -nostdin -v error -ss 1.5 -i '" + file + "' -frames:v 1 -f rawvideo -pix_fmt nv12 - 2>&1");
  ASSERT_EQ(sought.size(), picture) << sought.substr(0, 200);
  EXPECT_TRUE(sought == all.substr(45 * picture, picture));

  if (RunShell("gst-inspect-1.0 qtdemux >/dev/null 2>&1 && gst-inspect-1.0 avdec_h264 >/dev/null 2>&1 && "
               "gst-inspect-1.0 avdec_aac >/dev/null 2>&1 && echo yes") != "yes\n")
    GTEST_SKIP() << "GStreamer's qtdemux, avdec_h264 or avdec_aac is missing";
  // GStreamer's pictures are libavcodec's too: the same bytes as ffmpeg's.
  const std::string gst = RunShell("gst-launch-1.0 -q filesrc location='" + file + "' ! qtdemux name=d " +
                                   "d.video_0 ! queue ! avdec_h264 ! filesink location='" + file + ".yuv' " +
                                   "d.audio_0 ! queue ! avdec_aac ! audioconvert ! audio/x-raw,format=S16LE ! " +
                                   "filesink location='" + file + ".pcm' 2>&1; echo rc=$?");
  EXPECT_EQ(gst, "rc=0\n");
  const std::vector<uint8_t> gstPictures = ReadFileBytes(file + ".yuv");
  EXPECT_EQ(gstPictures.size(), picture * kFrames);
  EXPECT_TRUE(std::string(gstPictures.begin(), gstPictures.end()) ==
              RunShell("ffmpeg -nostdin -v error -i '" + file + "' -f rawvideo -pix_fmt yuv420p - 2>&1"));
  const double gstAudio = static_cast<double>(std::filesystem::file_size(file + ".pcm")) / (48000 * 2 * 2);
  EXPECT_NEAR(gstAudio, kFrames / 30.0, 2 * 1024 / 48000.0);
}

// A recording process killed at any moment leaves a file that plays as it
// is, with everything handed over but at most the open fragment: a second
// of pictures and what the encoder still held.
TEST_F(RecorderEncoderAudioTest, AKilledRecordingLeavesAPlayableFileMissingAtMostTheOpenFragment) {
  constexpr int kW = 320, kH = 240, kRate = 48000;
  // The encoder's own delay: the pictures in its threads and reordering.
  constexpr int64_t kEncoderDelay = 10;
  struct Progress {
    std::atomic<int64_t> pictures{0}, pcmFrames{0};
  };
  auto* progress = static_cast<Progress*>(
      mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(progress, MAP_FAILED);
  for (const int64_t killAfter : {45, 52, 60, 67, 75, 82, 90, 97, 105, 112}) {
    SCOPED_TRACE("killed after picture " + std::to_string(killAfter));
    new (progress) Progress();
    const std::string file = dir_ + "/killed_" + std::to_string(killAfter) + ".mp4";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Records as fast as it can until killed; the counts say what was
      // handed over completely.
      OVIX_EnableLog(0);
      OvixRecorderConfig config = Config(30);
      config.audio = 1;
      OvixPortHandle r = OVIX_CreateRecorder(file.c_str());
      OvixPortHandle s = OVIX_CreateVideoFrameSource();
      const bool ok = r && s && OVIX_SetRecorderConfig(r, &config) == OVIX_OK &&
                      OVIX_SetRecorderVideoCallback(
                          r, [](const OvixEncodedVideoPacket* p, void* user) {
                            static_cast<Progress*>(user)->pictures.store(p->frameNumber);
                          },
                          progress) == OVIX_OK &&
                      OVIX_Connect(s, r) == OVIX_OK && OVIX_Start(s) == OVIX_OK && OVIX_Start(r) == OVIX_OK;
      if (!ok) _exit(1);
      std::vector<uint8_t> nv12(kW * kH * 3 / 2, 128);
      OvixVideoFrame f{};
      f.data[0] = nv12.data();
      f.stride[0] = kW;
      f.width = kW;
      f.height = kH;
      f.format = OVIX_FORMAT_NV12;
      std::vector<int16_t> pcm = TonePcm(kRate, 2, kRate / 30, 0);
      OvixAudioFrame a = PcmFrame(pcm, kRate, 2);
      OvixPortBase::FromHandle(r)->OnAudioFrame(&a);  // the audio stream's format
      for (int64_t i = 0;; ++i) {
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) nv12[static_cast<size_t>(y * kW + x)] = static_cast<uint8_t>(x + y + 3 * i);
        f.timestamp = kSecond + i * kFrame30;
        f.frameIndex = i;
        OVIX_PushVideoFrame(s, &f);
        while (progress->pictures.load() <= i) std::this_thread::yield();
        if (OvixPortBase::FromHandle(r)->OnAudioFrame(&a) == OVIX_OK) progress->pcmFrames += kRate / 30;
      }
    }
    // A child that fails or stalls must not leave the test waiting for ever.
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (progress->pictures.load() < killAfter && std::chrono::steady_clock::now() < deadline) {
      if ((ended = waitpid(child, &status, WNOHANG) == child)) break;
      std::this_thread::yield();
    }
    if (!ended) {
      ASSERT_EQ(kill(child, SIGKILL), 0);
      ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recording process ended on its own: " << status;
    ASSERT_GE(progress->pictures.load(), killAfter) << "the recording process stalled";
    const int64_t handed = progress->pictures.load();
    const double handedAudio = static_cast<double>(progress->pcmFrames.load()) / kRate;

    const ProbeResult p = Probe(file);
    EXPECT_EQ(p.probeErrors, "");
    EXPECT_EQ(p.decodeErrors, "");
    EXPECT_EQ(p.streams, 2);
    // Whole seconds of pictures: every fragment that reached the file.
    EXPECT_EQ(p.videoFrames % 30, 0) << p.videoFrames;
    EXPECT_GE(p.videoFrames, handed - 30 - kEncoderDelay) << "handed over " << handed;
    EXPECT_LE(p.videoFrames, handed);
    EXPECT_GE(p.audioDuration, handedAudio - 1 - kEncoderDelay / 30.0) << "handed over " << handedAudio << " s";
  }
  munmap(progress, sizeof(Progress));
}

TEST_F(RecorderEncoderAudioTest, ARefusedAacStreamGivesAVideoOnlyFile) {
  OvixRecorderConfig config = Config(30);
  config.audio = 1;
  MakeRecorder("vonly.mp4", config);
  ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
  PushPcm(5000, 1, 50, 0);  // a rate no AAC encoder takes
  RecordWithAudio(5000, 1);
  ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
  EXPECT_EQ(CountLogLines("Recorder audio stream disabled hr=0xC00D36B4"), 1);
  const ProbeResult p = Probe(dir_ + "/vonly.mp4");
  EXPECT_EQ(p.probeErrors, "");
  EXPECT_EQ(p.streams, 1);
  EXPECT_EQ(p.videoFrames, 45);
  EXPECT_EQ(Stats().audioCallbacks, 0);
}

// Split by time and by size (the estimate from the bit rate): complete files
// whose times start near 0, with times running on across them.
TEST_F(RecorderEncoderTest, SegmentsByTimeAndBySizeArePlayableAndContinuous) {
  for (const int split : {OVIX_RECORD_SPLIT_TIME, OVIX_RECORD_SPLIT_SIZE}) {
    SCOPED_TRACE(split == OVIX_RECORD_SPLIT_TIME ? "time" : "size");
    packets_.Clear();
    OvixRecorderConfig config = Config(30);
    config.split = split;
    config.seconds = 1;
    config.bitrate = 1'000'000;
    config.maxBytes = 125'000;  // one second at 1 Mbit/s
    MakeRecorder(split == OVIX_RECORD_SPLIT_TIME ? "timed.mp4" : "sized.mp4", config);
    ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
    for (int i = 0; i < 75; ++i) PushRaw(OVIX_FORMAT_RGB24, 64, 48, kSecond + i * kFrame30, i);
    ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
    ExpectContinuousSlots(75);

    const auto files = Files();
    ASSERT_EQ(files.size(), 3u);
    int first = 0;
    for (size_t k = 0; k < files.size(); ++k) {
      SCOPED_TRACE(files[k]);
      EXPECT_NE(files[k].find("_000" + std::to_string(k + 1) + ".mp4"), std::string::npos);
      const ProbeResult p = Probe(files[k]);
      EXPECT_EQ(p.probeErrors, "");
      EXPECT_EQ(p.decodeErrors, "");
      EXPECT_LT(std::atof(ProbeOf(files[k], "stream=start_time", "-select_streams v:0").c_str()), 0.001);
      // Each file starts with a key frame; the others are the reported ones.
      std::vector<int> keys = {0};
      for (int j = 1; j < p.videoFrames; ++j)
        if ((first + j + 1) % 30 == 1) keys.push_back(j);
      EXPECT_EQ(KeyFrames(files[k]), keys);
      first += p.videoFrames;
      std::filesystem::remove(files[k]);
    }
    EXPECT_EQ(first, 75);
    const std::string stem = dir_ + (split == OVIX_RECORD_SPLIT_TIME ? "/timed_" : "/sized_");
    EXPECT_EQ(CountLogLines("Recorder open next segment=1 file=" + stem), 1);
    EXPECT_EQ(CountLogLines("Recorder open next segment=2 file=" + stem), 1);
    ASSERT_EQ(OVIX_DestroyPort(source_), OVIX_OK);
    ASSERT_EQ(OVIX_DestroyPort(recorder_), OVIX_OK);
    source_ = recorder_ = nullptr;
  }
}

// The media types, attributes and samples the writer is given.
TEST_F(RecorderEncoderTest, TheWriterIsAskedForTheConfiguredStreams) {
  UseFakeWriter();
  OvixRecorderConfig config = Config(25);
  config.audio = 1;
  config.bitrate = 3'000'000;
  MakeRecorder("types.mp4", config);
  ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
  PushPcm(32000, 1, 320, 0);
  for (int i = 0; i < 3; ++i) PushRaw(OVIX_FORMAT_RGB32, 161, 91, kSecond + i * (kSecond / 25), i);
  PushPcm(32000, 1, 320, 0);
  ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);

  std::lock_guard lock(fake_.mutex);
  ASSERT_EQ(fake_.attributes.size(), 1u);
  ASSERT_TRUE(fake_.attributes[0].has_value());
  EXPECT_TRUE(fake_.attributes[0]->enableHardwareTransforms);
  EXPECT_TRUE(fake_.attributes[0]->disableThrottling);
  ASSERT_EQ(fake_.outputs.size(), 2u);
  ASSERT_EQ(fake_.inputs.size(), 2u);
  const StreamType& h264 = fake_.outputs[0];
  EXPECT_EQ(h264.major, platform::MajorType::Video);
  EXPECT_EQ(h264.subtype, platform::subtype::kH264);
  EXPECT_EQ(h264.avgBitrate, 3'000'000u);
  EXPECT_EQ(h264.interlaceMode, 2u);
  EXPECT_EQ(std::tuple(h264.frameWidth, h264.frameHeight), std::tuple(160u, 90u));
  EXPECT_EQ(std::tuple(h264.frameRateNumerator, h264.frameRateDenominator), std::tuple(25u, 1u));
  EXPECT_EQ(std::tuple(h264.pixelAspectNumerator, h264.pixelAspectDenominator), std::tuple(1u, 1u));
  StreamType nv12 = h264;
  nv12.subtype = platform::subtype::kNV12;
  nv12.avgBitrate = 0;
  EXPECT_EQ(std::memcmp(&fake_.inputs[0], &nv12, sizeof nv12), 0);
  const StreamType& aac = fake_.outputs[1];
  EXPECT_EQ(std::tuple(aac.major, aac.subtype, aac.bitsPerSample, aac.samplesPerSecond, aac.numChannels,
                       aac.avgBytesPerSecond),
            std::tuple(platform::MajorType::Audio, platform::subtype::kAudioAac, 16u, 32000u, 1u, 16'000u));
  const StreamType& pcm = fake_.inputs[1];
  EXPECT_EQ(std::tuple(pcm.subtype, pcm.bitsPerSample, pcm.samplesPerSecond, pcm.numChannels, pcm.blockAlignment,
                       pcm.avgBytesPerSecond),
            std::tuple(platform::subtype::kAudioPcm, 16u, 32000u, 1u, 2u, 64'000u));
  EXPECT_EQ(fake_.begins, 1);
  EXPECT_EQ(fake_.finalizes, 1);
  // Three pictures 400,000 apart and one PCM block of 10 ms at time 0.
  ASSERT_EQ(fake_.samples.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const FakeWriterLog::Sample& s = fake_.samples[static_cast<size_t>(i)];
    EXPECT_EQ(std::tuple(s.stream, s.time, s.duration, s.bytes), std::tuple(0u, i * 400'000LL, 400'000LL, 160u * 90 * 3 / 2));
    EXPECT_EQ(s.encodeAsKey, i == 0);
    EXPECT_FALSE(s.cleanPoint.has_value());
  }
  EXPECT_EQ(std::tuple(fake_.samples[3].stream, fake_.samples[3].time, fake_.samples[3].duration, fake_.samples[3].bytes),
            std::tuple(1u, 0LL, 100'000LL, 640u));
}

// Every call of the writer failing once: its line, and the next frame
// starting over.
TEST_F(RecorderEncoderTest, EachWriterFailureIsLoggedAndTheNextFrameTriesAgain) {
  UseFakeWriter();
  struct Case {
    const char* call;
    int nth;
    std::string line;
    int64_t encoded;  // of two frames
  };
  const Case cases[] = {
      {"MFCreateSinkWriterFromURL", 1, "MFCreateSinkWriterFromURL failed hr=0x80004005 file=", 1},
      {"AddStream", 1, "Recorder AddStream failed hr=0x80004005", 1},
      {"SetInputMediaType", 1, "Recorder SetInputMediaType failed hr=0x80004005", 1},
      {"AddStream", 2, "Recorder audio stream disabled hr=0x80004005", 2},
      {"SetInputMediaType", 2, "Recorder audio stream disabled hr=0x80004005", 2},
      {"BeginWriting", 1, "Recorder BeginWriting failed hr=0x80004005", 1},
      {"WriteSample", 1, "Recorder WriteSample failed hr=0x80004005 t=0 dup=0", 1},
      {"MFCreateSample", 1, "Recorder WriteSample failed hr=0x80004005 t=0 dup=0", 1},
      {"MFCreateMemoryBuffer", 1, "Recorder WriteSample failed hr=0x80004005 t=0 dup=0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    OvixRecorderConfig config = Config(30);
    config.audio = 1;
    MakeRecorder("fail.mp4", config);
    ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
    const int lines = CountLogLines(c.line), opened = CountLogLines("Recorder writer ready file=");
    platform::ArmFault(c.call, c.nth, E_FAIL);
    PushRaw(OVIX_FORMAT_YUY2, 64, 48, kSecond, 0);
    EXPECT_EQ(CountLogLines(c.line), lines + 1);
    PushRaw(OVIX_FORMAT_YUY2, 64, 48, kSecond + kFrame30, 1);
    ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
    EXPECT_EQ(Stats().inputFrames, 2);
    EXPECT_EQ(Stats().encodedFrames, c.encoded);
    EXPECT_EQ(CountLogLines("Recorder writer ready file="), opened + 1);
    platform::ClearFaults();
    ASSERT_EQ(OVIX_DestroyPort(source_), OVIX_OK);
    ASSERT_EQ(OVIX_DestroyPort(recorder_), OVIX_OK);
    source_ = recorder_ = nullptr;
  }
}

// H.264 frames reaching a segment that an uncompressed frame opened go to
// the platform writer as they are: the built-in writer refuses them, a
// writer that takes them gets them with their key frames marked.
TEST_F(RecorderEncoderTest, H264FramesInAnEncoderSegmentGoToThePlatformWriter) {
  const auto units = MakeH264Stream(64, 48, 30, 2);
  for (const bool fake : {false, true}) {
    SCOPED_TRACE(fake ? "fake writer" : "built-in writer");
    if (fake) UseFakeWriter();
    packets_.Clear();
    MakeRecorder(fake ? "mixed_fake.mp4" : "mixed.mp4", Config(30));
    ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
    PushRaw(OVIX_FORMAT_YUY2, 64, 48, kSecond, 0);
    PushH264(units[0], kSecond + kFrame30, 64, 48);
    ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
    if (!fake) {
      EXPECT_EQ(CountLogLines("Raw H264 WriteSample failed hr=0xC00D36CB t=333333 size="), 1);
      EXPECT_EQ(Stats().encodedFrames, 1);
      EXPECT_EQ(Probe(dir_ + "/mixed.mp4").videoFrames, 1);
    } else {
      const auto video = packets_.Video();
      ASSERT_EQ(video.size(), 2u);
      EXPECT_EQ(video[1].origin, 2);
      EXPECT_GE(video[1].size, static_cast<int32_t>(units[0].size()));  // with 4-byte start codes
      EXPECT_EQ(video[1].key, 1);
      std::lock_guard lock(fake_.mutex);
      ASSERT_EQ(fake_.samples.size(), 2u);
      EXPECT_EQ(fake_.samples[1].cleanPoint, std::optional<bool>(true));
      EXPECT_EQ(fake_.samples[1].time, kFrame30);
      EXPECT_EQ(fake_.samples[1].bytes, static_cast<uint32_t>(video[1].size));
    }
    ASSERT_EQ(OVIX_DestroyPort(source_), OVIX_OK);
    ASSERT_EQ(OVIX_DestroyPort(recorder_), OVIX_OK);
    source_ = recorder_ = nullptr;
  }
  // The other way round: a segment of the direct path has no writer for pictures.
  fakeWriter_.reset();
  MakeRecorder("direct_first.mp4", Config(30));
  ASSERT_EQ(OVIX_Start(recorder_), OVIX_OK);
  PushH264(units[0], kSecond, 64, 48);
  PushRaw(OVIX_FORMAT_YUY2, 63, 47, kSecond + kFrame30, 1);
  ASSERT_EQ(OVIX_Stop(recorder_), OVIX_OK);
  EXPECT_EQ(Stats().encodedFrames, 1);
  EXPECT_EQ(Probe(dir_ + "/direct_first.mp4").videoFrames, 1);
}

}  // namespace
}  // namespace ovix::test
