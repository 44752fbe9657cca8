/*
 * Lists what a V4L2 capture node can deliver as capabilities, one for each pixel format, frame
 * size and frame interval, and skips pixel formats that have no known subtype. Sizes given as a
 * range are reduced to the smallest, the common and the largest sizes. An interval range becomes
 * one entry that holds the whole range. HasControls walks the node's controls looking for a usable
 * one.
 */
#include "platform/capture/linux/v4l2_capabilities.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>

#include "platform/capture/linux/v4l2_ioctl.h"
#include "platform/capture/linux/v4l2_pixel_formats.h"

namespace ovix::platform::v4l2 {
namespace {

// A step of 0 or 1 allows any value in range. Example: with min 160 and step 16, 640 is on step
// because 480 is a multiple of 16, but 650 is not.
bool OnStep(uint32_t value, uint32_t min, uint32_t max, uint32_t step) {
  if (value < min || value > max) return false;
  return step <= 1 || (value - min) % step == 0;
}

std::vector<FrameSize> FrameSizes(const V4l2Fd& fd, uint32_t pixelFormat) {
  std::vector<FrameSize> sizes;
  for (uint32_t i = 0;; ++i) {
    v4l2_frmsizeenum e{};
    e.index = i;
    e.pixel_format = pixelFormat;
    // A nonzero result, which is EINVAL at the end of the list, ends the enumeration.
    if (Xioctl(fd, VIDIOC_ENUM_FRAMESIZES, "VIDIOC_ENUM_FRAMESIZES", &e, EINVAL) != 0) break;
    if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      sizes.push_back({e.discrete.width, e.discrete.height});
      continue;
    }
    const v4l2_frmsize_stepwise& s = e.stepwise;
    const bool continuous = e.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
    // A stepwise or continuous answer describes the whole range, so it replaces the list at once,
    // with a continuous range treated as step 1.
    return RepresentativeSizes(s.min_width, s.max_width, continuous ? 1 : s.step_width, s.min_height, s.max_height,
                               continuous ? 1 : s.step_height);
  }
  return sizes;
}

// frameTime becomes the type's frame time, while minInterval and maxInterval form its caps range;
// for a discrete interval all three are equal.
struct Interval {
  int64_t frameTime = 0;
  int64_t minInterval = 0;
  int64_t maxInterval = 0;
};

std::vector<Interval> FrameIntervals(const V4l2Fd& fd, uint32_t pixelFormat, const FrameSize& size) {
  std::vector<Interval> intervals;
  for (uint32_t i = 0;; ++i) {
    v4l2_frmivalenum e{};
    e.index = i;
    e.pixel_format = pixelFormat;
    e.width = size.width;
    e.height = size.height;
    // EINVAL ends every enumeration.
    if (Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, "VIDIOC_ENUM_FRAMEINTERVALS", &e, EINVAL) != 0) break;
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      const int64_t t = IntervalTo100ns(e.discrete.numerator, e.discrete.denominator);
      if (t > 0) intervals.push_back({t, t, t});
      continue;
    }
    const int64_t lo = IntervalTo100ns(e.stepwise.min.numerator, e.stepwise.min.denominator);
    const int64_t hi = IntervalTo100ns(e.stepwise.max.numerator, e.stepwise.max.denominator);
    // The stepwise minimum is the default frame time, and the maximum is kept no smaller than the
    // minimum.
    if (lo > 0) intervals.push_back({lo, lo, std::max(lo, hi)});
    break;
  }
  // A single zero entry is used when no interval is usable, so the size still yields a capability
  // with frame time 0.
  if (intervals.empty()) intervals.push_back({});
  return intervals;
}

}  // namespace

std::vector<FrameSize> RepresentativeSizes(uint32_t minWidth, uint32_t maxWidth, uint32_t stepWidth,
                                           uint32_t minHeight, uint32_t maxHeight, uint32_t stepHeight) {
  static constexpr FrameSize kCommon[] = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
  std::vector<FrameSize> sizes;
  // Zero minimums or inverted ranges give no sizes.
  if (minWidth == 0 || minHeight == 0 || maxWidth < minWidth || maxHeight < minHeight) return sizes;
  sizes.push_back({minWidth, minHeight});
  for (const FrameSize& c : kCommon)
    if (OnStep(c.width, minWidth, maxWidth, stepWidth) && OnStep(c.height, minHeight, maxHeight, stepHeight))
      sizes.push_back(c);
  sizes.push_back({maxWidth, maxHeight});
  // Sizes are sorted by area, computed in 64 bits, and equal neighbours are then removed. Example:
  // 160x120 to 1280x720 at step 8 gives 160x120, 320x240, 640x480 and 1280x720, with the common
  // 1280x720 and the maximum collapsing into one.
  std::stable_sort(sizes.begin(), sizes.end(), [](const FrameSize& a, const FrameSize& b) {
    return static_cast<uint64_t>(a.width) * a.height < static_cast<uint64_t>(b.width) * b.height;
  });
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

std::vector<V4l2Capability> EnumerateCapabilities(const V4l2Fd& fd) {
  std::vector<V4l2Capability> caps;
  for (uint32_t i = 0;; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(fd, VIDIOC_ENUM_FMT, "VIDIOC_ENUM_FMT", &desc, EINVAL) != 0) break;
    if (SubtypeFromPixelFormat(desc.pixelformat) == subtype::kNull) continue;
    for (const FrameSize& size : FrameSizes(fd, desc.pixelformat)) {
      // Every size is paired with every interval, so the list is the full cross product.
      for (const Interval& iv : FrameIntervals(fd, desc.pixelformat, size)) {
        V4l2Capability c;
        c.pixelFormat = desc.pixelformat;
        c.type = TypeFromV4l2(desc.pixelformat, size.width, size.height, iv.frameTime);
        c.caps = {iv.minInterval, iv.maxInterval};
        caps.push_back(c);
      }
    }
  }
  return caps;
}

bool HasControls(const V4l2Fd& fd) {
  v4l2_queryctrl q{};
  q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  // Each query with NEXT_CTRL returns the control after q.id, and the loop ends at EINVAL.
  while (Xioctl(fd, VIDIOC_QUERYCTRL, "VIDIOC_QUERYCTRL", &q, EINVAL) == 0) {
    // The first enabled control that is not a class heading is enough.
    if (!(q.flags & V4L2_CTRL_FLAG_DISABLED) && q.type != V4L2_CTRL_TYPE_CTRL_CLASS) return true;
    q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
  }
  return false;
}

}  // namespace ovix::platform::v4l2
