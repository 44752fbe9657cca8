// The encoder path: uncompressed frames are paced to the target frame rate
// (early frames dropped, the last picture repeated into slots a late frame
// left empty), converted to NV12 at the recorded size and handed to the
// platform's sink writer, which encodes H.264 into the segment's MP4 file
// together with an AAC stream from the PCM the recorder receives.
#include <algorithm>

#include "core/log.h"
#include "core/log_tags.h"
#include "platform/base/sys.h"
#include "record/nv12_convert.h"
#include "record/recorder.h"

namespace ovix {
namespace {

using platform::MediaBuffer;
using platform::MediaSample;

// The average byte rate declared for the AAC stream.
constexpr uint32_t kAacBytesPerSecond = 16'000;  // 128 kbit/s

// Casts an HRESULT for the 0x%08X log formats.
unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

}  // namespace

// An open segment is kept. Sizes come from the configuration or the frame and are rounded down to
// even numbers: 1281x721 becomes 1280x720, while a width of 1 becomes 0 and is refused.
int OvixRecorder::OpenEncoderSegment(const OvixVideoFrame& frame) {
  if (segmentOpen_) return OVIX_OK;
  if (filePath_.empty()) return OVIX_ERR_INVALID_ARG;
  width_ = width_ > 0 ? width_ : frame.width;
  height_ = height_ > 0 ? height_ : frame.height;
  // 4:2:0 pictures need even sizes.
  width_ &= ~1;
  height_ &= ~1;
  if (width_ <= 0 || height_ <= 0) return OVIX_ERR_INVALID_ARG;
  const int32_t fps = targetFps_ < 1 ? 30 : targetFps_;
  frameDuration_ = 10'000'000 / fps;

  // Without attributes the writer is simply made without them.
  std::unique_ptr<platform::SinkWriterAttributes> attributes;
  // The two flags are set only when the attributes were created.
  if (Succeeded(platform::CreateAttributes(4, attributes))) {
    attributes->enableHardwareTransforms = true;
    attributes->disableThrottling = true;
  }
  if (segmentPath_.empty()) segmentPath_ = NextSegmentName();
  std::unique_ptr<platform::SinkWriter> writer;
  HRESULT hr = platform::CreateSinkWriterFromUrl(segmentPath_, attributes.get(), writer);
  if (Failed(hr) || !writer) {
    OVIX_LOG(kTagRecorder, "MFCreateSinkWriterFromURL failed hr=0x%08X file=%s", Hex(hr),
             PathText(segmentPath_).c_str());
    return OVIX_ERR_FAILED;
  }
  // The writer is stored before its streams are added, so the CloseSegment calls on each failure
  // below find it.
  sinkWriter_ = std::move(writer);

  // The stream is H.264 at bitrate_ on output, and NV12 at the same size and rate on input.
  hr = sinkWriter_->AddStream(platform::VideoStreamType(platform::subtype::kH264, width_, height_, targetFps_, bitrate_),
                              videoStream_);
  if (Failed(hr)) {
    OVIX_LOG(kTagRecorder, "Recorder AddStream failed hr=0x%08X", Hex(hr));
    CloseSegment();
    return OVIX_ERR_FAILED;
  }
  hr = sinkWriter_->SetInputMediaType(videoStream_,
                                      platform::VideoStreamType(platform::subtype::kNV12, width_, height_, targetFps_));
  if (Failed(hr)) {
    OVIX_LOG(kTagRecorder, "Recorder SetInputMediaType failed hr=0x%08X", Hex(hr));
    CloseSegment();
    return OVIX_ERR_FAILED;
  }
  // A failed audio stream does not fail the segment. It only clears audioStreamReady_, which makes
  // ProcessEncoderAudio ignore PCM. The rate and channel count used are the current
  // audioRate_/audioChannels_.
  if (audio_) {
    hr = sinkWriter_->AddStream(platform::AacStreamType(audioRate_, audioChannels_, kAacBytesPerSecond), audioStream_);
    if (Succeeded(hr))
      hr = sinkWriter_->SetInputMediaType(audioStream_, platform::PcmStreamType(audioRate_, audioChannels_));
    audioStreamReady_ = Succeeded(hr);
    if (audioStreamReady_) {
      OVIX_LOG(kTagRecorder, "Recorder audio stream ready %d Hz %d ch", audioRate_, audioChannels_);
    } else {
      OVIX_LOG(kTagRecorder, "Recorder audio stream disabled hr=0x%08X", Hex(hr));
    }
  }
  hr = sinkWriter_->BeginWriting();
  if (Failed(hr)) {
    OVIX_LOG(kTagRecorder, "Recorder BeginWriting failed hr=0x%08X", Hex(hr));
    CloseSegment();
    return OVIX_ERR_FAILED;
  }
  // Video and audio times written to this segment are taken relative to these two starts.
  segmentStart_ = nextTime_;
  segmentAudioStart_ = audioTime_;
  segmentOpen_ = true;
  segmentFrames_ = 0;
  segmentPcmSamples_ = 0;
  OVIX_LOG(kTagRecorder, "Recorder writer ready file=%s %dx%d fps=%d bitrate=%d segment=%d",
           PathText(segmentPath_).c_str(), width_, height_, targetFps_, bitrate_, segmentIndex_);
  return OVIX_OK;
}

int OvixRecorder::ProcessEncodedFrame(const OvixVideoFrame& frame) {
  // A frame that could never be converted opens no file and is not counted.
  if (!CanConvertToNv12(frame.format)) return OVIX_ERR_UNSUPPORTED;
  if (frame.width <= 0 || frame.height <= 0) return OVIX_ERR_INVALID_ARG;
  if (OpenEncoderSegment(frame) != OVIX_OK) return OVIX_ERR_FAILED;
  // A segment the direct path opened has no sink writer to take pictures.
  if (!sinkWriter_) return OVIX_ERR_INVALID_ARG;

  // Elapsed time since the first frame, in 100 ns units, clamped at 0 for a timestamp before the
  // base.
  const int64_t t = frame.timestamp > 0 ? frame.timestamp : sys::MonotonicNs() / 100;
  if (baseTime_ < 0) {
    baseTime_ = t;
    nextTime_ = 0;
  }
  const int64_t elapsed = t > baseTime_ ? t - baseTime_ : 0;
  const int64_t half = frameDuration_ / 2;
  // A frame more than half a frame early for the next slot is dropped. Example at 30 fps: the
  // duration is 333,333 and half is 166,666. With nextTime_ at 333,333, a frame at elapsed 100,000
  // gives 266,666 < 333,333 and is dropped; one at 200,000 is kept and written in slot 333,333.
  if (elapsed + half < nextTime_) {
    // Early for the next output slot.
    if (++droppedFrames_ % 120 == 0)
      OVIX_LOG(kTagRecorder, "Recorder dropped frames=%lld input=%lld encoded=%lld",
               static_cast<long long>(droppedFrames_), static_cast<long long>(inputFrames_),
               static_cast<long long>(encodedFrames_));
    return OVIX_OK;
  }
  // The split is judged at the slot time and cut at once, before this frame is converted.
  if (ShouldSplit(nextTime_)) {
    CloseSegment();
    ++segmentIndex_;
    segmentPath_ = NextSegmentName();
    OVIX_LOG(kTagRecorder, "Recorder open next segment=%d file=%s", segmentIndex_, PathText(segmentPath_).c_str());
    if (OpenEncoderSegment(frame) != OVIX_OK) return OVIX_ERR_FAILED;
  }

  // An NV12 picture is a full luma plane plus half as much chroma: 1280x720 gives 1,382,400 bytes.
  const uint32_t pictureBytes = static_cast<uint32_t>(width_) * static_cast<uint32_t>(height_) * 3 / 2;
  // The spare buffer is reused only when this code is its sole owner and its size still fits.
  // Otherwise a new one is made, so a buffer the writer still holds is never overwritten.
  std::shared_ptr<MediaBuffer> picture = std::move(spareNv12_);
  if (!picture || picture.use_count() != 1 || picture->MaxLength() != pictureBytes) {
    picture.reset();
    if (const HRESULT hr = platform::CreateMemoryBuffer(pictureBytes, picture); Failed(hr)) {
      OVIX_LOG(kTagRecorder, "Recorder WriteSample failed hr=0x%08X t=%lld dup=%d", Hex(hr),
               static_cast<long long>(nextTime_), 0);
      return OVIX_ERR_FAILED;
    }
  }
  // On a failed conversion the buffer goes back to being the spare, and nextTime_ stays where it
  // was.
  if (const int converted = ConvertToNv12(frame, width_, height_, picture->Data()); converted != OVIX_OK) {
    spareNv12_ = std::move(picture);
    return converted;
  }
  picture->SetCurrentLength(pictureBytes);

  // Slots more than half a frame behind this frame are filled with the previous picture. Example:
  // with nextTime_ 333,333, elapsed 1,000,000 and half 166,666, repeats go to 333,333 and 666,666,
  // and the new picture takes 999,999.
  while (havePrevious_ && nextTime_ + half < elapsed) {
    if (WriteNv12Sample(previousNv12_, nextTime_, true) != OVIX_OK) return OVIX_ERR_FAILED;
    nextTime_ += frameDuration_;
  }
  if (WriteNv12Sample(picture, nextTime_, false) != OVIX_OK) return OVIX_ERR_FAILED;
  nextTime_ += frameDuration_;
  // The buffer just replaced becomes the spare; it is reused only once the writer has let it go.
  spareNv12_ = std::move(previousNv12_);
  previousNv12_ = std::move(picture);
  havePrevious_ = true;

  if (encodedFrames_ % 120 == 0)
    OVIX_LOG(kTagRecorder, "Recorder stats input=%lld encoded=%lld dropped=%lld duplicated=%lld fps=%d size=%dx%d",
             static_cast<long long>(inputFrames_), static_cast<long long>(encodedFrames_),
             static_cast<long long>(droppedFrames_), static_cast<long long>(duplicatedFrames_), targetFps_, width_,
             height_);
  DeliverVideo(&frame);
  return OVIX_OK;
}

// Frames are numbered across the whole recording, and every fps-th one from the first is a key
// frame: at 30 fps these are n = 1, 31, 61 and so on. The sample time is relative to the segment
// and clamped at 0. encodedFrames_ advances only after a successful write.
int OvixRecorder::WriteNv12Sample(const std::shared_ptr<MediaBuffer>& picture, int64_t time, bool repeat) {
  if (!segmentOpen_ || !sinkWriter_ || !picture) return OVIX_ERR_INVALID_ARG;
  const int32_t fps = targetFps_ < 1 ? 30 : targetFps_;
  const int64_t n = encodedFrames_ + 1;
  const bool key = n == 1 || n % fps == 1;
  std::shared_ptr<MediaSample> sample;
  HRESULT hr = platform::CreateSample(sample);
  if (Succeeded(hr)) {
    sample->AddBuffer(picture);
    sample->SetSampleTime(std::max<int64_t>(time - segmentStart_, 0));
    sample->SetSampleDuration(frameDuration_);
    // The encoder starts a new group of pictures exactly where the key flag
    // reported below says so.
    sample->SetEncodeAsKeyFrame(key);
    hr = sinkWriter_->WriteSample(videoStream_, sample);
  }
  if (Failed(hr)) {
    OVIX_LOG(kTagRecorder, "Recorder WriteSample failed hr=0x%08X t=%lld dup=%d", Hex(hr), static_cast<long long>(time),
             repeat ? 1 : 0);
    return OVIX_ERR_FAILED;
  }
  encodedFrames_ = n;
  ++segmentFrames_;
  // The compressed bytes stay inside the writer.
  ReportVideoSample(nullptr, 0, 1, time, key);
  if (repeat) ++duplicatedFrames_;
  return OVIX_OK;
}

// A block with sampleRate 0 is taken to be at audioRate_.
int OvixRecorder::ProcessEncoderAudio(const OvixAudioFrame& frame) {
  // The stream encodes PCM of one rate and channel count; a block of another
  // would play at the wrong speed or with its channels mixed up.
  if (!audioStreamReady_ || frame.bitsPerSample != 16 || frame.channels != audioChannels_ || !frame.data ||
      frame.size <= 0 || (frame.sampleRate > 0 && frame.sampleRate != audioRate_))
    return OVIX_OK;
  // Only whole samples are written. Example: 3,841 bytes of stereo gives 960 samples, so 3,840
  // bytes go to the writer.
  const int64_t samples = frame.size / (frame.channels * 2);
  if (samples == 0) return OVIX_OK;
  const int64_t duration = samples * 10'000'000 / audioRate_;
  const HRESULT hr = WriteBytesToSinkWriter(audioStream_, frame.data, static_cast<size_t>(samples * frame.channels * 2),
                                            audioTime_ - segmentAudioStart_, duration, false);
  if (Failed(hr)) {
    OVIX_LOG(kTagRecorder, "Recorder WriteAudioSample failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  // The callback gets timing and format but no data, since the AAC bytes stay inside the sink
  // writer.
  if (audioFn_) {
    OvixEncodedAudioPacket packet{};
    packet.origin = 1;
    packet.pts = audioTime_;
    packet.sampleRate = audioRate_;
    packet.channels = audioChannels_;
    packet.bitsPerSample = 16;
    audioFn_(&packet, audioUser_);
    ++audioCallbacks_;
  }
  audioTime_ += duration;
  segmentPcmSamples_ += samples;
  return OVIX_OK;
}

// The bytes are copied into a new sample. A negative time is clamped to 0, and the clean-point
// flag is set only when asked for.
HRESULT OvixRecorder::WriteBytesToSinkWriter(uint32_t stream, const void* bytes, size_t size, int64_t time,
                                             int64_t duration, bool cleanPoint) {
  std::shared_ptr<MediaSample> sample;
  const HRESULT hr = platform::CreateSampleCopying(bytes, static_cast<uint32_t>(size), sample);
  if (Failed(hr)) return hr;
  sample->SetSampleTime(std::max<int64_t>(time, 0));
  sample->SetSampleDuration(duration);
  if (cleanPoint) sample->SetCleanPoint(true);
  return sinkWriter_->WriteSample(stream, sample);
}

// Finalize's result is only logged. The file size is read after it, so the log shows the finished
// file.
void OvixRecorder::FinalizeEncoderSegment() {
  const HRESULT hr = sinkWriter_->Finalize();
  OVIX_LOG(kTagRecorder, "Recorder finalize segment=%d file=%s hr=0x%08X bytes=%llu frames=%lld audioSamples=%lld",
           segmentIndex_, PathText(segmentPath_).c_str(), Hex(hr), static_cast<unsigned long long>(SegmentFileSize()),
           static_cast<long long>(segmentFrames_), static_cast<long long>(segmentPcmSamples_));
}

}  // namespace ovix
