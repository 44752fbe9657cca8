// The built-in sink writer: libavformat's muxers with libavcodec's H.264
// encoder (libx264, else OpenH264) for NV12 pictures and the platform's AAC
// encoder transform for 16-bit PCM.
#pragma once

#include <memory>
#include <string>

#include "platform/media/sink_writer.h"

namespace ovix::platform {

// The x264 preset the writer encodes with: the fastest that still keeps
// quality, chosen so that 1920x1080 at 30 frames a second encodes in real
// time on two cores (bench_recording measures it).
inline constexpr const char kX264Preset[] = "superfast";

// Creates the file at once (a folder that does not exist fails here).
HRESULT CreateLibavSinkWriter(const std::string& utf8Path, const SinkWriterAttributes* attributes,
                              std::unique_ptr<SinkWriter>& out);

// Whether libavcodec has an H.264 encoder the writer can use.
bool LibavH264EncoderAvailable();

}  // namespace ovix::platform
