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

// How the writer lays out MP4 files. Fragmented (the default) puts a
// fragment on the disk at every key frame, so a process killed or a machine
// losing power mid-segment leaves a file that plays up to the last complete
// fragment; Regular writes the index only at Finalize. Kept switchable for
// the benchmarks and tests that compare the two; a writer keeps the layout
// it was created with.
enum class LibavMp4Layout {
  Regular,
  Fragmented,        // each fragment handed to the kernel: survives a killed process
  FragmentedSynced,  // and waited for on the disk: survives a power cut
};
void SetLibavMp4Layout(LibavMp4Layout layout);
LibavMp4Layout GetLibavMp4Layout();

// Whether libavcodec has an H.264 encoder the writer can use.
bool LibavH264EncoderAvailable();

}  // namespace ovix::platform
