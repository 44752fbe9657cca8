// What a V4L2 capture node offers, as stream capabilities: every format the
// library takes (VIDIOC_ENUM_FMT), every frame size of it
// (VIDIOC_ENUM_FRAMESIZES) and every frame interval of each size
// (VIDIOC_ENUM_FRAMEINTERVALS), in the order the driver lists them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/capture/linux/v4l2_handles.h"
#include "platform/capture/media_type.h"

namespace ovix::platform::v4l2 {

struct V4l2Capability {
  uint32_t pixelFormat = 0;
  MediaType type;
  StreamCaps caps;
};

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// Stepwise and continuous frame sizes stand for a range no list can hold:
// the range is represented by its minimum, the common sizes 320x240,
// 640x480, 1280x720 and 1920x1080 that lie in it on its steps, and its
// maximum, smallest first.
std::vector<FrameSize> RepresentativeSizes(uint32_t minWidth, uint32_t maxWidth, uint32_t stepWidth,
                                           uint32_t minHeight, uint32_t maxHeight, uint32_t stepHeight);

// Discrete intervals give one capability each (minimum and maximum both that
// interval); a stepwise or continuous range gives one capability at its
// shortest interval with the range's bounds; a size without intervals one
// capability without a frame time.
std::vector<V4l2Capability> EnumerateCapabilities(const V4l2Fd& fd);

// Whether the node has any control a settings page could show.
bool HasControls(const V4l2Fd& fd);

}  // namespace ovix::platform::v4l2
