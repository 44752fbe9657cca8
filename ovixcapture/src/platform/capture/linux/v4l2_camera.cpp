#include "platform/capture/linux/v4l2_camera.h"

#include <linux/videodev2.h>

#include <cstdlib>

#include "core/log.h"
#include "core/log_tags.h"
#include "platform/capture/linux/v4l2_ioctl.h"
#include "platform/capture/linux/v4l2_pixel_formats.h"
#include "platform/capture/linux/v4l2_stream.h"

namespace ovix::platform::v4l2 {

// --- the capture pin ------------------------------------------------------

class V4l2Camera::CapturePin final : public platform::CaptureOutputPin {
 public:
  explicit CapturePin(V4l2Camera& camera)
      : CaptureOutputPin(camera, camera.mutex_, camera.link_, camera.running_), cam_(camera) {}

  HRESULT EnumMediaTypes(std::vector<MediaType>& out) override {
    std::lock_guard lock(cam_.mutex_);
    out = Offered();
    return S_OK;
  }

  HRESULT QueryAccept(const MediaType& mt) override {
    std::lock_guard lock(cam_.mutex_);
    return Resolve(mt) ? S_OK : S_FALSE;
  }

  HRESULT Connect(Pin& peer, const MediaType* type) override {
    std::vector<MediaType> candidates;
    {
      std::lock_guard lock(cam_.mutex_);
      if (cam_.running_) return platform::kVfwNotStopped;
      if (cam_.link_.peer || cam_.connecting_) return platform::kVfwAlreadyConnected;
      if (type) {
        std::optional<MediaType> resolved = Resolve(*type);
        if (!resolved) return VFW_E_NO_ACCEPTABLE_TYPES;
        candidates = {*resolved};
      } else {
        candidates = Offered();
      }
      cam_.connecting_ = true;
    }
    // The peer is another component: it is called without the lock.
    HRESULT hr = VFW_E_NO_ACCEPTABLE_TYPES;
    std::optional<MediaType> chosen;
    for (const MediaType& t : candidates) {
      if (!type && peer.QueryAccept(t) != S_OK) continue;
      // The device delivers what it is set to: a type not set yet is set
      // first, and the peer is offered what the driver made of it.
      std::optional<MediaType> offer = Commit(t);
      if (!offer) continue;
      hr = peer.ReceiveConnection(*this, *offer);
      if (Succeeded(hr)) {
        chosen = offer;
        break;
      }
    }
    std::lock_guard lock(cam_.mutex_);
    cam_.connecting_ = false;
    if (!chosen) return Failed(hr) ? hr : VFW_E_NO_ACCEPTABLE_TYPES;
    cam_.link_.peer = &peer;
    cam_.link_.type = *chosen;
    return S_OK;
  }

 private:
  // Once a format is set, the pin offers that format alone, as a capture pin
  // does. With mutex_ held.
  std::vector<MediaType> Offered() const {
    if (cam_.format_) return {*cam_.format_};
    std::vector<MediaType> types;
    for (const V4l2Capability& c : cam_.capabilities_) types.push_back(c.type);
    return types;
  }

  // The type a connect asking for mt is made with: a capability of its
  // subtype and size (any of its subtype when mt has no format block);
  // after SetFormat, the set format when mt matches it. With mutex_ held.
  std::optional<MediaType> Resolve(const MediaType& mt) const {
    if (mt.major != MajorType::Video && mt.major != MajorType::Null) return std::nullopt;
    if (cam_.format_) {
      const MediaType& set = *cam_.format_;
      if (set.subtype != mt.subtype) return std::nullopt;
      if (mt.hasFormatBlock && (!mt.HasReadableVideoBlock() || !SameVideoSize(set, mt))) return std::nullopt;
      return set;
    }
    for (const V4l2Capability& c : cam_.capabilities_) {
      if (c.type.subtype != mt.subtype) continue;
      if (!mt.hasFormatBlock) return c.type;
      if (mt.HasReadableVideoBlock() && SameVideoSize(c.type, mt)) {
        MediaType t = c.type;
        if (mt.avgTimePerFrame > 0) t.avgTimePerFrame = mt.avgTimePerFrame;
        return t;
      }
    }
    return std::nullopt;
  }

  std::optional<MediaType> Commit(const MediaType& t) {
    std::lock_guard lock(cam_.mutex_);
    if (!cam_.format_ && Failed(cam_.ApplyFormat(t))) return std::nullopt;
    return cam_.format_;
  }

  V4l2Camera& cam_;
};

// --- stream configuration -------------------------------------------------

class V4l2Camera::Config final : public StreamConfig {
 public:
  explicit Config(V4l2Camera& camera) : cam_(camera) {}

  HRESULT GetNumberOfCapabilities(int& count, int& size) override {
    count = static_cast<int>(cam_.capabilities_.size());
    size = kStreamConfigCapsSize;
    return S_OK;
  }

  HRESULT GetStreamCaps(int index, std::unique_ptr<MediaType>& type, StreamCaps& caps) override {
    type.reset();
    if (index < 0 || static_cast<size_t>(index) >= cam_.capabilities_.size()) return E_INVALIDARG;
    type = std::make_unique<MediaType>(cam_.capabilities_[index].type);
    caps = cam_.capabilities_[index].caps;
    return S_OK;
  }

  HRESULT SetFormat(const MediaType& type) override {
    std::lock_guard lock(cam_.mutex_);
    if (cam_.running_) return platform::kVfwNotStopped;
    return cam_.ApplyFormat(type);
  }

  HRESULT GetFormat(std::unique_ptr<MediaType>& type) override {
    type.reset();
    std::lock_guard lock(cam_.mutex_);
    if (cam_.format_) {
      type = std::make_unique<MediaType>(*cam_.format_);
      return S_OK;
    }
    // Nothing set yet: what the node is set to now, when the library takes it.
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int err = Xioctl(*cam_.fd_, VIDIOC_G_FMT, "VIDIOC_G_FMT", &f)) return HrFromV4l2(err);
    if (SubtypeFromPixelFormat(f.fmt.pix.pixelformat) == subtype::kNull) return platform::kVfwInvalidMediaType;
    type = std::make_unique<MediaType>(TypeFromV4l2(f.fmt.pix.pixelformat, f.fmt.pix.width, f.fmt.pix.height, 0));
    return S_OK;
  }

 private:
  V4l2Camera& cam_;
};

// --- property pages -------------------------------------------------------

// The node's controls exist, but the library draws no settings dialog of
// its own: a request to show them is answered as not supported.
class V4l2Camera::Pages final : public PropertyPages {
 public:
  HRESULT GetPages(int& count) override {
    count = 1;
    return S_OK;
  }
  HRESULT Show(void*, int, int, const char*) override { return E_NOTIMPL; }
};

// --- the filter -----------------------------------------------------------

V4l2Camera::V4l2Camera(std::shared_ptr<V4l2Fd> fd, std::vector<V4l2Capability> capabilities, bool hasControls)
    : fd_(std::move(fd)),
      capabilities_(std::move(capabilities)),
      pin_(std::make_unique<CapturePin>(*this)),
      config_(std::make_unique<Config>(*this)) {
  if (hasControls) pages_ = std::make_unique<Pages>();
}

V4l2Camera::~V4l2Camera() {
  Stop();
  // Released from inside its own streaming thread's delivery: that thread
  // holds its stream and node and ends on its own.
  if (lingering_) lingering_->Detach();
}

std::vector<Pin*> V4l2Camera::Pins() { return {pin_.get()}; }
StreamConfig* V4l2Camera::GetStreamConfig() { return config_.get(); }
PropertyPages* V4l2Camera::GetPropertyPages() { return pages_.get(); }

HRESULT V4l2Camera::ApplyFormat(const MediaType& type) {
  const V4l2Capability* match = nullptr;
  for (const V4l2Capability& c : capabilities_) {
    if (c.type.subtype != type.subtype) continue;
    if (!match || SameVideoSize(c.type, type)) match = &c;
    if (SameVideoSize(c.type, type)) break;
  }
  if (!match) {
    OVIX_LOG(kTagVideoInput, "V4L2 format refused device=%s subtype=0x%08X", fd_->Path().c_str(), type.subtype);
    return platform::kVfwInvalidMediaType;
  }
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.pixelformat = match->pixelFormat;
  f.fmt.pix.width = static_cast<uint32_t>(type.width);
  f.fmt.pix.height = static_cast<uint32_t>(std::abs(type.height));
  f.fmt.pix.field = V4L2_FIELD_ANY;
  if (const int err = Xioctl(*fd_, VIDIOC_S_FMT, "VIDIOC_S_FMT", &f)) return HrFromV4l2(err);
  v4l2_format got{};
  got.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (const int err = Xioctl(*fd_, VIDIOC_G_FMT, "VIDIOC_G_FMT", &got)) return HrFromV4l2(err);
  const v4l2_pix_format& pix = got.fmt.pix;
  if (SubtypeFromPixelFormat(pix.pixelformat) == subtype::kNull || pix.width == 0 || pix.height == 0) {
    OVIX_LOG(kTagVideoInput, "V4L2 format not usable device=%s pixelformat=0x%08X %ux%u", fd_->Path().c_str(),
             pix.pixelformat, pix.width, pix.height);
    return platform::kVfwInvalidMediaType;
  }

  // The frame rate is a request a driver may round or ignore; a refusal
  // keeps the format.
  int64_t frameTime = type.avgTimePerFrame;
  if (type.avgTimePerFrame > 0) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = {static_cast<uint32_t>(type.avgTimePerFrame), 10'000'000u};
    Xioctl(*fd_, VIDIOC_S_PARM, "VIDIOC_S_PARM", &p);
  }
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Xioctl(*fd_, VIDIOC_G_PARM, "VIDIOC_G_PARM", &p) == 0 && (p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
    const int64_t t = IntervalTo100ns(p.parm.capture.timeperframe.numerator, p.parm.capture.timeperframe.denominator);
    if (t > 0) frameTime = t;
  }

  format_ = TypeFromV4l2(pix.pixelformat, pix.width, pix.height, frameTime);
  if (pix.pixelformat != match->pixelFormat || !SameVideoSize(*format_, type))
    OVIX_LOG(kTagVideoInput, "V4L2 format adjusted device=%s requested=%dx%d got=%ux%u pixelformat=0x%08X",
             fd_->Path().c_str(), type.width, std::abs(type.height), pix.width, pix.height, pix.pixelformat);
  return S_OK;
}

HRESULT V4l2Camera::Run() {
  EndLingeringStream();
  std::lock_guard lock(mutex_);
  if (running_) return S_OK;
  if (link_.peer) {
    if (HRESULT hr = V4l2Stream::Start(fd_, link_.peer, stream_); Failed(hr)) return hr;
  }
  running_ = true;
  return S_OK;
}

HRESULT V4l2Camera::Stop() {
  std::shared_ptr<V4l2Stream> stream;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stream = std::move(stream_);
  }
  if (stream) {
    stream->RequestStop();
    if (stream->IsStreamingThread()) {
      // Stopped from inside its own delivery: it ends when that returns, and
      // the next Stop or Run from another thread joins it.
      std::lock_guard lock(mutex_);
      lingering_ = std::move(stream);
    } else {
      stream->Join();
    }
  }
  EndLingeringStream();
  return S_OK;
}

void V4l2Camera::EndLingeringStream() {
  std::shared_ptr<V4l2Stream> lingering;
  {
    std::lock_guard lock(mutex_);
    if (!lingering_ || lingering_->IsStreamingThread()) return;
    lingering = std::move(lingering_);
  }
  lingering->Join();
}

}  // namespace ovix::platform::v4l2
