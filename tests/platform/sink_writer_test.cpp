// The platform's sink writer on its built-in backend: complete MP4 files
// that ffprobe and ffmpeg accept, key frames where they were asked for, and
// real refusals of what it cannot take.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/media/sink_writer.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/tone.h"

namespace ovix::platform {
namespace {

using test::RunShell;

constexpr int kW = 320, kH = 240, kFps = 30;
constexpr int64_t kFrame = 10'000'000 / kFps;

StreamType H264Out(int w = kW, int h = kH, int fps = kFps) {
  return VideoStreamType(subtype::kH264, w, h, fps, 2'000'000);
}
StreamType Nv12In(int w = kW, int h = kH) { return VideoStreamType(subtype::kNV12, w, h, kFps); }
StreamType Audio(uint32_t sub, int rate, int channels) {
  return sub == subtype::kAudioAac ? AacStreamType(rate, channels, 16'000) : PcmStreamType(rate, channels);
}
StreamType Float(int rate, int channels) {
  StreamType t = PcmStreamType(rate, channels);
  t.subtype = subtype::kAudioFloat;
  return t;
}

// Picture n of a moving gradient, as one NV12 sample at n frame times.
std::shared_ptr<MediaSample> Picture(int n, bool key = false, int w = kW, int h = kH) {
  const uint32_t bytes = static_cast<uint32_t>(w * h * 3 / 2);
  std::vector<uint8_t> nv12(bytes);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) nv12[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(16 + (x + y + 4 * n) % 200);
  for (size_t i = static_cast<size_t>(w * h); i < bytes; ++i) nv12[i] = static_cast<uint8_t>(128 + (i % 7));
  auto sample = CreateSampleWithBuffer(bytes, nv12.data(), bytes);
  sample->SetSampleTime(n * kFrame);
  sample->SetSampleDuration(kFrame);
  sample->SetEncodeAsKeyFrame(key);
  return sample;
}

// frames of the tone, starting at sample `first`.
std::shared_ptr<MediaSample> Tone(int rate, int channels, int frames, int64_t first) {
  const std::vector<int16_t> pcm = test::TonePcm(rate, channels, frames, first);
  const auto bytes = static_cast<uint32_t>(pcm.size() * 2);
  auto sample = CreateSampleWithBuffer(bytes, pcm.data(), bytes);
  sample->SetSampleTime(first * 10'000'000 / rate);
  sample->SetSampleDuration(int64_t{frames} * 10'000'000 / rate);
  return sample;
}

std::string Probe(const std::string& file, const std::string& entries, const std::string& select = "") {
  return RunShell("ffprobe -v error " + select + " -show_entries " + entries + " -of csv=p=0 '" + file +
                  "' 2>&1");
}

class SinkWriterTest : public testing::Test {
 protected:
  std::unique_ptr<SinkWriter> Create(const std::string& name) {
    std::unique_ptr<SinkWriter> w;
    const std::string path = dir_.File(name);
    EXPECT_EQ(CreateSinkWriterFromUrl(std::u16string(path.begin(), path.end()), nullptr, w), S_OK) << path;
    return w;
  }
  // A writer with one H.264 stream fed NV12, writing.
  std::unique_ptr<SinkWriter> VideoWriter(const std::string& name, uint32_t& video) {
    auto w = Create(name);
    EXPECT_EQ(w->AddStream(H264Out(), video), S_OK);
    EXPECT_EQ(w->SetInputMediaType(video, Nv12In()), S_OK);
    EXPECT_EQ(w->BeginWriting(), S_OK);
    return w;
  }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  test::TempDir dir_{"ovix_sink"};
};

TEST_F(SinkWriterTest, WritesAnMp4WithVideoAndAudioAndKeyFramesWhereAsked) {
  auto w = Create("av.mp4");
  uint32_t video = 9, audio = 9;
  ASSERT_EQ(w->AddStream(H264Out(), video), S_OK);
  ASSERT_EQ(w->SetInputMediaType(video, Nv12In()), S_OK);
  ASSERT_EQ(w->AddStream(Audio(subtype::kAudioAac, 48000, 2), audio), S_OK);
  ASSERT_EQ(w->SetInputMediaType(audio, Audio(subtype::kAudioPcm, 48000, 2)), S_OK);
  EXPECT_EQ(video, 0u);
  EXPECT_EQ(audio, 1u);
  ASSERT_EQ(w->BeginWriting(), S_OK);
  int64_t pcm = 0;
  for (int n = 0; n < 45; ++n) {
    ASSERT_EQ(w->WriteSample(video, Picture(n, n == 10)), S_OK) << n;
    for (; pcm * 30 < (n + 1) * 48000; pcm += 480) ASSERT_EQ(w->WriteSample(audio, Tone(48000, 2, 480, pcm)), S_OK);
  }
  ASSERT_EQ(w->Finalize(), S_OK);
  const std::string file = Path("av.mp4");

  EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1"), "");
  EXPECT_EQ(Probe(file, "stream=codec_name"), "h264\naac\n");
  EXPECT_EQ(Probe(file, "stream=width,height,pix_fmt", "-select_streams v:0"), "320,240,yuv420p\n");
  EXPECT_EQ(Probe(file, "stream=nb_read_frames", "-select_streams v:0 -count_frames"), "45\n");
  EXPECT_EQ(Probe(file, "stream=duration", "-select_streams v:0"), "1.500000\n");
  EXPECT_NEAR(std::atof(Probe(file, "stream=duration", "-select_streams a:0").c_str()), 1.5, 2 * 1024 / 48000.0);
  // Key frames: the first, the one asked for, and a second after that.
  const std::string flags = Probe(file, "packet=flags", "-select_streams v:0");
  std::vector<int> keys;
  int index = 0;
  for (size_t at = 0; at < flags.size(); at = flags.find('\n', at) + 1, ++index)
    if (flags[at] == 'K') keys.push_back(index);
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 40}));
}

TEST_F(SinkWriterTest, RefusesTypesItCannotTake) {
  auto w = Create("types.mp4");
  uint32_t index = 0;
  StreamType nv12Out = H264Out();
  nv12Out.subtype = subtype::kNV12;
  const StreamType refusedOutputs[] = {nv12Out, H264Out(321, 240), H264Out(320, 0), H264Out(320, 240, 0),
                                       Audio(subtype::kAudioPcm, 48000, 2), Audio(subtype::kAudioAac, 0, 2),
                                       StreamType{}};
  for (const StreamType& t : refusedOutputs) EXPECT_EQ(w->AddStream(t, index), MF_E_INVALIDMEDIATYPE);

  uint32_t video = 0, audio = 0, odd = 0;
  ASSERT_EQ(w->AddStream(H264Out(), video), S_OK);
  ASSERT_EQ(w->AddStream(Audio(subtype::kAudioAac, 48000, 2), audio), S_OK);
  ASSERT_EQ(w->AddStream(Audio(subtype::kAudioAac, 5000, 1), odd), S_OK);
  StreamType yuy2 = Nv12In();
  yuy2.subtype = subtype::kYUY2;
  EXPECT_EQ(w->SetInputMediaType(video, yuy2), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(w->SetInputMediaType(video, Nv12In(640, 480)), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(w->SetInputMediaType(video, H264Out()), MF_E_INVALIDMEDIATYPE);  // no pass-through
  EXPECT_EQ(w->SetInputMediaType(audio, Audio(subtype::kAudioPcm, 44100, 2)), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(w->SetInputMediaType(audio, Float(48000, 2)), MF_E_INVALIDMEDIATYPE);
  // The AAC encoder itself refuses a rate it does not know.
  EXPECT_EQ(w->SetInputMediaType(odd, Audio(subtype::kAudioPcm, 5000, 1)), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(w->SetInputMediaType(7, Nv12In()), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(w->BeginWriting(), MF_E_TRANSFORM_TYPE_NOT_SET);  // no stream has an input type yet

  // Only the video stream is fed: the two audio streams stay out of the file.
  ASSERT_EQ(w->SetInputMediaType(video, Nv12In()), S_OK);
  ASSERT_EQ(w->BeginWriting(), S_OK);
  EXPECT_EQ(w->AddStream(H264Out(), index), MF_E_INVALIDREQUEST);
  EXPECT_EQ(w->SetInputMediaType(video, Nv12In()), MF_E_INVALIDREQUEST);
  EXPECT_EQ(w->WriteSample(audio, Tone(48000, 2, 480, 0)), MF_E_INVALIDSTREAMNUMBER);
  ASSERT_EQ(w->WriteSample(video, Picture(0)), S_OK);
  ASSERT_EQ(w->Finalize(), S_OK);
  EXPECT_EQ(Probe(Path("types.mp4"), "format=nb_streams"), "1\n");

  auto empty = Create("empty.mp4");
  EXPECT_EQ(empty->BeginWriting(), MF_E_INVALIDREQUEST);
  EXPECT_EQ(empty->Finalize(), MF_E_INVALIDREQUEST);
}

// What the writer refuses leaves the file as it was; what it took is kept.
TEST_F(SinkWriterTest, RefusedSamplesLeaveTheFileIntact) {
  uint32_t video = 0;
  auto w = VideoWriter("refused.mp4", video);
  ASSERT_EQ(w->WriteSample(video, Picture(0)), S_OK);

  // An H.264 access unit is no NV12 picture: its length says so, and its
  // clean point would even at the picture's length.
  const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  auto compressed = CreateSampleWithBuffer(sizeof unit, unit, sizeof unit);
  compressed->SetSampleTime(kFrame);
  EXPECT_EQ(w->WriteSample(video, compressed), MF_E_INVALID_STREAM_DATA);
  auto marked = Picture(1);
  marked->SetCleanPoint(true);
  EXPECT_EQ(w->WriteSample(video, marked), MF_E_INVALID_STREAM_DATA);

  auto untimed = CreateSampleWithBuffer(kW * kH * 3 / 2, nullptr, 0);
  untimed->Buffer(0)->SetCurrentLength(kW * kH * 3 / 2);
  EXPECT_EQ(w->WriteSample(video, untimed), MF_E_NO_SAMPLE_TIMESTAMP);
  EXPECT_EQ(w->WriteSample(video, Picture(0)), MF_E_INVALID_TIMESTAMP);  // not later than the last
  EXPECT_EQ(w->WriteSample(video, nullptr), E_POINTER);
  EXPECT_EQ(w->WriteSample(3, Picture(1)), MF_E_INVALIDSTREAMNUMBER);

  // A picture on the GPU: refused, and the caller's copy in memory taken.
  class Surface final : public GpuPicture {
   public:
    int32_t Width() const override { return kW; }
    int32_t Height() const override { return kH; }
  };
  auto onGpu = std::make_shared<MediaSample>();
  onGpu->SetGpuPicture(std::make_shared<Surface>());
  onGpu->SetSampleTime(kFrame);
  EXPECT_EQ(w->WriteSample(video, onGpu), MF_E_UNSUPPORTED_D3D_TYPE);
  EXPECT_EQ(w->WriteSample(video, Picture(1)), S_OK);

  ASSERT_EQ(w->Finalize(), S_OK);
  EXPECT_EQ(w->WriteSample(video, Picture(2)), MF_E_INVALIDREQUEST);
  EXPECT_EQ(w->Finalize(), MF_E_INVALIDREQUEST);
  EXPECT_EQ(Probe(Path("refused.mp4"), "stream=nb_read_frames", "-count_frames"), "2\n");
}

TEST_F(SinkWriterTest, TheContainerFollowsTheExtension) {
  struct Case {
    std::string name, brand;
  };
  // An unknown extension, and a colon that must not read as a protocol, still give MP4.
  for (const Case& c : {Case{"clip.mp4", "isom"}, Case{"clip.mov", "qt  "}, Case{"a:b.unknown", "isom"}}) {
    uint32_t video = 0;
    auto w = VideoWriter(c.name, video);
    ASSERT_EQ(w->WriteSample(video, Picture(0)), S_OK);
    ASSERT_EQ(w->Finalize(), S_OK);
    EXPECT_EQ(Probe(Path(c.name), "format_tags=major_brand"), c.brand + "\n") << c.name;
  }
  std::unique_ptr<SinkWriter> w;
  const std::string missing = dir_.Path() + "/no/such/folder.mp4";
  EXPECT_EQ(CreateSinkWriterFromUrl(std::u16string(missing.begin(), missing.end()), nullptr, w), HrFromErrno(ENOENT));
  EXPECT_EQ(w, nullptr);
}

// A full disk, by a file-size limit in a child process: the failure reaches
// the caller as a failure, never as success.
TEST_F(SinkWriterTest, AFullDiskIsReportedNotHidden) {
  const std::string file = dir_.File("full.mp4");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    rl.rlim_cur = rl.rlim_max = 40'000;
    setrlimit(RLIMIT_FSIZE, &rl);
    std::unique_ptr<SinkWriter> w;
    uint32_t video = 0;
    if (CreateSinkWriterFromUrl(std::u16string(file.begin(), file.end()), nullptr, w) != S_OK ||
        w->AddStream(H264Out(), video) != S_OK || w->SetInputMediaType(video, Nv12In()) != S_OK ||
        w->BeginWriting() != S_OK) {
      w.reset();
      _exit(2);
    }
    HRESULT hr = S_OK;
    for (int n = 0; n < 300 && Succeeded(hr); ++n) hr = w->WriteSample(video, Picture(n));
    const HRESULT finalized = w->Finalize();
    w.reset();  // the encoder's threads end with it
    _exit(hr == HrFromErrno(EFBIG) || finalized == HrFromErrno(EFBIG) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ovix::platform
