/*
 * Turns the /dev/video* nodes into capture monikers. EnumerateVideoDevices lists the nodes through
 * the I/O and opens each with OpenCaptureNode. It keeps the path, card and bus of each node that
 * can capture and stream, and closes every descriptor again at the end of its loop pass. The
 * enumerator hands out one moniker per kept node, in list order. A moniker opens its node again
 * only in BindToFilter, checks that the bus still matches, and builds a camera over the open node
 * with its enumerated capabilities.
 */
#include "platform/capture/linux/v4l2_devices.h"

#include <linux/videodev2.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_tags.h"
#include "platform/capture/linux/v4l2_camera.h"
#include "platform/capture/linux/v4l2_capabilities.h"
#include "platform/capture/linux/v4l2_ioctl.h"

namespace ovix::platform::v4l2 {
namespace {

struct NodeInfo {
  std::string path;
  std::string card;
  std::string busInfo;
};

// The card and bus fields are fixed-size arrays that need not end in a NUL; strnlen stops at the
// first NUL or at size, so a full field yields all size bytes.
std::string FixedText(const uint8_t* text, size_t size) {
  const auto* p = reinterpret_cast<const char*>(text);
  return std::string(p, strnlen(p, size));
}

// Opens path and reads what it is. 0 with the node when it is a capture node
// the library can stream from; otherwise the errno of the failure, or
// ENODEV for a node of another kind (logged either way).
int OpenCaptureNode(const std::shared_ptr<V4l2Io>& io, const std::string& path, V4l2Fd& fd, NodeInfo& info) {
  const int r = io->Open(path);
  if (r < 0) {
    LogCallFailure("open", path, -r);
    return -r;
  }
  // From here fd owns the descriptor, so every early return below closes it, and so does the end
  // of the caller's fd.
  fd = V4l2Fd(io, r, path);
  v4l2_capability cap{};
  if (const int err = Xioctl(fd, VIDIOC_QUERYCAP, "VIDIOC_QUERYCAP", &cap)) return err;
  // device_caps describes this node alone; when the driver does not flag it as filled, the
  // capabilities of the whole device are used instead.
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
    OVIX_LOG(kTagVideoInput, "V4L2 node skipped device=%s caps=0x%08X", path.c_str(), caps);
    return ENODEV;
  }
  info.path = path;
  info.card = FixedText(cap.card, sizeof(cap.card));
  info.busInfo = FixedText(cap.bus_info, sizeof(cap.bus_info));
  return 0;
}

class V4l2Moniker final : public CaptureMoniker {
 public:
  V4l2Moniker(std::shared_ptr<V4l2Io> io, NodeInfo info) : io_(std::move(io)), info_(std::move(info)) {}

  // The bus keeps a device apart from others of the same kind; the node
  // keeps apart the capture nodes of one device.
  HRESULT GetDisplayName(std::string& out) override {
    out = "v4l2:" + info_.busInfo + ":" + info_.path;
    return S_OK;
  }

  HRESULT ReadFriendlyName(std::string& out) override {
    out = info_.card;
    return out.empty() ? S_FALSE : S_OK;
  }

  HRESULT BindToFilter(std::shared_ptr<Filter>& out) override {
    out.reset();
    V4l2Fd fd;
    NodeInfo now;
    // The node is opened anew instead of being kept open from the listing; a failure, such as
    // ENODEV for a node that no longer captures and streams, becomes a result code.
    if (const int err = OpenCaptureNode(io_, info_.path, fd, now)) return HrFromV4l2(err);
    if (now.busInfo != info_.busInfo) {
      // Another device took the node since it was listed.
      OVIX_LOG(kTagVideoInput, "V4L2 node changed device=%s bus=%s", info_.path.c_str(), now.busInfo.c_str());
      return VFW_E_NOT_FOUND;
    }
    std::vector<V4l2Capability> caps = EnumerateCapabilities(fd);
    const bool controls = HasControls(fd);
    out = std::make_shared<V4l2Camera>(std::make_shared<V4l2Fd>(std::move(fd)), std::move(caps), controls);
    return S_OK;
  }

 private:
  std::shared_ptr<V4l2Io> io_;
  NodeInfo info_;
};

class V4l2DeviceEnumerator final : public CaptureDeviceEnumerator {
 public:
  V4l2DeviceEnumerator(std::shared_ptr<V4l2Io> io, std::vector<NodeInfo> nodes)
      : io_(std::move(io)), nodes_(std::move(nodes)) {}
  HRESULT Next(std::unique_ptr<CaptureMoniker>& out) override {
    if (next_ >= nodes_.size()) {
      out.reset();
      return S_FALSE;
    }
    // Each moniker gets its own copy of the node's info and a share of the I/O, so it can outlive
    // the enumerator.
    out = std::make_unique<V4l2Moniker>(io_, nodes_[next_++]);
    return S_OK;
  }

 private:
  std::shared_ptr<V4l2Io> io_;
  std::vector<NodeInfo> nodes_;
  size_t next_ = 0;
};

}  // namespace

HRESULT V4l2DeviceProvider::EnumerateVideoDevices(std::unique_ptr<CaptureDeviceEnumerator>& out) {
  out.reset();
  std::vector<std::string> paths;
  if (const int r = io_->ListNodes(paths); r < 0) {
    LogCallFailure("opendir", "/dev", -r);
    return HrFromErrno(-r);
  }
  std::vector<NodeInfo> nodes;
  for (const std::string& path : paths) {
    V4l2Fd fd;
    NodeInfo info;
    if (OpenCaptureNode(io_, path, fd, info) == 0) nodes.push_back(std::move(info));
  }
  out = std::make_unique<V4l2DeviceEnumerator>(io_, std::move(nodes));
  return S_OK;
}

V4l2DeviceProvider& SystemV4l2Provider() {
  static V4l2DeviceProvider provider(SystemV4l2Io());
  return provider;
}

}  // namespace ovix::platform::v4l2
