// The CPU a GStreamer pipeline spends, run by gst-launch-1.0 as a child
// process, per frame: the peer that the renderer's benchmarks compare with.
#pragma once

#include <string>

namespace ovix::bench {

struct PeerCost {
  double cpuSecondsPerFrame = 0;  // the child's user + system CPU time / frames
  bool ok = false;
  std::string error;  // when !ok: what failed, with the end of gst-launch's stderr
};

// Runs `gst-launch-1.0 -q <pipeline>` (no shell: the description is split at
// blanks outside quotes, quotes kept for GStreamer's own parser), waits for
// it and divides its CPU time by frames. Not ok when it cannot start or
// exits with anything but 0.
PeerCost MeasureGstPipelineCpu(const std::string& pipeline, int frames);

// A sink's own CPU per 1920x1080 frame: `videotestsrc num-buffers=frames
// pattern=<pattern> ! video/x-raw,format=<format>,width=1920,height=1080 !
// <sink>` minus the same source into fakesink. format is a GStreamer format
// name (NV12, YUY2, ...).
PeerCost MeasureSinkCpu(const std::string& sink, const std::string& format, int frames,
                        const std::string& pattern = "smpte");

// The same with a source of width x height.
PeerCost MeasureSinkCpu(const std::string& sink, const std::string& format, int width, int height, int frames,
                        const std::string& pattern = "smpte");

// The same for `glimagesink sync=false`, which needs DISPLAY and GL.
PeerCost MeasureGlImageSinkCpu(const std::string& format, int frames, const std::string& pattern = "smpte");

}  // namespace ovix::bench
