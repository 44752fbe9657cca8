// Choosing the capture format of a device for the aggregate of every input
// that requests frames from it, and setting it on the capture pin.
#include "capture/capture_registry.h"
#include "capture/format_score.h"
#include "capture/video_input.h"
#include "core/log.h"
#include "core/log_tags.h"

namespace ovix {

// Reads the pin's stream configuration, scores every capability against the aggregated request of
// all inputs on this device, and sets the best one. The selected fields are updated only when
// SetFormat succeeds. If the configuration or the capability count cannot be read, the pin's
// format is left untouched.
void OvixVideoInput::NegotiateCaptureFormat(platform::Filter& capture) {
  platform::StreamConfig* config = nullptr;
  const HRESULT hrFind = builder_->FindStreamConfig(capture, config);
  if (Failed(hrFind) || !config) {
    OVIX_LOG(kTagVideoInput, "IAMStreamConfig not available hr=0x%08X", static_cast<unsigned>(hrFind));
    return;
  }
  int count = 0, size = 0;
  const HRESULT hrCount = config->GetNumberOfCapabilities(count, size);
  if (Failed(hrCount) || count <= 0 || size <= 0) {
    OVIX_LOG(kTagVideoInput, "GetNumberOfCapabilities failed hr=0x%08X count=%d size=%d",
             static_cast<unsigned>(hrCount), count, size);
    return;
  }

  AggregatedRequest req;
  // AggregateCaptureRequests overwrites this value, together with the size and rate, because none
  // of the pointers it receives here is null.
  req.format = OVIX_FORMAT_YUY2;
  capture_registry::AggregateCaptureRequests(Device(), &req.width, &req.height, &req.fps, &req.format);
  OVIX_LOG(kTagVideoInput, "Capture format negotiation device=%d requested=%dx%d fps=%d preferredFmt=%d", Device(),
           req.width, req.height, req.fps, req.format);

  std::unique_ptr<platform::MediaType> best;
  CapabilityScore bestScore;
  // Starting at -1 and requiring a strictly higher score means that, on equal scores, the
  // capability with the lowest index is kept.
  int64_t bestValue = -1;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<platform::MediaType> type;
    platform::StreamCaps caps;
    if (Failed(config->GetStreamCaps(i, type, caps)) || !type) continue;
    // The caps structure is passed only when the reported size covers a full StreamCaps; otherwise
    // ScoreCapability receives null.
    const CapabilityScore s = ScoreCapability(*type, size >= platform::kStreamConfigCapsSize ? &caps : nullptr, req);
    const bool better = s.usable && s.score > bestValue;
    OVIX_LOG(kTagVideoInput, "Caps[%d] %dx%d fps=%d subtypeFmt=%d usable=%d score=%lld better=%d", i, s.width,
             s.height, s.fps, s.format, s.usable ? 1 : 0, static_cast<long long>(s.score), better ? 1 : 0);
    if (better) {
      best = std::move(type);
      bestScore = s;
      bestValue = s.score;
    }
  }

  // When no capability is usable, nothing is set on the pin and the selected fields keep their
  // previous values.
  if (!best) {
    OVIX_LOG(kTagVideoInput, "No preferred capture format found. DirectShow will choose the nearest format.");
    return;
  }
  // The frame time is in 100 ns units, so 30 fps gives 10,000,000 / 30 = 333,333. It is set only
  // when the media type has a readable video block.
  if (best->HasReadableVideoBlock() && bestScore.fps > 0) best->avgTimePerFrame = 10'000'000 / bestScore.fps;
  const HRESULT hrSet = config->SetFormat(*best);
  OVIX_LOG(kTagVideoInput,
           "Preferred capture format set hr=0x%08X requested=%dx%d fps=%d selected=%dx%d fps=%d fmt=%d "
           "policy=request-max,H264,MJPG,YUY2,NV12,RGB",
           static_cast<unsigned>(hrSet), req.width, req.height, req.fps, bestScore.width, bestScore.height,
           bestScore.fps, bestScore.format);
  if (Succeeded(hrSet)) {
    selectedWidth = bestScore.width;
    selectedHeight = bestScore.height;
    selectedFps = bestScore.fps;
    selectedFormat = bestScore.format;
  }
}

}  // namespace ovix
