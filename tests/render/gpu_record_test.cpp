// The renderer's recorder of its final frame, through virtual windows:
// defaults and argument checks, files that ffprobe and ffmpeg read whole,
// time stamps that count frames, the picture recorded, audio and its
// mismatch rule, stops from anywhere, and a writer made again after a lost
// device or a new frame size that never overwrites the earlier file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/port_registry.h"
#include "ovixcapture.h"
#include "platform/base/hresult.h"
#include "platform/virtual/control.h"
#include "record/recorder_fixture.h"
#include "video/cube_lut.h"
#include "video/cube_parser.h"
#include "render/render_test_support.h"
#include "render/video_render.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace ovix::test {
namespace {

// Copies the path one char at a time, widened to OvixWChar, and stops at OVIX_PATH_SIZE - 1 so the
// value-initialised last element stays a terminator; a longer path is cut short, and bitrate stays
// 0 unless the caller sets it.
OvixGpuRecordConfig RecordConfig(const std::string& path, int fps = 30, int audio = 0) {
  OvixGpuRecordConfig cfg{};
  for (size_t i = 0; i < path.size() && i + 1 < OVIX_PATH_SIZE; ++i) cfg.path[i] = static_cast<OvixWChar>(path[i]);
  cfg.fps = fps;
  cfg.audio = audio;
  return cfg;
}

// True if stat finds anything at the path; the tests use it to show that no file exists before the
// first final frame.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Parses the duration that ffprobe reports with atof, so output that does not parse reads as 0.0.
double Duration(const std::string& file) {
  return std::atof(ProbeOf(file, "format=duration").c_str());
}

// Counts the lines of the first audio stream's pts listing, one per packet, so a file with no
// audio packets gives 0.
int AudioPackets(const std::string& file) {
  const std::string lines = ProbeOf(file, "packet=pts", "-select_streams a:0");
  int n = 0;
  for (char c : lines) n += c == '\n';
  return n;
}

// Each test gets a fresh 160x90 virtual window and a render on it; NewRender registers the render
// in ports_, so TearDown destroys it unless a test clears ports_.
class GpuRecord : public RenderFixture {
 protected:
  void SetUp() override {
    RenderFixture::SetUp();
    window_ = virt::CreateVirtualWindow(160, 90);
    render_ = NewRender(window_);
  }
  // count frames of a picture that changes with each frame.
  void Frames(int count, int w = 64, int h = 48, int32_t format = OVIX_FORMAT_NV12) {
    // next_ seeds each picture so that no two delivered frames are equal; a failed ASSERT_EQ
    // returns from this helper only, not from the calling test.
    for (int i = 0; i < count; ++i) {
      Picture p = MakePicture(format, w, h, static_cast<uint32_t>(next_++));
      ASSERT_EQ(Deliver(render_, p.frame), OVIX_OK);
    }
  }
  // Each block is 10 ms of interleaved 16-bit audio: at 48000 Hz stereo that is 480 * 2 = 960
  // samples or 1920 bytes, so 100 blocks make one second; the sine's phase carries on across
  // blocks through b * pcm.size() + i.
  void PushAudio(int rate, int channels, int blocks) {
    auto port = LivePortAs<OvixVideoRender>(render_);
    std::vector<int16_t> pcm(static_cast<size_t>(rate / 100) * channels);
    for (int b = 0; b < blocks; ++b) {
      for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin((b * pcm.size() + i) * 0.05));
      OvixAudioFrame f{};
      f.data = reinterpret_cast<uint8_t*>(pcm.data());
      f.size = static_cast<int32_t>(pcm.size() * 2);
      f.sampleRate = rate;
      f.channels = channels;
      f.bitsPerSample = 16;
      // The same buffer is refilled and passed again for every block.
      port->OnAudioFrame(&f);
    }
  }

  TempDir dir_{"ovix_gpurec"};
  void* window_ = nullptr;
  OvixPortHandle render_ = nullptr;
  int next_ = 0;
};

TEST_F(GpuRecord, DefaultsSecondStartAndStopWithoutStart) {
  // Stop with no recording armed still returns OVIX_OK and logs its stop line once.
  EXPECT_EQ(OVIX_StopVideoRenderGpuRecord(render_), OVIX_OK);
  EXPECT_EQ(CountLogLines("GPU FinalFrame recorder stopped"), 1);
  ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render_, 0), OVIX_OK);
  const std::string file = dir_.File("a.mp4");
  // fps 0 comes out as 30 and audio defaults to 48000 Hz stereo, as the armed log line shows;
  // starting from pipeline mode 0 moves the render to mode 1.
  OvixGpuRecordConfig cfg = RecordConfig(file, 0, 1);
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  EXPECT_EQ(OVIX_IsVideoRenderGpuRecording(render_), 1);
  EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(render_), 1);
  EXPECT_EQ(CountLogLines("GPU FinalFrame recorder armed file=" + file + " fps=30 bitrate=0 audio=1 sr=48000 ch=2"), 1);
  cfg = RecordConfig(dir_.File("b.mp4"), 60);
  // A second start while armed returns OVIX_OK but does not arm again: the armed line stays at one
  // and b.mp4 is never made.
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  EXPECT_EQ(CountLogLines("GPU FinalFrame recorder armed"), 1);
  EXPECT_FALSE(Exists(file)) << "no file before the first final frame";
  // The writer opens on the first final frame and takes its size from it, 64x48 rather than the
  // window's 160x90; its AAC stream is made even though no audio is pushed.
  Frames(3);
  EXPECT_EQ(CountLogLines("GPU recorder AAC audio stream ready sr=48000 ch=2 bitrate=128000"), 1);
  EXPECT_EQ(CountLogLines(
                "GPU recorder initialized FinalTexture->NV12->MF H264 size=64x48 fps=30 bitrate=8000000 audio=1 "
                "dxgi_zero_copy=1"),
            1);
  // This platform's writer takes no GPU pictures: the copy through memory
  // is the path, chosen once.
  EXPECT_EQ(CountLogLines("switch to NV12 staging fallback"), 1);
  EXPECT_EQ(OVIX_StopVideoRenderGpuRecord(render_), OVIX_OK);
  EXPECT_EQ(OVIX_IsVideoRenderGpuRecording(render_), 0);
  EXPECT_FALSE(Exists(dir_.File("b.mp4")));
  const ProbeResult probe = Probe(file);
  // Empty error text means ffprobe read the whole file, so Stop finalised it.
  EXPECT_EQ(probe.probeErrors, "");
  EXPECT_EQ(probe.videoFrames, 3);
}

TEST_F(GpuRecord, ArgumentsAndHandles) {
  OvixPortHandle crop = OVIX_CreateVideoCrop();
  ports_.push_back(crop);
  OvixGpuRecordConfig cfg = RecordConfig(dir_.File("x.mp4"));
  // Both a null handle and a port of another kind, the crop, are rejected, and the recording query
  // answers 0 rather than an error code.
  for (OvixPortHandle bad : {static_cast<OvixPortHandle>(nullptr), crop}) {
    EXPECT_EQ(OVIX_StartVideoRenderGpuRecord(bad, &cfg), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_StopVideoRenderGpuRecord(bad), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_IsVideoRenderGpuRecording(bad), 0);
  }
  EXPECT_EQ(OVIX_StartVideoRenderGpuRecord(render_, nullptr), OVIX_ERR_INVALID_ARG);
  OvixGpuRecordConfig empty{};
  // A zeroed config and a path that fills every element with no terminator are both refused, and
  // neither leaves the render recording.
  EXPECT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &empty), OVIX_ERR_INVALID_ARG);
  OvixGpuRecordConfig unterminated{};
  for (OvixWChar& c : unterminated.path) c = 'a';
  EXPECT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &unterminated), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_IsVideoRenderGpuRecording(render_), 0);
}

// Time stamps count frames: 60 frames at fps 30 play two seconds, however
// fast they came.
TEST_F(GpuRecord, SixtyFramesAtThirtyPlayTwoSecondsAndDecode) {
  const std::string file = dir_.File("two.mp4");
  OvixGpuRecordConfig cfg = RecordConfig(file, 30);
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  Frames(60);
  ASSERT_EQ(OVIX_StopVideoRenderGpuRecord(render_), OVIX_OK);
  const ProbeResult probe = Probe(file);
  EXPECT_EQ(probe.probeErrors, "");
  EXPECT_EQ(probe.decodeErrors, "");
  EXPECT_EQ(probe.videoFrames, 60);
  EXPECT_NEAR(Duration(file), 2.0, 0.05);
  // The stream is H264 at the frame's 64x48, not the window's size.
  EXPECT_EQ(ProbeOf(file, "stream=codec_name,width,height", "-select_streams v:0"), "h264,64,48\n");
}

// The recorded picture is the final frame: the LUT-graded frame at frame
// size, whatever the window's size.
TEST_F(GpuRecord, RecordsTheFinalFrameWithItsLut) {
  // A 2x2x2 table in red-fastest order whose entries are 1 - r, g, b: red is inverted while green
  // and blue pass through.
  const std::string cube = dir_.Write("g.cube", [] {
    std::string t = "LUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
      for (int g = 0; g < 2; ++g)
        for (int r = 0; r < 2; ++r) t += std::to_string(1 - r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
    return t;
  }());
  std::u16string path16(cube.begin(), cube.end());
  // Widening each byte of the ASCII temp path into a u16string gives a string of 16-bit units,
  // passed as OvixWChar.
  ASSERT_EQ(OVIX_LoadVideoRenderCubeFile(render_, reinterpret_cast<const OvixWChar*>(path16.c_str())), OVIX_OK);
  OvixColorConfig color{1, 1, 0, 0, 0, 1.0f};
  ASSERT_EQ(OVIX_SetVideoRenderLutConfig(render_, &color), OVIX_OK);
  const std::string file = dir_.File("lut.mp4");
  OvixGpuRecordConfig cfg = RecordConfig(file);
  // A high bitrate keeps the coding loss small enough for the mean checks below.
  cfg.bitrate = 20000000;
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  // Smooth, so that the encoder's 4:2:0 chroma and quantiser keep it.
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 64, 48, 3);
  // Gradients in byte order B, G, R, A: blue runs 40..166 across, green 30..171 down, and red,
  // byte 2, falls from 200 to 90; byte 2 is the channel compared as red below.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* px = &p.bytes[(static_cast<size_t>(y) * 64 + x) * 4];
      px[0] = static_cast<uint8_t>(40 + 2 * x);
      px[1] = static_cast<uint8_t>(30 + 3 * y);
      px[2] = static_cast<uint8_t>(200 - x - y);
      px[3] = 255;
    }
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Deliver(render_, p.frame), OVIX_OK);
  ASSERT_EQ(OVIX_StopVideoRenderGpuRecord(render_), OVIX_OK);

  // The red channel inverted by the table: compare the mean of the first
  // decoded picture with the model's.
  const std::string raw = RunShell("ffmpeg -nostdin -v error -i '" + file + "' -frames:v 1 -f rawvideo -pix_fmt bgra - 2>/dev/null");
  ASSERT_EQ(raw.size(), 64u * 48 * 4);
  CubeParseResult parsed;
  std::string text;
  {
    // A single fread of up to 4096 bytes takes in the nine-line table written above.
    FILE* f = std::fopen(cube.c_str(), "rb");
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    text.assign(buf, n);
  }
  // The same text, parsed with the renderer's domain rule, builds the table that the
  // nearest-sampling reference applies.
  ASSERT_TRUE(ParseCube(text.c_str(), CubeDomainRule::kRenderer, parsed));
  const auto table = BuildRenderLut(parsed);
  DrawReferenceParams ref;
  ref.nearest = true;
  ref.lut = table.get();
  const std::vector<uint8_t> model = ReferenceDraw(p.frame, 64, 48, ref);
  double err[3] = {0, 0, 0};
  // Sums per-channel absolute differences over all 3072 pixels; a mean under 4 per channel allows
  // for encoder loss.
  for (size_t i = 0; i < model.size(); i += 4)
    for (int c = 0; c < 3; ++c) err[c] += std::abs(static_cast<uint8_t>(raw[i + c]) - static_cast<int>(model[i + c]));
  for (int c = 0; c < 3; ++c) EXPECT_LT(err[c] / (64 * 48), 4.0) << "channel " << c;
  // And not the picture without the table.
  ref.lut = nullptr;
  const std::vector<uint8_t> plain = ReferenceDraw(p.frame, 64, 48, ref);
  double red = 0;
  for (size_t i = 0; i < plain.size(); i += 4) red += std::abs(static_cast<uint8_t>(raw[i + 2]) - static_cast<int>(plain[i + 2]));
  // Without the table the red means differ by more than 40, so the check above fails if the table
  // is ignored.
  EXPECT_GT(red / (64 * 48), 40.0);
}

TEST_F(GpuRecord, AudioIsWrittenAndAMismatchIsLoggedOnce) {
  const std::string file = dir_.File("av.mp4");
  OvixGpuRecordConfig cfg = RecordConfig(file, 30, 1);
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  // No writer exists until the first frame arrives, so these blocks are dropped, and the 100
  // blocks after it give the one second of audio checked below.
  PushAudio(48000, 2, 10);  // before the writer exists: dropped
  Frames(1);
  PushAudio(48000, 2, 100);  // one second
  Frames(29);
  ASSERT_EQ(OVIX_StopVideoRenderGpuRecord(render_), OVIX_OK);
  const ProbeResult probe = Probe(file);
  EXPECT_EQ(probe.probeErrors, "");
  EXPECT_EQ(probe.decodeErrors, "");
  EXPECT_NEAR(probe.audioDuration, 1.0, 0.05);

  const std::string other = dir_.File("mismatch.mp4");
  cfg = RecordConfig(other, 30, 1);
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  Frames(2);
  // 44100 Hz blocks on a 48000 Hz stream are refused: 20 of them log a single line and write no
  // audio packets, while all 4 video frames are still written.
  PushAudio(44100, 2, 20);
  Frames(2);
  ASSERT_EQ(OVIX_StopVideoRenderGpuRecord(render_), OVIX_OK);
  EXPECT_EQ(CountLogLines("GPU recorder audio frame mismatch, expect 48000 Hz 2 ch 16-bit, got 44100 Hz 2 ch 16-bit"),
            1);
  EXPECT_EQ(AudioPackets(other), 0);
  EXPECT_EQ(Probe(other).videoFrames, 4);
}

// A lost device finalises the open file; the recording goes on in a second
// file, and both play.
TEST_F(GpuRecord, DeviceLossKeepsTheFileAndContinuesInTheNext) {
  const std::string file = dir_.File("loss.mp4");
  // The next file's name puts "-2" before the extension, as the continues log line checks.
  const std::string second = dir_.File("loss-2.mp4");
  OvixGpuRecordConfig cfg = RecordConfig(file);
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  Frames(10);
  // Makes the virtual window's Present fail with a removed-device error.
  virt::FailCall("Present", DXGI_ERROR_DEVICE_REMOVED);
  Picture lost = MakePicture(OVIX_FORMAT_NV12, 64, 48, 99);
  // The delivery reports failure, yet the recording stays armed.
  EXPECT_EQ(Deliver(render_, lost.frame), OVIX_ERR_FAILED);  // drawn and written, then the device is lost
  EXPECT_EQ(OVIX_IsVideoRenderGpuRecording(render_), 1);
  Frames(9);
  ASSERT_EQ(OVIX_StopVideoRenderGpuRecord(render_), OVIX_OK);
  EXPECT_EQ(CountLogLines("GPU recorder continues in file=" + second), 1);
  const ProbeResult a = Probe(file), b = Probe(second);
  EXPECT_EQ(a.probeErrors + a.decodeErrors, "");
  EXPECT_EQ(b.probeErrors + b.decodeErrors, "");
  // The first file holds the 10 frames plus the one drawn before the loss, 11; the second holds
  // the 9 that came after.
  EXPECT_EQ(a.videoFrames, 11);
  EXPECT_EQ(b.videoFrames, 9);
  // 9 frames at 30 fps play 0.3 s.
  EXPECT_NEAR(Duration(second), 0.3, 0.05);  // a file of its own starts at 0
}

TEST_F(GpuRecord, NewFrameSizeContinuesInANewFileAndOddSidesRecordEven) {
  const std::string file = dir_.File("size.mp4");
  OvixGpuRecordConfig cfg = RecordConfig(file);
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  Frames(4, 64, 48);
  // The change from 64x48 to 33x17 opens size-2.mp4, and odd sides round down to even: 33x17
  // records as 32x16 while the first file keeps 64x48.
  Frames(4, 33, 17, OVIX_FORMAT_YUY2);
  ASSERT_EQ(OVIX_StopVideoRenderGpuRecord(render_), OVIX_OK);
  EXPECT_EQ(ProbeOf(file, "stream=width,height", "-select_streams v:0"), "64,48\n");
  const std::string second = dir_.File("size-2.mp4");
  EXPECT_EQ(ProbeOf(second, "stream=width,height", "-select_streams v:0"), "32,16\n");
  EXPECT_EQ(Probe(second).videoFrames, 4);
}

TEST_F(GpuRecord, PipelineModeZeroAndDestroyFinaliseTheFile) {
  const std::string file = dir_.File("mode0.mp4");
  OvixGpuRecordConfig cfg = RecordConfig(file);
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  Frames(5);
  // Pipeline mode 0 ends the recording and finalises the file without a Stop, so the 3 later
  // frames are not written.
  ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render_, 0), OVIX_OK);
  EXPECT_EQ(OVIX_IsVideoRenderGpuRecording(render_), 0);
  Frames(3);
  EXPECT_EQ(Probe(file).videoFrames, 5);

  const std::string other = dir_.File("destroy.mp4");
  cfg = RecordConfig(other);
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  Frames(6);
  // Destroying the port finalises the file too; ports_ is cleared so TearDown does not destroy the
  // handle a second time.
  ASSERT_EQ(OVIX_DestroyPort(render_), OVIX_OK);
  ports_.clear();
  EXPECT_EQ(Probe(other).videoFrames, 6);
}

TEST_F(GpuRecord, StopFromAnotherThreadWhileFramesFlow) {
  const std::string file = dir_.File("flow.mp4");
  OvixGpuRecordConfig cfg = RecordConfig(file, 30, 1);
  // Audio is on, so Stop meets both the video and the audio path in flight.
  ASSERT_EQ(OVIX_StartVideoRenderGpuRecord(render_, &cfg), OVIX_OK);
  std::atomic<bool> stop{false};
  std::thread video([&] {
    Picture p = MakePicture(OVIX_FORMAT_YUY2, 64, 48, 1);
    while (!stop.load()) Deliver(render_, p.frame);
  });
  std::thread audio([&] {
    while (!stop.load()) PushAudio(48000, 2, 1);
  });
  while (virt::PresentedOf(window_).presents < 30) std::this_thread::yield();
  // Stop runs after 30 presents, while both workers are still calling in; only then are they told
  // to end, and the file must still decode cleanly.
  ASSERT_EQ(OVIX_StopVideoRenderGpuRecord(render_), OVIX_OK);
  stop.store(true);
  video.join();
  audio.join();
  const ProbeResult probe = Probe(file);
  EXPECT_EQ(probe.probeErrors + probe.decodeErrors, "");
  EXPECT_GT(probe.videoFrames, 0);
}

}  // namespace
}  // namespace ovix::test
