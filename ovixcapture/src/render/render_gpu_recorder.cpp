// The renderer's recorder of its final frame: what the window shows with
// its grading and overlay, at frame size, written through the platform's
// sink writer as H.264 (and AAC from the audio the renderer receives). Each
// final frame is offered to the writer as a GPU picture first; a writer
// that cannot read one (this platform's) makes the recorder copy the
// picture to memory from then on, converted to NV12 on the CPU.
//
// Time stamps count written frames (frame n at n times the frame duration),
// whatever the real arrival times. A writer made again while recording
// (the frame size changed, or the GPU device was lost and rebuilt) never
// overwrites what an earlier one finished: it continues in NAME-2.EXT,
// NAME-3.EXT, ..., each file starting at time 0.
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/log_tags.h"
#include "platform/base/sys.h"
#include "platform/media/media_sample.h"
#include "record/nv12_convert.h"
#include "render/video_render.h"

namespace ovix {

namespace {

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

constexpr int64_t kSecond = 10000000;

std::string Utf8(const std::u16string& s) {
  std::string out;
  sys::Utf16ToUtf8(s, out);
  return out;
}

// The n-th file of a recording: the path itself, then NAME-n.EXT.
std::u16string PartPath(const std::u16string& path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.find_last_of(u'/');
  const size_t dot = path.find_last_of(u'.');
  const bool hasExt = dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash + 1);
  const std::u16string stem = hasExt ? path.substr(0, dot) : path;
  const std::u16string ext = hasExt ? path.substr(dot) : std::u16string();
  std::u16string number;
  for (char c : std::to_string(n)) number.push_back(static_cast<char16_t>(c));
  return stem + u"-" + number + ext;
}

// The final frame as the GPU picture a writer may take without a copy.
class FinalFramePicture final : public platform::GpuPicture {
 public:
  FinalFramePicture(int32_t w, int32_t h) : w_(w), h_(h) {}
  int32_t Width() const override { return w_; }
  int32_t Height() const override { return h_; }

 private:
  int32_t w_, h_;
};

}  // namespace

bool OvixVideoRender::GpuRecorderActive() const { return recActive_.load(std::memory_order_acquire); }

void OvixVideoRender::StartGpuRecord(const OvixGpuRecordConfig& cfg) {
  std::lock_guard lock(renderLock_);
  pipelineMode_.store(1, std::memory_order_release);
  if (recActive_.load(std::memory_order_acquire)) return;  // a second start changes nothing
  recPath_.clear();
  for (size_t i = 0; i < OVIX_PATH_SIZE && cfg.path[i]; ++i) recPath_.push_back(static_cast<char16_t>(cfg.path[i]));
  recFps_ = cfg.fps > 0 ? cfg.fps : 30;
  recBitrate_ = cfg.bitrate;
  recSampleRate_ = cfg.sampleRate > 0 ? cfg.sampleRate : 48000;
  recChannels_ = cfg.channels > 0 ? cfg.channels : 2;
  recAacBitrate_ = cfg.audioBitrate > 0 ? cfg.audioBitrate : 128000;
  recDuration_ = kSecond / recFps_;
  recVideoTime_ = recAudioTime_ = 0;
  recAudioFrames_ = 0;
  recAudioReady_ = recMismatchLogged_ = false;
  recAudioWanted_ = cfg.audio != 0;
  recFiles_ = 0;
  recActive_.store(true, std::memory_order_release);
  OVIX_LOG(kTagVideoRender, "GPU FinalFrame recorder armed file=%s fps=%d bitrate=%d audio=%d sr=%d ch=%d",
           Utf8(recPath_).c_str(), recFps_, cfg.bitrate, recAudioWanted_ ? 1 : 0, recSampleRate_, recChannels_);
}

void OvixVideoRender::StopGpuRecord() {
  {
    std::lock_guard lock(renderLock_);
    StopGpuRecorder();
  }
  OVIX_LOG(kTagVideoRender, "GPU FinalFrame recorder stopped");
}

void OvixVideoRender::StopGpuRecorder() {
  recActive_.store(false, std::memory_order_release);
  ReleaseGpuRecorder();
}

void OvixVideoRender::ReleaseGpuRecorder() {
  if (recWriter_) recWriter_->Finalize();  // its result changes nothing here
  recWriter_.reset();
  recWidth_ = recHeight_ = 0;
  recAudioReady_ = false;
  recStaging_ = false;
  recBgra_.clear();
  recBgra_.shrink_to_fit();
  recNv12_.clear();
  recNv12_.shrink_to_fit();
}

int OvixVideoRender::EnsureGpuWriter(int width, int height) {
  if (!recActive_.load(std::memory_order_acquire) || !device_ || width < 1 || height < 1) return OVIX_ERR_FAILED;
  // The encoder takes whole 2x2 chroma blocks: an odd side records one
  // pixel less, sampled across the whole picture.
  const int w = std::max(2, width & ~1), h = std::max(2, height & ~1);
  if (recWriter_ && recWidth_ == w && recHeight_ == h) return OVIX_OK;
  ReleaseGpuRecorder();
  recWidth_ = w;
  recHeight_ = h;
  const int bitrate = recBitrate_ > 0 ? recBitrate_ : 8000000;

  auto fail = [this]() {
    ReleaseGpuRecorder();
    return OVIX_ERR_FAILED;
  };
  std::unique_ptr<platform::SinkWriterAttributes> attributes;
  HRESULT hr = platform::CreateAttributes(8, attributes);
  const std::u16string path = PartPath(recPath_, recFiles_ + 1);
  if (Succeeded(hr)) {
    attributes->enableHardwareTransforms = true;
    hr = platform::CreateSinkWriterFromUrl(path, attributes.get(), recWriter_);
  }
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "GPU recorder create sink writer failed hr=0x%08X", Hex(hr));
    return fail();
  }
  ++recFiles_;
  if (recFiles_ > 1) OVIX_LOG(kTagVideoRender, "GPU recorder continues in file=%s", Utf8(path).c_str());

  hr = recWriter_->AddStream(platform::VideoStreamType(platform::subtype::kH264, w, h, recFps_, bitrate), recVideoStream_);
  if (Succeeded(hr))
    hr = recWriter_->SetInputMediaType(recVideoStream_, platform::VideoStreamType(platform::subtype::kNV12, w, h, recFps_));
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "GPU recorder media type failed hr=0x%08X", Hex(hr));
    return fail();
  }
  if (recAudioWanted_) {
    hr = recWriter_->AddStream(
        platform::AacStreamType(recSampleRate_, recChannels_, static_cast<uint32_t>(recAacBitrate_ / 8)),
        recAudioStream_);
    if (Succeeded(hr))
      hr = recWriter_->SetInputMediaType(recAudioStream_, platform::PcmStreamType(recSampleRate_, recChannels_));
    if (Failed(hr)) {
      recAudioWanted_ = false;
      OVIX_LOG(kTagVideoRender, "GPU recorder AAC audio stream disabled, setup failed hr=0x%08X", Hex(hr));
    } else {
      recAudioReady_ = true;
      OVIX_LOG(kTagVideoRender, "GPU recorder AAC audio stream ready sr=%d ch=%d bitrate=%d", recSampleRate_,
               recChannels_, recAacBitrate_);
    }
  }
  if (hr = recWriter_->BeginWriting(); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "GPU recorder media type failed hr=0x%08X", Hex(hr));
    return fail();
  }
  recVideoBase_ = recVideoTime_;
  recAudioBase_ = recAudioTime_;
  OVIX_LOG(kTagVideoRender,
           "GPU recorder initialized FinalTexture->NV12->MF H264 size=%dx%d fps=%d bitrate=%d audio=%d dxgi_zero_copy=1",
           w, h, recFps_, bitrate, recAudioReady_ ? 1 : 0);
  return OVIX_OK;
}

int OvixVideoRender::WriteFinalFrame() {
  if (!recActive_.load(std::memory_order_acquire) || !finalTexture_ || !device_) return OVIX_OK;
  if (EnsureGpuWriter(finalWidth_, finalHeight_) != OVIX_OK) return OVIX_ERR_FAILED;
  const int64_t time = recVideoTime_ - recVideoBase_;
  if (!recStaging_) {
    std::shared_ptr<platform::MediaSample> sample;
    HRESULT hr = platform::CreateSample(sample);
    if (Succeeded(hr)) {
      sample->SetGpuPicture(std::make_shared<FinalFramePicture>(recWidth_, recHeight_));
      sample->SetSampleTime(time);
      sample->SetSampleDuration(recDuration_);
      hr = recWriter_->WriteSample(recVideoStream_, sample);
    }
    if (Succeeded(hr)) {
      recVideoTime_ += recDuration_;
      return OVIX_OK;
    }
    OVIX_LOG(kTagVideoRender, "GPU recorder DXGI WriteSample failed hr=0x%08X, switch to NV12 staging fallback", Hex(hr));
    recStaging_ = true;
  }

  // The picture through memory: read back, converted to NV12, copied into
  // a sample of its own.
  HRESULT hr = device_->ReadBack(*finalTexture_, recBgra_);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "GPU recorder NV12 staging Map failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  OvixVideoFrame bgra{};
  bgra.data[0] = recBgra_.data();
  bgra.stride[0] = finalWidth_ * 4;
  bgra.width = finalWidth_;
  bgra.height = finalHeight_;
  bgra.format = OVIX_FORMAT_RGB32;
  const size_t bytes = static_cast<size_t>(recWidth_) * static_cast<size_t>(recHeight_) * 3 / 2;
  recNv12_.resize(bytes);
  if (ConvertToNv12(bgra, recWidth_, recHeight_, recNv12_.data()) != OVIX_OK) return OVIX_ERR_FAILED;
  std::shared_ptr<platform::MediaSample> sample;
  hr = platform::CreateSampleCopying(recNv12_.data(), static_cast<uint32_t>(bytes), sample);
  if (Succeeded(hr)) {
    sample->SetSampleTime(time);
    sample->SetSampleDuration(recDuration_);
    hr = recWriter_->WriteSample(recVideoStream_, sample);
  }
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "GPU recorder NV12 fallback WriteSample failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  recVideoTime_ += recDuration_;
  return OVIX_OK;
}

int OvixVideoRender::OnAudioFrame(const OvixAudioFrame* frame) {
  std::lock_guard lock(renderLock_);
  if (PipelineMode() != 1 || !recActive_.load(std::memory_order_acquire) || !recAudioWanted_ || !recAudioReady_ ||
      !recWriter_ || !frame || !frame->data || frame->size <= 0)
    return OVIX_OK;
  if (frame->bitsPerSample != 16 || frame->sampleRate != recSampleRate_ || frame->channels != recChannels_) {
    if (!recMismatchLogged_) {
      recMismatchLogged_ = true;
      OVIX_LOG(kTagVideoRender,
               "GPU recorder audio frame mismatch, expect %d Hz %d ch 16-bit, got %d Hz %d ch %d-bit", recSampleRate_,
               recChannels_, frame->sampleRate, frame->channels, frame->bitsPerSample);
    }
    return OVIX_OK;
  }
  const int64_t n = frame->size / (recChannels_ * 2);
  const int64_t duration = n > 0 ? n * kSecond / recSampleRate_ : 0;
  std::shared_ptr<platform::MediaSample> sample;
  HRESULT hr = platform::CreateSampleCopying(frame->data, static_cast<uint32_t>(frame->size), sample);
  if (Succeeded(hr)) {
    sample->SetSampleTime(recAudioTime_ - recAudioBase_);
    sample->SetSampleDuration(duration);
    hr = recWriter_->WriteSample(recAudioStream_, sample);
  }
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "GPU recorder WriteAudioSample failed hr=0x%08X", Hex(hr));
    return OVIX_OK;
  }
  recAudioTime_ += duration;
  recAudioFrames_ += static_cast<uint64_t>(n);
  return OVIX_OK;
}

}  // namespace ovix
