// The platform's source reader on its built-in backend, against files made by
// ffmpeg: every picture's visible NV12 bytes and every PCM sample equal
// ffmpeg's own decode of the same file, sizes, durations and frame rates equal
// ffprobe's, seeking hands out nothing from before the target, each stream
// ends once, bad input fails cleanly; and every call fails at its fault point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/fault_points.h"
#include "platform/media/source_reader.h"
#include "support/ffmpeg_decode.h"
#include "support/noise.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace ovix::platform {
namespace {

using test::FfmpegPcm;
using test::FfmpegPictures;

using test::RunShell;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A file that ffmpeg makes once for the whole suite.
class Files {
 public:
  // A function-local static, so the ffmpeg runs happen once, on the first Get from any test, and
  // every later test reuses the same directory and paths.
  static Files& Get() {
    static Files files;
    return files;
  }
  // Empty when ffmpeg could not make it.
  const std::string& Path(const std::string& name) { return paths_[name]; }
  // Checked by the parameterised test so that vp9.webm is skipped, not failed, when this ffmpeg
  // build lacks the encoder.
  bool HasVp9() const { return hasVp9_; }

 private:
  // Builds every fixture file in one pass, in an order the later steps rely on: faststart.mp4 must
  // exist before it is cut into truncated.mp4, h264aac.mp4 before it becomes the head of
  // garbage.mp4, and audio.wav before its rate-patched copies are made.
  Files() : dir_("source_reader") {
    const std::string video = "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2 ";
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 ";
    Make("h264aac.mp4", video + tone + "-ac 2 -c:v libx264 -pix_fmt yuv420p -g 15 -c:a aac");
    Make("faststart.mp4", video + tone + "-ac 2 -c:v libx264 -pix_fmt yuv420p -g 15 -c:a aac -movflags +faststart");
    Make("mjpeg.avi", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v mjpeg -q:v 3");
    Make("video.mkv", "-f lavfi -i testsrc2=size=200x120:rate=24:duration=1 -c:v libx264 -pix_fmt yuv420p");
    Make("audio.wav", "-f lavfi -i sine=frequency=300:sample_rate=44100:duration=1 -c:a pcm_s16le");
    Make("audio.m4a", "-f lavfi -i sine=frequency=500:sample_rate=44100:duration=1 -ac 2 -c:a aac");
    Make("hd.mp4", "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=0.4 -c:v libx264 -preset ultrafast "
                   "-pix_fmt yuv420p");
    // Looks for the libvpx-vp9 name in ffmpeg's encoder list; without it, vp9.webm is never made
    // and its Path stays empty.
    hasVp9_ = RunShell("ffmpeg -hide_banner -encoders 2>/dev/null").find("libvpx-vp9") != std::string::npos;
    if (hasVp9_)
      Make("vp9.webm", "-f lavfi -i testsrc2=size=170x96:rate=30:duration=1 -c:v libvpx-vp9 -deadline realtime "
                       "-pix_fmt yuv420p");
    // Cut in the middle of the media data, the index in front.
    const std::string& full = Path("faststart.mp4");
    // The fixtures from here on are made with shell tools or written directly, not by Make, so
    // their paths are recorded unconditionally.
    paths_["truncated.mp4"] = dir_.File("truncated.mp4");
    // Keeps the first 60 percent of faststart.mp4's bytes; a 100000-byte file becomes 60000 bytes.
    // Faststart puts the index in front, so the cut file still opens but its media data stops
    // partway.
    RunShell("head -c $(( $(stat -c %s " + full + ") * 6 / 10 )) " + full + " > " + paths_["truncated.mp4"]);
    paths_["garbage.mp4"] = dir_.File("garbage.mp4");
    const std::string tail = dir_.Write("tail.bin", test::NoiseBytes(100000, 7));
    // A valid file followed by a noise tail, so the reader must decode the real part and not fail
    // on what comes after it.
    RunShell("cat " + Path("h264aac.mp4") + " " + tail + " > " + paths_["garbage.mp4"]);
    paths_["noise.mp4"] = dir_.Write("noise.mp4", test::NoiseBytes(50000));
    // audio.wav with the rate in its header (and the byte rate after it)
    // changed.
    for (const auto& [name, rate] : {std::pair{"rate_544MHz.wav", 544'502'080u}, std::pair{"rate_1Hz.wav", 1u}}) {
      std::ifstream in(Path("audio.wav"), std::ios::binary);
      std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The size guard leaves the copy unpatched when audio.wav is missing or too short, so no
      // write goes past the end of the string.
      for (int i = 0; i < 4 && wav.size() > 32; ++i) {
        // Writes the rate as four little-endian bytes at offset 24 and twice the rate at offset
        // 28; the doubling matches one 16-bit channel per frame.
        wav[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xFF);
        wav[28 + i] = static_cast<char>(((rate * 2) >> (8 * i)) & 0xFF);
      }
      paths_[name] = dir_.Write(name, wav);
    }
    paths_["subtitles.srt"] = dir_.Write("subtitles.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n");
    // The temp directory itself, which BadInputFailsCleanly expects to be refused with EISDIR.
    paths_["folder"] = dir_.Path();
    // Never created, so opening it must give ENOENT.
    paths_["missing.mp4"] = dir_.Path() + "/missing.mp4";
  }
  // Records the path only when ffmpeg left a file that can be opened; otherwise Path later returns
  // an empty string, which the tests assert against. The check does not look at the file's size or
  // contents.
  void Make(const std::string& name, const std::string& args) {
    const std::string path = dir_.File(name);
    RunShell("ffmpeg -v error -y " + args + " " + path + " 2>&1");
    std::ifstream f(path);
    if (f.good()) paths_[name] = path;
  }

  // Every fixture file lives here for the rest of the test run.
  test::TempDir dir_;
  // Name to full path. Path reads through operator[], so asking for an unmade name adds an empty
  // entry and returns it.
  std::map<std::string, std::string> paths_;
  bool hasVp9_ = false;
};

// The reader opened as a player opens it: first video stream to NV12, first
// audio stream to 16-bit PCM at its own rate and channel count.
struct Opened {
  // Stays E_FAIL only if Open never assigns it; Open always does, so a caller sees either the
  // factory's failure or Open's verdict.
  HRESULT hr = E_FAIL;
  std::unique_ptr<SourceReader> reader;
  // Stream indices, or -1 when no stream of that kind was both found and accepted with the
  // requested output type.
  int video = -1, audio = -1;
  ReaderMediaType videoType, audioType;
};

// Deselects everything first, so that only the streams chosen below produce samples and ReadAll
// never meets an unexpected stream.
Opened Open(const std::string& path) {
  Opened o;
  o.hr = CreateSourceReaderFromUrl(U16(path), nullptr, o.reader);
  if (Failed(o.hr)) return o;
  o.reader->SetStreamSelection(kReaderAllStreams, false);
  int firstVideo = -1, firstAudio = -1;
  // Probes up to 128 stream indices, stops at the first index the reader calls invalid, and skips
  // indices whose native type cannot be read.
  for (uint32_t i = 0; i < 128; ++i) {
    ReaderMediaType t;
    const HRESULT hr = o.reader->GetNativeMediaType(i, 0, t);
    if (hr == MF_E_INVALIDSTREAMNUMBER) break;
    if (Failed(hr)) continue;
    if (t.type.major == MajorType::Video && firstVideo < 0) firstVideo = static_cast<int>(i);
    if (t.type.major == MajorType::Audio && firstAudio < 0) firstAudio = static_cast<int>(i);
  }
  if (firstVideo >= 0) {
    const auto s = static_cast<uint32_t>(firstVideo);
    o.reader->SetStreamSelection(s, true);
    // Zero width, height and rate ask for NV12 while leaving size and rate to the reader; the real
    // values are then read back into videoType. If either call fails, the stream is deselected
    // again, so no read waits for it to end.
    if (Succeeded(o.reader->SetCurrentMediaType(s, VideoStreamType(subtype::kNV12, 0, 0, 0))) &&
        Succeeded(o.reader->GetCurrentMediaType(s, o.videoType)))
      o.video = firstVideo;
    else
      o.reader->SetStreamSelection(s, false);
  }
  if (firstAudio >= 0) {
    const auto s = static_cast<uint32_t>(firstAudio);
    o.reader->SetStreamSelection(s, true);
    ReaderMediaType native;
    // The native type supplies the output rate and channel count. A zero there, or a failed call
    // that leaves it unset, falls back to 48000 Hz and 2 channels.
    o.reader->GetCurrentMediaType(s, native);
    const int rate = native.type.samplesPerSecond ? static_cast<int>(native.type.samplesPerSecond) : 48000;
    const int channels = native.type.numChannels ? static_cast<int>(native.type.numChannels) : 2;
    if (Succeeded(o.reader->SetCurrentMediaType(s, PcmStreamType(rate, channels))) &&
        Succeeded(o.reader->GetCurrentMediaType(s, o.audioType)))
      o.audio = firstAudio;
    else
      o.reader->SetStreamSelection(s, false);
  }
  // Succeeds when at least one stream took its output type; a file with neither, such as the
  // subtitle file, yields MF_E_INVALIDMEDIATYPE even though the reader itself opened.
  o.hr = (o.video >= 0 || o.audio >= 0) ? S_OK : MF_E_INVALIDMEDIATYPE;
  return o;
}

// The display rectangle inside a decoded picture, in pixels.
struct Visible {
  int x = 0, y = 0, width = 0, height = 0;
};

// Defaults to the whole coded frame; a minimum display aperture, when present, replaces it. For
// hd.mp4 the frame is 1920x1088 and the aperture is expected to give 1920x1080.
Visible VisibleOf(const ReaderMediaType& t) {
  Visible v{0, 0, static_cast<int>(t.type.frameWidth), static_cast<int>(t.type.frameHeight)};
  if (t.minimumDisplayAperture) {
    v.x = t.minimumDisplayAperture->offsetX;
    v.y = t.minimumDisplayAperture->offsetY;
    v.width = t.minimumDisplayAperture->width;
    v.height = t.minimumDisplayAperture->height;
  }
  return v;
}

// The visible part of a decoded buffer, as packed NV12.
std::string PackedNv12(const ReaderMediaType& t, const MediaBuffer& buffer) {
  // Copies only visible bytes, so pitch padding and the rows below the visible height never take
  // part in comparisons with ffmpeg.
  const Visible v = VisibleOf(t);
  const size_t pitch = static_cast<size_t>(*t.defaultStride);
  // The interleaved UV plane begins after pitch times the coded height, not the visible height: at
  // 1920 by 1088 that is 2,088,960 bytes in.
  const size_t chroma = pitch * t.type.frameHeight;
  const auto* data = reinterpret_cast<const char*>(buffer.Data());
  std::string out;
  for (int row = 0; row < v.height; ++row) out.append(data + pitch * static_cast<size_t>(v.y + row) + v.x, v.width);
  // Half as many chroma rows as luma rows, each v.width bytes long because U and V alternate; 1080
  // visible rows give 540 chroma rows.
  for (int row = 0; row < v.height / 2; ++row)
    out.append(data + chroma + pitch * static_cast<size_t>(v.y / 2 + row) + v.x, v.width);
  return out;
}

struct Decoded {
  HRESULT hr = S_OK;
  std::vector<std::string> pictures;
  std::vector<int64_t> pictureTimes;
  std::string pcm;
  std::vector<int64_t> audioTimes;
  // The map's size counts distinct streams that ended, while each value shows whether a stream
  // reported its end more than once.
  std::map<uint32_t, int> ends;  // end-of-stream reports per stream
};

// Reads until every chosen stream has ended (and once more, which must
// report the end again).
Decoded ReadAll(Opened& o) {
  Decoded d;
  // Adds the two bools, giving 0, 1 or 2 selected streams.
  const size_t streams = (o.video >= 0) + (o.audio >= 0);
  // The guard bounds the loop if a stream never ends. The loop stops as soon as each selected
  // stream has reported an end.
  for (int guard = 0; guard < 100'000 && d.ends.size() < streams; ++guard) {
    ReaderSample s;
    d.hr = o.reader->ReadSample(kReaderAnyStream, s);
    // Returns what was collected so far along with the failing code.
    if (Failed(d.hr)) return d;
    if (s.flags & kReaderFlagEndOfStream) {
      ++d.ends[s.actualStreamIndex];
      continue;
    }
    // A successful read may carry neither a sample nor the end flag; such reads are skipped.
    if (!s.sample) continue;
    EXPECT_EQ(s.sample->BufferCount(), 1u);
    const MediaBuffer& buffer = *s.sample->Buffer(0);
    if (static_cast<int>(s.actualStreamIndex) == o.video) {
      // A full decoded picture is pitch times coded height times 3/2 bytes; 320 by 240 gives
      // 115,200.
      const size_t expected = static_cast<size_t>(*o.videoType.defaultStride) * o.videoType.type.frameHeight * 3 / 2;
      EXPECT_EQ(buffer.CurrentLength(), expected);
      // A short buffer is recorded as a failure but not copied, so PackedNv12 never reads past its
      // end.
      if (buffer.CurrentLength() < expected) continue;
      d.pictures.push_back(PackedNv12(o.videoType, buffer));
      d.pictureTimes.push_back(s.timestamp);
    } else if (static_cast<int>(s.actualStreamIndex) == o.audio) {
      d.pcm.append(reinterpret_cast<const char*>(buffer.Data()), buffer.CurrentLength());
      d.audioTimes.push_back(s.timestamp);
    } else {
      ADD_FAILURE() << "sample of an unselected stream " << s.actualStreamIndex;
    }
  }
  // One extra read after every stream has ended; it must report the end again, not fail or produce
  // more samples.
  ReaderSample again;
  d.hr = o.reader->ReadSample(kReaderAnyStream, again);
  EXPECT_TRUE(again.flags & kReaderFlagEndOfStream);
  return d;
}


// Removes trailing newlines and commas from ffprobe's CSV output, so "320,240\n" compares as
// "320,240". The path is not quoted here.
std::string Probe(const std::string& path, const std::string& what) {
  std::string out = RunShell("ffprobe -v error " + what + " -of csv=p=0 " + path + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

struct FileCase {
  const char* name;
  bool video;
  bool audio;
  // Heights are coded in whole macroblocks: 120 visible rows become 128 and 1080 become 1088.
  int codedHeight;  // 0: the visible height
};

// Gives gtest a readable name for the case in failure messages.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class SourceReaderFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(SourceReaderFile, DecodesWhatFfmpegDecodes) {
  const FileCase c = GetParam();
  // Skipped rather than failed, because vp9.webm is only made when the encoder exists.
  if (std::string(c.name) == "vp9.webm" && !Files::Get().HasVp9()) GTEST_SKIP() << "ffmpeg lacks libvpx-vp9";
  const std::string path = Files::Get().Path(c.name);
  ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.name;
  Opened o = Open(path);
  ASSERT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.video >= 0, c.video);
  EXPECT_EQ(o.audio >= 0, c.audio);

  std::optional<int64_t> duration;
  ASSERT_EQ(o.reader->GetPresentationDuration(duration), S_OK);
  ASSERT_TRUE(duration.has_value());
  const double seconds = std::stod(Probe(path, "-show_entries format=duration"));
  // Durations are in 100 ns units; ffprobe's 2.000000 seconds must equal exactly 20,000,000.
  EXPECT_EQ(*duration, std::llround(seconds * 1e7));

  int width = 0, height = 0;
  if (c.video) {
    const std::string size = Probe(path, "-select_streams v:0 -show_entries stream=width,height");
    ASSERT_EQ(std::sscanf(size.c_str(), "%d,%d", &width, &height), 2) << size;
    const Visible v = VisibleOf(o.videoType);
    EXPECT_EQ(v.x, 0);
    EXPECT_EQ(v.y, 0);
    EXPECT_EQ(v.width, width);
    EXPECT_EQ(v.height, height);
    // The reader's frame height is the coded height, while the visible height comes from the
    // aperture checked above.
    EXPECT_EQ(static_cast<int>(o.videoType.type.frameHeight), c.codedHeight ? c.codedHeight : height);
    ASSERT_TRUE(o.videoType.defaultStride.has_value());
    EXPECT_GE(*o.videoType.defaultStride, static_cast<int>(o.videoType.type.frameWidth));
    EXPECT_EQ(o.videoType.type.subtype, subtype::kNV12);
    std::string rate = Probe(path, "-select_streams v:0 -show_entries stream=avg_frame_rate");
    // Falls back to r_frame_rate when ffprobe reports no average rate. The reader's rate is
    // compared as text, so "30/1" must match exactly, not as an equal ratio.
    if (rate == "0/0") rate = Probe(path, "-select_streams v:0 -show_entries stream=r_frame_rate");
    EXPECT_EQ(std::to_string(o.videoType.type.frameRateNumerator) + "/" +
                  std::to_string(o.videoType.type.frameRateDenominator),
              rate);
  }
  int rate = 0, channels = 0;
  if (c.audio) {
    rate = static_cast<int>(o.audioType.type.samplesPerSecond);
    channels = static_cast<int>(o.audioType.type.numChannels);
    EXPECT_EQ(o.audioType.type.bitsPerSample, 16u);
    // For example "48000,2", in the same format as ffprobe's CSV.
    EXPECT_EQ(std::to_string(rate) + "," + std::to_string(channels),
              Probe(path, "-select_streams a:0 -show_entries stream=sample_rate,channels"));
  }

  const Decoded d = ReadAll(o);
  ASSERT_EQ(d.hr, S_OK);
  if (c.video) {
    // Each stream reported its end exactly once inside the loop; the extra read after the loop is
    // not counted here.
    EXPECT_EQ(d.ends.at(static_cast<uint32_t>(o.video)), 1);
    const std::vector<std::string> expected = FfmpegPictures(path, width, height);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(d.pictures.size(), expected.size());
    // Byte-exact comparison of every visible picture with ffmpeg's own decode, in order.
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(d.pictures[i] == expected[i]) << "picture " << i;
    for (size_t i = 1; i < d.pictureTimes.size(); ++i) EXPECT_GT(d.pictureTimes[i], d.pictureTimes[i - 1]);
    EXPECT_EQ(d.pictureTimes.front(), 0);
  }
  if (c.audio) {
    EXPECT_EQ(d.ends.at(static_cast<uint32_t>(o.audio)), 1);
    const std::string expected = FfmpegPcm(path, rate, channels);
    ASSERT_FALSE(expected.empty());
    // The sizes are checked first, so a length mismatch is reported before the full byte
    // comparison.
    EXPECT_EQ(d.pcm.size(), expected.size());
    EXPECT_TRUE(d.pcm == expected);
  }
}

// garbage.mp4 is compared with ffmpeg's decode of that same file, noise tail included.
INSTANTIATE_TEST_SUITE_P(Files, SourceReaderFile,
                         ::testing::Values(FileCase{"h264aac.mp4", true, true, 240},
                                           FileCase{"mjpeg.avi", true, false, 0},
                                           FileCase{"video.mkv", true, false, 128},
                                           FileCase{"vp9.webm", true, false, 0},
                                           FileCase{"audio.wav", false, true, 0},
                                           FileCase{"audio.m4a", false, true, 0},
                                           FileCase{"garbage.mp4", true, true, 240},
                                           FileCase{"hd.mp4", true, false, 1088}),
                         [](const auto& info) {
                           // Test names may not contain dots, so "h264aac.mp4" becomes
                           // "h264aac_mp4".
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

// hd.mp4 has only video, so the first sample from any stream is a picture.
TEST(SourceReader, PaddedPictureHasThePitchTimesCodedHeightLayout) {
  Opened o = Open(Files::Get().Path("hd.mp4"));
  ASSERT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.videoType.type.frameWidth, 1920u);
  EXPECT_EQ(o.videoType.type.frameHeight, 1088u);
  EXPECT_EQ(*o.videoType.defaultStride, 1920);
  ReaderSample s;
  ASSERT_EQ(o.reader->ReadSample(kReaderAnyStream, s), S_OK);
  ASSERT_TRUE(s.sample);
  // Pitch 1920 times 1088 coded rows times 3/2 gives 3,133,440 bytes, padding rows included.
  EXPECT_EQ(s.sample->Buffer(0)->CurrentLength(), 1920u * 1088 * 3 / 2);
}

TEST(SourceReader, SeekHandsOutNothingBeforeTheTarget) {
  const std::string path = Files::Get().Path("h264aac.mp4");
  Opened o = Open(path);
  ASSERT_EQ(o.hr, S_OK);
  const std::vector<std::string> expected = FfmpegPictures(path, 320, 240);
  ASSERT_EQ(expected.size(), 60u);
  // Targets in 100 ns units (1.2 s, 0.35 s, 0, 1.1 s); they move back and forth, and each seek
  // starts after reads that left decoded pictures behind.
  for (int64_t target : {12'000'000LL, 3'500'000LL, 0LL, 11'000'000LL}) {
    // Read a little first, so the decoder holds pictures from before.
    for (int i = 0; i < 5; ++i) {
      ReaderSample s;
      ASSERT_EQ(o.reader->ReadSample(kReaderAnyStream, s), S_OK);
    }
    ASSERT_EQ(o.reader->SetCurrentPosition(target), S_OK);
    // Flushing after the seek discards samples already queued from the old position.
    ASSERT_EQ(o.reader->Flush(kReaderAllStreams), S_OK);
    bool firstPicture = true, firstAudio = true;
    // 40 reads after each seek must all succeed and none may report an end, since every target
    // lies inside the 2-second file.
    for (int i = 0; i < 40; ++i) {
      ReaderSample s;
      ASSERT_EQ(o.reader->ReadSample(kReaderAnyStream, s), S_OK);
      ASSERT_FALSE(s.flags & kReaderFlagEndOfStream);
      if (static_cast<int>(s.actualStreamIndex) == o.video) {
        EXPECT_GE(s.timestamp, target);
        if (firstPicture) {
          // The picture due at the target, the very one ffmpeg decodes there.
          const auto index = static_cast<size_t>((target * 30 + 9'999'999) / 10'000'000);
          ASSERT_LT(index, expected.size());
          EXPECT_TRUE(PackedNv12(o.videoType, *s.sample->Buffer(0)) == expected[index]) << "target " << target;
          firstPicture = false;
        }
      } else if (firstAudio) {
        // Converts bytes to 100 ns at 48000 Hz, with 4 bytes per 16-bit stereo frame: 4096 bytes
        // are 1024 frames, or 213,333. The first audio sample may begin before the target but must
        // end after it.
        const int64_t length = s.sample->Buffer(0)->CurrentLength() / 4 * 10'000'000LL / 48000;
        EXPECT_GT(s.timestamp + length, target);
        firstAudio = false;
      }
    }
    // Both streams must have produced at least one sample within the 40 reads.
    EXPECT_FALSE(firstPicture);
    EXPECT_FALSE(firstAudio);
  }
}

TEST(SourceReader, SeekPastTheEndEndsEveryStreamAndSeekBackReadsAgain) {
  Opened o = Open(Files::Get().Path("h264aac.mp4"));
  ASSERT_EQ(o.hr, S_OK);
  // 5 seconds, past the end of the 2-second file, so both streams must end without handing out a
  // single picture.
  ASSERT_EQ(o.reader->SetCurrentPosition(50'000'000), S_OK);
  Decoded d = ReadAll(o);
  ASSERT_EQ(d.hr, S_OK);
  EXPECT_TRUE(d.pictures.empty());
  EXPECT_EQ(d.ends.size(), 2u);
  ASSERT_EQ(o.reader->SetCurrentPosition(0), S_OK);
  // A fresh Decoded, so its end counts start again; 2 seconds at 30 fps give 60 pictures.
  d = ReadAll(o);
  EXPECT_EQ(d.pictures.size(), 60u);
  EXPECT_EQ(d.ends.size(), 2u);
}

TEST(SourceReader, TruncatedFileEndsEarlyWithoutError) {
  const std::string path = Files::Get().Path("truncated.mp4");
  Opened o = Open(path);
  ASSERT_EQ(o.hr, S_OK);
  const Decoded d = ReadAll(o);
  // Reaching the cut is an ordinary end of stream, not a read error.
  EXPECT_EQ(d.hr, S_OK);
  EXPECT_EQ(d.ends.size(), 2u);
  EXPECT_LT(d.pictures.size(), 60u);
  // What was decoded equals ffmpeg's decode of the same file, up to the
  // first broken packet (ffmpeg goes on past it and conceals what follows).
  const std::vector<std::string> expected = FfmpegPictures(path, 320, 240);
  ASSERT_LE(d.pictures.size(), expected.size());
  // ffmpeg may produce up to 4 pictures more than the reader, no more.
  ASSERT_GE(d.pictures.size() + 4, expected.size());
  for (size_t i = 0; i < d.pictures.size(); ++i) EXPECT_TRUE(d.pictures[i] == expected[i]) << i;
}

TEST(SourceReader, BadInputFailsCleanly) {
  struct Case {
    const char* name;
    // Also the expected result of Open for the failing cases, since Open passes the factory's code
    // through unchanged.
    HRESULT open;  // from CreateSourceReaderFromUrl; S_OK: it opens and nothing decodes
  };
  for (const Case& c : {Case{"missing.mp4", HrFromErrno(ENOENT)}, Case{"folder", HrFromErrno(EISDIR)},
                        Case{"noise.mp4", E_FAIL}, Case{"subtitles.srt", S_OK}}) {
    SCOPED_TRACE(c.name);
    const Opened o = Open(Files::Get().Path(c.name));
    if (Succeeded(c.open)) {
      ASSERT_TRUE(o.reader);
      // The file opened, but Open found no stream it could use.
      EXPECT_EQ(o.hr, MF_E_INVALIDMEDIATYPE);
    } else {
      EXPECT_EQ(o.hr, c.open);
      EXPECT_FALSE(o.reader);
    }
  }
  std::unique_ptr<SourceReader> reader;
  // An empty URL is refused before anything is opened.
  EXPECT_EQ(CreateSourceReaderFromUrl(u"", nullptr, reader), E_INVALIDARG);

  // A track claiming an absurd rate is refused, whatever rate is asked of
  // it: resampling it would take gigabytes.
  for (const char* name : {"rate_544MHz.wav", "rate_1Hz.wav"}) {
    SCOPED_TRACE(name);
    // The WAV has a single stream, index 0. Each loop pass replaces the reader from the pass
    // before.
    ASSERT_EQ(CreateSourceReaderFromUrl(U16(Files::Get().Path(name)), nullptr, reader), S_OK);
    ASSERT_EQ(reader->SetStreamSelection(0, true), S_OK);
    // 48000 Hz mono is requested, and both the huge and the tiny claimed rate must be refused.
    EXPECT_EQ(reader->SetCurrentMediaType(0, PcmStreamType(48000, 1)), MF_E_INVALIDMEDIATYPE);
  }
}

TEST(SourceReader, RefusesOutputTypesItCannotDecodeTo) {
  Opened o = Open(Files::Get().Path("h264aac.mp4"));
  ASSERT_EQ(o.hr, S_OK);
  const auto v = static_cast<uint32_t>(o.video), a = static_cast<uint32_t>(o.audio);
  // In order: a subtype the reader does not output, an audio type on the video stream, zero
  // channels, and a video type on the audio stream.
  EXPECT_EQ(o.reader->SetCurrentMediaType(v, VideoStreamType(subtype::kYUY2, 0, 0, 0)), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(o.reader->SetCurrentMediaType(v, PcmStreamType(48000, 2)), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(o.reader->SetCurrentMediaType(a, PcmStreamType(48000, 0)), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(o.reader->SetCurrentMediaType(a, VideoStreamType(subtype::kNV12, 0, 0, 0)), MF_E_INVALIDMEDIATYPE);
  ReaderMediaType t;
  EXPECT_EQ(o.reader->GetNativeMediaType(9, 0, t), MF_E_INVALIDSTREAMNUMBER);
  // Each stream has only one native type, at index 0.
  EXPECT_EQ(o.reader->GetNativeMediaType(v, 1, t), MF_E_NO_MORE_TYPES);
  EXPECT_EQ(o.reader->SetStreamSelection(9, true), MF_E_INVALIDSTREAMNUMBER);
}

TEST(SourceReader, ResamplesToTheAskedRateAndLayout) {
  const std::string path = Files::Get().Path("audio.wav");
  Opened o = Open(path);
  ASSERT_EQ(o.hr, S_OK);
  const auto a = static_cast<uint32_t>(o.audio);
  // audio.wav is 44100 Hz mono, so this asks for both resampling and upmixing.
  ASSERT_EQ(o.reader->SetCurrentMediaType(a, PcmStreamType(48000, 2)), S_OK);
  ASSERT_EQ(o.reader->GetCurrentMediaType(a, o.audioType), S_OK);
  EXPECT_EQ(o.audioType.type.samplesPerSecond, 48000u);
  EXPECT_EQ(o.audioType.type.numChannels, 2u);
  const Decoded d = ReadAll(o);
  ASSERT_EQ(d.hr, S_OK);
  const std::string expected = FfmpegPcm(path, 48000, 2);
  ASSERT_EQ(d.pcm.size(), expected.size());
  // The same resampler as ffmpeg's, but fed in other block sizes: within one
  // step of the last bit.
  const auto* got = reinterpret_cast<const int16_t*>(d.pcm.data());
  const auto* want = reinterpret_cast<const int16_t*>(expected.data());
  int worst = 0;
  // Compares 16-bit samples pairwise; the loop runs over half the byte count.
  for (size_t i = 0; i < expected.size() / 2; ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LE(worst, 1);
}

// A reader that does nothing, to see the fault points in front of it.
class NullReader final : public SourceReader {
 public:
  // Every method returns S_OK and ignores its arguments, so any failure seen in the fault test can
  // only come from the armed fault point.
  HRESULT GetNativeMediaType(uint32_t, uint32_t, ReaderMediaType&) override { return S_OK; }
  HRESULT SetStreamSelection(uint32_t, bool) override { return S_OK; }
  HRESULT SetCurrentMediaType(uint32_t, const StreamType&) override { return S_OK; }
  HRESULT GetCurrentMediaType(uint32_t, ReaderMediaType&) override { return S_OK; }
  HRESULT GetPresentationDuration(std::optional<int64_t>&) override { return S_OK; }
  HRESULT ReadSample(uint32_t, ReaderSample&) override { return S_OK; }
  HRESULT SetCurrentPosition(int64_t) override { return S_OK; }
  HRESULT Flush(uint32_t) override { return S_OK; }
};

TEST(SourceReader, EveryCallFailsAtItsFaultPoint) {
  using Call = HRESULT (*)(SourceReader&);
  // Each entry pairs a fault-point name with a call that passes through it. The point for
  // GetPresentationDuration goes by the name GetPresentationAttribute.
  const std::vector<std::pair<const char*, Call>> calls = {
      {"GetNativeMediaType", [](SourceReader& r) { ReaderMediaType t; return r.GetNativeMediaType(0, 0, t); }},
      {"SetStreamSelection", [](SourceReader& r) { return r.SetStreamSelection(0, true); }},
      {"SetCurrentMediaType", [](SourceReader& r) { return r.SetCurrentMediaType(0, PcmStreamType(48000, 2)); }},
      {"GetCurrentMediaType", [](SourceReader& r) { ReaderMediaType t; return r.GetCurrentMediaType(0, t); }},
      {"GetPresentationAttribute", [](SourceReader& r) { std::optional<int64_t> d; return r.GetPresentationDuration(d); }},
      {"ReadSample", [](SourceReader& r) { ReaderSample s; return r.ReadSample(kReaderAnyStream, s); }},
      {"SetCurrentPosition", [](SourceReader& r) { return r.SetCurrentPosition(0); }},
      {"Flush", [](SourceReader& r) { return r.Flush(kReaderAllStreams); }},
  };
  // Counts how many times the override factory actually ran.
  int created = 0;
  // Replaces the backend for this scope; it checks that the URL and attributes arrive unchanged
  // and hands out a NullReader.
  ScopedSourceReaderOverride fake([&](const std::u16string& url, const SourceReaderAttributes* attributes,
                                      std::unique_ptr<SourceReader>& out) {
    EXPECT_EQ(url, u"fake://file");
    EXPECT_TRUE(attributes && attributes->enableVideoProcessing);
    ++created;
    out = std::make_unique<NullReader>();
    return S_OK;
  });
  SourceReaderAttributes attributes;
  attributes.enableVideoProcessing = true;
  std::unique_ptr<SourceReader> reader;
  // Armed with 1, the next creation fails with the given code and the one after succeeds, as the
  // two calls below show.
  ArmFault("MFCreateSourceReaderFromURL", 1, MF_E_INVALIDREQUEST);
  EXPECT_EQ(CreateSourceReaderFromUrl(u"fake://file", &attributes, reader), MF_E_INVALIDREQUEST);
  EXPECT_FALSE(reader);
  ASSERT_EQ(CreateSourceReaderFromUrl(u"fake://file", &attributes, reader), S_OK);
  // Only one factory run: the faulted call failed before the override was ever reached.
  EXPECT_EQ(created, 1);
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ArmFault(name, 1, E_OUTOFMEMORY);
    EXPECT_EQ(call(*reader), E_OUTOFMEMORY);
    // The second call succeeds, showing that one armed fault fails exactly one call.
    EXPECT_EQ(call(*reader), S_OK);
  }
  // Disarms every point, so nothing left armed reaches later tests.
  ClearFaults();
}

}  // namespace
}  // namespace ovix::platform
