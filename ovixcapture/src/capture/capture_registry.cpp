/*
 * Keeps two maps per device index under one process-wide mutex: the input that owns the device's
 * graph, and the list of inputs requesting frames from that device. It also derives the single
 * capture request that negotiation applies. Registering an active device also adds the input to
 * the device's request list. Unregistering always removes the input's request, but erases the
 * active entry only when that entry still names the same input. AggregateCaptureRequests copies
 * the request fields under the lock and runs Aggregate after releasing it.
 */
#include "capture/capture_registry.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "capture/video_input.h"
#include "core/log.h"
#include "core/log_tags.h"

namespace ovix {

namespace {

std::mutex g_mutex;  // the capture subsystem's global lock; always exists
// Null until Create or the first Maps call, and reset by Destroy. Because Maps recreates it, any
// call after Destroy starts again from empty maps.
std::unique_ptr<OvixCaptureRegistry> g_registry;

// Callers must already hold g_mutex.
OvixCaptureRegistry& Maps() {
  if (!g_registry) g_registry = std::make_unique<OvixCaptureRegistry>();
  return *g_registry;
}

void RemoveRequest(OvixCaptureRegistry& r, int32_t device, OvixVideoInput* input) {
  auto it = r.requests.find(device);
  if (it == r.requests.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), input), list.end());
  // Erasing an emptied list keeps devices without requesters out of the map, so Requests returns
  // an empty vector in either case.
  if (list.empty()) r.requests.erase(it);
}

void AddRequest(OvixCaptureRegistry& r, int32_t device, OvixVideoInput* input) {
  auto& list = r.requests[device];
  // operator[] creates the list on first use, and the find keeps each input in it at most once, so
  // registering twice adds nothing.
  if (std::find(list.begin(), list.end(), input) == list.end()) list.push_back(input);
}

}  // namespace

AggregatedRequest Aggregate(const std::vector<CaptureRequest>& requests) {
  AggregatedRequest out;
  bool h264 = false, mjpg = false, yuy2 = false, nv12 = false, rgb = false;
  for (const CaptureRequest& q : requests) {
    // Area is compared in 64 bits to avoid overflow. Equal areas keep the earlier request, so
    // 1080x1920 listed after 1920x1080 does not replace it.
    if (static_cast<int64_t>(q.width) * q.height > static_cast<int64_t>(out.width) * out.height) {
      out.width = q.width;
      out.height = q.height;
    }
    // The rate is the maximum over all requests and can come from a different request than the
    // size: 1920x1080 at 30 fps together with 640x480 at 60 fps aggregate to 1920x1080 at 60 fps.
    out.fps = std::max(out.fps, q.fps);
    switch (q.format) {
      case OVIX_FORMAT_H264: h264 = true; break;
      case OVIX_FORMAT_MJPG: mjpg = true; break;
      case OVIX_FORMAT_YUY2: yuy2 = true; break;
      case OVIX_FORMAT_NV12: nv12 = true; break;
      case OVIX_FORMAT_RGB24:
      case OVIX_FORMAT_RGB32: rgb = true; break;
      default: break;
    }
  }
  // Each field falls back on its own, so an empty list gives 1280x720 at 30 fps.
  if (out.width <= 0) out.width = 1280;
  if (out.height <= 0) out.height = 720;
  if (out.fps <= 0) out.fps = 30;
  // The order of preference is H264, MJPG, YUY2, NV12, then RGB. An RGB24 request is served as
  // RGB32, and with only unknown formats or no requests the result is YUY2.
  out.format = h264 ? OVIX_FORMAT_H264
               : mjpg ? OVIX_FORMAT_MJPG
               : yuy2 ? OVIX_FORMAT_YUY2
               : nv12 ? OVIX_FORMAT_NV12
               : rgb  ? OVIX_FORMAT_RGB32
                      : OVIX_FORMAT_YUY2;
  return out;
}

namespace capture_registry {

void Create() {
  std::lock_guard lock(g_mutex);
  Maps();
}

void Destroy() {
  std::lock_guard lock(g_mutex);
  g_registry.reset();
}

OvixVideoInput* FindActiveVideoSource(int32_t device) {
  std::lock_guard lock(g_mutex);
  auto& r = Maps();
  auto it = r.activeSources.find(device);
  return it == r.activeSources.end() ? nullptr : it->second;
}

// The PortRef is built while g_mutex is held, so the source cannot unregister between the lookup
// and the hold.
PortRef<OvixVideoInput> HoldActiveVideoSource(int32_t device) {
  std::lock_guard lock(g_mutex);
  auto& r = Maps();
  auto it = r.activeSources.find(device);
  return PortRef<OvixVideoInput>(it == r.activeSources.end() ? nullptr : it->second);
}

void RegisterActiveVideoDevice(int32_t device, OvixVideoInput* input) {
  std::lock_guard lock(g_mutex);
  auto& r = Maps();
  // Replaces any earlier owner of this device without unregistering that owner's request.
  r.activeSources[device] = input;
  AddRequest(r, device, input);
  OVIX_LOG(kTagVideoInput, "Register active video device index=%d source=%p", device, LogIdOf(input));
}

void UnregisterActiveVideoDevice(int32_t device, OvixVideoInput* input) {
  std::lock_guard lock(g_mutex);
  auto& r = Maps();
  auto it = r.activeSources.find(device);
  // Only the input currently registered as owner removes the active entry, so a late call from an
  // input that was replaced leaves the new owner in place.
  if (it != r.activeSources.end() && it->second == input) {
    r.activeSources.erase(it);
    OVIX_LOG(kTagVideoInput, "Unregister active video device index=%d source=%p", device, LogIdOf(input));
  }
  RemoveRequest(r, device, input);
}

void RegisterSharedRequest(int32_t device, OvixVideoInput* input) {
  if (!input) return;
  std::lock_guard lock(g_mutex);
  AddRequest(Maps(), device, input);
  OVIX_LOG(kTagVideoInput, "Register shared request device=%d input=%p request=%dx%d fps=%d fmt=%d", device,
           LogIdOf(input), input->requestedWidth, input->requestedHeight, input->requestedFps,
           input->requestedFormat);
}

void UnregisterSharedRequest(int32_t device, OvixVideoInput* input) {
  std::lock_guard lock(g_mutex);
  RemoveRequest(Maps(), device, input);
}

void AggregateCaptureRequests(int32_t device, int32_t* width, int32_t* height, int32_t* fps, int32_t* format) {
  // If any output pointer is null, all four outputs are left unchanged.
  if (!width || !height || !fps || !format) return;
  std::vector<CaptureRequest> list;
  {
    std::lock_guard lock(g_mutex);
    auto& r = Maps();
    auto it = r.requests.find(device);
    if (it != r.requests.end())
      for (OvixVideoInput* in : it->second)
        if (in) list.push_back({in->requestedWidth, in->requestedHeight, in->requestedFps, in->requestedFormat});
  }
  const AggregatedRequest a = Aggregate(list);
  *width = a.width;
  *height = a.height;
  *fps = a.fps;
  *format = a.format;
}

std::vector<OvixVideoInput*> Requests(int32_t device) {
  std::lock_guard lock(g_mutex);
  auto& r = Maps();
  auto it = r.requests.find(device);
  // Returns a copy of the list, so the caller can iterate it without the lock; the pointers in it
  // are not held.
  return it == r.requests.end() ? std::vector<OvixVideoInput*>{} : it->second;
}

}  // namespace capture_registry
}  // namespace ovix
