// A V4L2 capture node bound to a filter: one capture-category output pin,
// its stream configuration over the node's formats, property pages when the
// node has controls, and a V4L2 stream while the filter runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/capture/capture_filter.h"
#include "platform/capture/capture_pin_link.h"
#include "platform/capture/linux/v4l2_capabilities.h"
#include "platform/capture/linux/v4l2_handles.h"

namespace ovix::platform::v4l2 {

class V4l2Stream;

class V4l2Camera final : public Filter {
 public:
  V4l2Camera(std::shared_ptr<V4l2Fd> fd, std::vector<V4l2Capability> capabilities, bool hasControls);
  ~V4l2Camera() override;

  std::vector<Pin*> Pins() override;
  StreamConfig* GetStreamConfig() override;
  PropertyPages* GetPropertyPages() override;
  HRESULT Run() override;
  HRESULT Stop() override;

 private:
  class CapturePin;
  class Config;
  class Pages;

  // S_FMT and S_PARM, then the format the driver settled on (G_FMT, G_PARM),
  // which becomes the set format. Called with mutex_ held.
  HRESULT ApplyFormat(const MediaType& type);
  // Joins a streaming thread that a stop from inside its own delivery left.
  void EndLingeringStream();

  const std::shared_ptr<V4l2Fd> fd_;
  const std::vector<V4l2Capability> capabilities_;
  std::unique_ptr<CapturePin> pin_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Pages> pages_;

  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<MediaType> format_;
  CapturePinLink link_;
  bool connecting_ = false;
  bool running_ = false;
  std::shared_ptr<V4l2Stream> stream_;
  std::shared_ptr<V4l2Stream> lingering_;
};

}  // namespace ovix::platform::v4l2
