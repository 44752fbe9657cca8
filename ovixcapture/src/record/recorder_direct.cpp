// The direct H.264 path: frames already compressed are normalised to
// Annex-B, their parameter sets captured, and each access unit written as
// one sample into the segment's own MP4 file, with an AAC track from the
// PCM the recorder receives (or, in a segment an uncompressed frame opened,
// handed to that segment's sink writer as it is).
#include "core/log.h"
#include "core/log_tags.h"
#include "platform/base/hresult.h"
#include "platform/base/sys.h"
#include "record/aac_encoder.h"
#include "record/h264_nal.h"
#include "record/mp4_writer.h"
#include "record/recorder.h"

namespace ovix {

// The compressed bytes arrive in data[0], with their byte count carried in stride[0]. Once a
// writer open has failed (directFatal_), every later frame is counted as dropped and OVIX_OK is
// returned.
int OvixRecorder::ProcessDirectH264Frame(const OvixVideoFrame& frame) {
  const uint8_t* data = frame.data[0];
  const int32_t length = frame.stride[0];
  if (!data || length < 1) return OVIX_ERR_INVALID_ARG;
  if (directFatal_) {
    // Logs the first drop and every 240th after it: counts 1, 241, 481 and so on.
    if (++droppedFrames_ % 240 == 1)
      OVIX_LOG(kTagRecorder, "Raw H264 recorder disabled after fatal writer init failure. dropped=%lld input=%lld",
               static_cast<long long>(droppedFrames_), static_cast<long long>(inputFrames_));
    return OVIX_OK;
  }
  // Fills units_ with the frame as Annex-B and updates spsBytes_/ppsBytes_. The stored form is
  // passed in to settle ambiguous frames, and it is updated only when this frame gives a definite
  // Annex-B or AVCC answer.
  const H264InputForm form =
      NormalizeH264Frame(data, static_cast<size_t>(length), streamForm_, units_, spsBytes_, ppsBytes_);
  if (form == H264InputForm::AnnexB || form == H264InputForm::Avcc) streamForm_ = form;
  // A frame that yields no access-unit bytes is dropped without an error.
  if (units_.annexB.empty()) {
    ++droppedFrames_;
    return OVIX_OK;
  }
  if (!firstSampleLogged_) {
    OVIX_LOG(kTagRecorder,
             "Raw H264 first sample source=%s inputBytes=%d annexBBytes=%u nalCount=%d firstNal=%d key=%d sps=%u pps=%u",
             H264InputFormName(form), length, static_cast<unsigned>(units_.annexB.size()), units_.nalCount,
             units_.firstType, units_.key ? 1 : 0, static_cast<unsigned>(spsBytes_.size()),
             static_cast<unsigned>(ppsBytes_.size()));
    firstSampleLogged_ = true;
  }
  // Before a segment exists, frames are dropped until both parameter sets have been seen, because
  // the MP4 writer is opened with them.
  if (!segmentOpen_ && (spsBytes_.empty() || ppsBytes_.empty())) {
    if (++droppedFrames_ % 30 == 1)
      OVIX_LOG(kTagRecorder, "Raw H264 recorder waiting for SPS/PPS before MP4 writer start dropped=%lld sampleBytes=%d",
               static_cast<long long>(droppedFrames_), length);
    return OVIX_OK;
  }

  // Times are in 100 ns units, and a missing timestamp is taken from the monotonic clock. The
  // first frame fixes baseTime_ and gets time 0. Later frames use their offset from the base, or
  // nextTime_ when that offset is not positive. Example: with base 5,000,000, a frame at 5,333,333
  // gets 333,333; a frame at 4,900,000 gets nextTime_.
  const int64_t t = frame.timestamp > 0 ? frame.timestamp : sys::MonotonicNs() / 100;
  int64_t time = 0;
  if (baseTime_ < 0) {
    baseTime_ = t;
    nextTime_ = 0;
  } else {
    time = t - baseTime_ > 0 ? t - baseTime_ : nextTime_;
  }

  // Returns at once when a segment is already open. A failure here sets directFatal_, which makes
  // every later frame a drop.
  if (OpenDirectSegment(frame) != OVIX_OK) {
    ++droppedFrames_;
    directFatal_ = true;
    OVIX_LOG(kTagRecorder,
             "Raw H264 recorder fatal: writer init failed. Stop direct record and inspect sequence-header/media-type "
             "logs above.");
    return OVIX_ERR_FAILED;
  }
  // splitDue_ latches the decision, so ShouldSplit is not asked again while the cut waits for a
  // key frame.
  if (!splitDue_ && ShouldSplit(time)) {
    splitDue_ = true;
    if (!units_.key)
      OVIX_LOG(kTagRecorder, "Raw H264 recorder split due, segment=%d continues until the next key frame",
               segmentIndex_);
  }
  if (splitDue_ && units_.key) {
    // A segment must begin with a key frame to play on its own, so the cut
    // waits for one; a stream without key frames stays in this segment.
    // Closing a segment empties the access-unit buffer, which still holds
    // this frame: it is set aside for the next segment to begin with.
    H264Units current = std::move(units_);
    CloseSegment();
    units_ = std::move(current);
    ++segmentIndex_;
    segmentPath_ = NextSegmentName();
    OVIX_LOG(kTagRecorder, "Raw H264 recorder open next segment=%d file=%s", segmentIndex_,
             PathText(segmentPath_).c_str());
    if (OpenDirectSegment(frame) != OVIX_OK) return OVIX_ERR_FAILED;
  }
  // nextTime_ moves one frame past this sample; it is the fallback time for a frame whose
  // timestamp does not advance and the start time of the next segment.
  if (WriteEncodedVideo(units_.annexB.data(), units_.annexB.size(), time, units_.key) != OVIX_OK) return OVIX_ERR_FAILED;
  nextTime_ = time + frameDuration_;
  // Runs after a successful write, so the log fires when the written count reaches 120, 240 and so
  // on.
  if (encodedFrames_ % 120 == 0)
    OVIX_LOG(kTagRecorder, "Raw H264 recorder stats input=%lld written=%lld dropped=%lld bytes=%lld fps=%d size=%dx%d",
             static_cast<long long>(inputFrames_), static_cast<long long>(encodedFrames_),
             static_cast<long long>(droppedFrames_), static_cast<long long>(directBytes_), targetFps_, width_, height_);
  // The frame is passed on as received, not in its normalised Annex-B form.
  DeliverVideo(&frame);
  return OVIX_OK;
}

// An open segment is kept. Otherwise the size comes from the configuration or, where that is
// unset, from the frame. frameDuration_ comes from targetFps_, with values below 1 treated as 30:
// 30 fps gives 10,000,000 / 30 = 333,333.
int OvixRecorder::OpenDirectSegment(const OvixVideoFrame& frame) {
  if (segmentOpen_) return OVIX_OK;
  if (filePath_.empty()) return OVIX_ERR_INVALID_ARG;
  width_ = width_ > 0 ? width_ : frame.width;
  height_ = height_ > 0 ? height_ : frame.height;
  if (width_ <= 0 || height_ <= 0) {
    OVIX_LOG(kTagRecorder, "Raw H264 custom MP4 writer missing valid frame size cfg=%dx%d frame=%dx%d", width_,
             height_, frame.width, frame.height);
    return OVIX_ERR_INVALID_ARG;
  }
  if (spsBytes_.empty() || ppsBytes_.empty()) {
    OVIX_LOG(kTagRecorder, "Raw H264 custom MP4 writer needs SPS/PPS before open sps=%u pps=%u",
             static_cast<unsigned>(spsBytes_.size()), static_cast<unsigned>(ppsBytes_.size()));
    return OVIX_ERR_FAILED;
  }
  frameDuration_ = 10'000'000 / (targetFps_ < 1 ? 30 : targetFps_);
  // The split code names the next file before calling here, so a name is made only for the first
  // segment.
  if (segmentPath_.empty()) segmentPath_ = NextSegmentName();
  // The parsed fields serve only the log line below.
  const SpsInfo sps = ParseSps(spsBytes_);
  OVIX_LOG(kTagRecorder,
           "Raw H264 custom MP4 sequence header sps=%u pps=%u profile=%d level=%d chroma=%d bitDepth=%d/%d parsed=%d",
           static_cast<unsigned>(spsBytes_.size()), static_cast<unsigned>(ppsBytes_.size()), sps.profileIdc,
           sps.levelIdc, sps.chromaFormatIdc, sps.bitDepthLuma, sps.bitDepthChroma, sps.parsed ? 1 : 0);
  if (audio_) OVIX_LOG(kTagRecorder, "Raw H264 custom MP4 muxer enables AAC audio track on first PCM audio frame.");
  // writer_ and the segment fields change only after Open succeeds, so a failed open leaves the
  // recorder as it was.
  auto writer = std::make_unique<OvixMp4Writer>();
  if (!writer->Open(segmentPath_, width_, height_, targetFps_, spsBytes_, ppsBytes_)) {
    writer.reset();
    OVIX_LOG(kTagRecorder, "Raw H264 custom MP4 open failed file=%s", PathText(segmentPath_).c_str());
    return OVIX_ERR_FAILED;
  }
  // Video times in this segment are measured from nextTime_. Example: the last frame at 1,000,000
  // with duration 333,333 gives segmentStart_ 1,333,333, so a key frame at 1,333,333 is written at
  // 0. directBytes_ starts again for each segment.
  segmentStart_ = nextTime_;
  segmentAudioStart_ = audioTime_;
  segmentFrames_ = 0;
  segmentPcmSamples_ = 0;
  directBytes_ = 0;
  writer_ = std::move(writer);
  segmentOpen_ = true;
  directMode_ = true;
  OVIX_LOG(kTagRecorder,
           "Raw H264 custom MP4 writer ready file=%s %dx%d fps=%d profile=%d level=%d bitDepth=%d/%d segment=%d",
           PathText(segmentPath_).c_str(), width_, height_, targetFps_, sps.profileIdc, sps.levelIdc,
           sps.bitDepthLuma, sps.bitDepthChroma, segmentIndex_);
  return OVIX_OK;
}

// The origin reported with the sample is 1 for the library's MP4 writer and 2 for the sink writer.
// The counters move only after a successful write.
int OvixRecorder::WriteEncodedVideo(const uint8_t* bytes, size_t size, int64_t time, bool key) {
  if (!segmentOpen_ || !bytes || size < 1) return OVIX_ERR_INVALID_ARG;
  int32_t origin = 1;
  if (writer_) {
    if (!writer_->WriteVideoSample(bytes, size, time - segmentStart_, key)) {
      OVIX_LOG(kTagRecorder, "Raw H264 custom MP4 WriteVideoSample failed t=%lld size=%d key=%d",
               static_cast<long long>(time), static_cast<int>(size), key ? 1 : 0);
      return OVIX_ERR_FAILED;
    }
  } else if (sinkWriter_) {
    // The segment was opened by an uncompressed frame: the access unit goes
    // to the platform writer's video stream as it is.
    const HRESULT hr = WriteBytesToSinkWriter(videoStream_, bytes, size, time - segmentStart_, frameDuration_, key);
    if (Failed(hr)) {
      OVIX_LOG(kTagRecorder, "Raw H264 WriteSample failed hr=0x%08X t=%lld size=%d key=%d", static_cast<unsigned>(hr),
               static_cast<long long>(time), static_cast<int>(size), key ? 1 : 0);
      return OVIX_ERR_FAILED;
    }
    origin = 2;
  } else {
    return OVIX_ERR_INVALID_ARG;
  }
  ++encodedFrames_;
  ++segmentFrames_;
  directBytes_ += static_cast<int64_t>(size);
  ReportVideoSample(bytes, size, origin, time, key);
  return OVIX_OK;
}

// Packets with no data are skipped. The file gets a pts relative to the segment, clamped at 0,
// while the callback gets the packet's absolute pts. When stopOnFailure is false, a failed write
// is passed over and the packet is still reported. The callback's data pointer points into
// packets.
void OvixRecorder::WriteAudioPackets(const std::vector<AacPacket>& packets, bool stopOnFailure, bool& failed) {
  failed = false;
  for (const AacPacket& p : packets) {
    if (p.data.empty()) continue;
    const int64_t pts = p.pts - segmentAudioStart_ > 0 ? p.pts - segmentAudioStart_ : 0;
    if (!writer_->WriteAudioSample(p.data.data(), p.data.size(), pts, p.duration)) {
      if (stopOnFailure) {
        OVIX_LOG(kTagRecorder, "Raw H264 custom MP4 WriteAudioSample failed size=%d", static_cast<int>(p.data.size()));
        failed = true;
        return;
      }
    }
    if (audioFn_) {
      OvixEncodedAudioPacket packet{};
      packet.data = const_cast<uint8_t*>(p.data.data());
      packet.size = static_cast<int32_t>(p.data.size());
      packet.origin = 1;
      packet.pts = p.pts;
      packet.sampleRate = audioRate_;
      packet.channels = audioChannels_;
      packet.bitsPerSample = 16;
      audioFn_(&packet, audioUser_);
      ++audioCallbacks_;
    }
  }
}

// Audio that is off, already failed, not 16-bit or malformed is ignored with OVIX_OK. The first
// usable frame creates the AAC encoder, which fixes the rate and channel count. If init fails or
// the encoder is unusable, aacFailed_ is set, so later frames return at the first check while
// video goes on.
int OvixRecorder::ProcessDirectAudio(const OvixAudioFrame& frame) {
  if (!audio_ || aacFailed_ || frame.bitsPerSample != 16 || frame.channels <= 0 || frame.sampleRate <= 0 || !frame.data ||
      frame.size <= 0)
    return OVIX_OK;
  if (!aac_) {
    audioRate_ = frame.sampleRate;
    audioChannels_ = frame.channels;
    auto encoder = std::make_unique<OvixAacEncoder>();
    if (!encoder->Init(audioRate_, audioChannels_)) {
      encoder.reset();
      aacFailed_ = true;
      OVIX_LOG(kTagRecorder, "Raw H264 custom MP4 AAC encoder init failed sr=%d ch=%d", audioRate_, audioChannels_);
      return OVIX_OK;
    }
    if (!writer_->IsOpen() || encoder->sampleRate() < 1 || encoder->channels() < 1 ||
        encoder->audioSpecificConfig().empty()) {
      encoder.reset();
      aacFailed_ = true;
      OVIX_LOG(kTagRecorder, "%s", "Raw H264 custom MP4 enable AAC audio track failed");
      return OVIX_OK;
    }
    // Falls back to 128,000 bit/s when the encoder reports no bit rate.
    const int32_t bitrate = encoder->bitRate() < 1 ? 128'000 : encoder->bitRate();
    writer_->EnableAudioTrack(encoder->sampleRate(), encoder->channels(), bitrate, encoder->audioSpecificConfig());
    aac_ = std::move(encoder);
    audioStreamReady_ = true;
    OVIX_LOG(kTagRecorder, "Raw H264 custom MP4 AAC audio track ready sr=%d ch=%d bitrate=%d", audioRate_,
             audioChannels_, bitrate);
  }
  // Frames whose format differs from the one the encoder was made for are skipped.
  if (frame.channels != audioChannels_ || frame.sampleRate != audioRate_) return OVIX_OK;
  // Samples are counted per channel. Example: 3,840 bytes of stereo gives 960 samples, which at
  // 48,000 Hz is 960 * 10,000,000 / 48,000 = 200,000 (20 ms).
  const int64_t samples = frame.size / (frame.channels * 2);
  if (samples == 0) return OVIX_OK;
  const int64_t duration = samples * 10'000'000 / (audioRate_ > 0 ? audioRate_ : 48000);
  std::vector<AacPacket> packets;
  const HRESULT hr = aac_->Encode(frame.data, frame.size, audioTime_, duration, packets);
  // An encode failure is only logged, and audioTime_ does not advance for this block.
  if (Failed(hr)) {
    OVIX_LOG(kTagRecorder, "Raw H264 custom MP4 AAC encode failed hr=0x%08X bytes=%d", static_cast<unsigned>(hr),
             frame.size);
    return OVIX_OK;
  }
  bool failed = false;
  WriteAudioPackets(packets, true, failed);
  if (failed) return OVIX_ERR_FAILED;
  // The audio clock advances only after every packet was written, so a failed write leaves it
  // where it was.
  audioTime_ += duration;
  segmentPcmSamples_ += samples;
  return OVIX_OK;
}

// Drains the AAC encoder's remaining packets before the file is finalised.
// MF_E_TRANSFORM_NEED_MORE_INPUT means nothing was left, so it is not logged. Drained packets are
// written without stopping on failure, and Finalize's result is only logged.
void OvixRecorder::FinalizeDirectSegment() {
  if (aac_ && aac_->ready()) {
    std::vector<AacPacket> packets;
    const HRESULT hr = aac_->Drain(packets);
    if (Failed(hr) && hr != MF_E_TRANSFORM_NEED_MORE_INPUT)
      OVIX_LOG(kTagRecorder, "Raw H264 custom MP4 AAC drain failed hr=0x%08X", static_cast<unsigned>(hr));
    bool failed = false;
    WriteAudioPackets(packets, false, failed);
  }
  const bool ok = writer_->Finalize();
  const std::string path = PathText(segmentPath_);
  OVIX_LOG(kTagRecorder,
           "Raw H264 custom MP4 finalize segment=%d file=%s ok=%d payloadBytes=%llu audioBytes=%llu fileBytes=%llu "
           "frames=%lld samples=%u audioSamples=%u audioPcmSamples=%lld",
           segmentIndex_, path.c_str(), ok ? 1 : 0, static_cast<unsigned long long>(writer_->PayloadBytes()),
           static_cast<unsigned long long>(writer_->AudioBytes()), static_cast<unsigned long long>(SegmentFileSize()),
           static_cast<long long>(segmentFrames_), static_cast<unsigned>(writer_->VideoSampleCount()),
           static_cast<unsigned>(writer_->AudioSampleCount()), static_cast<long long>(segmentPcmSamples_));
}

}  // namespace ovix
