// What ffprobe and ffmpeg read in a file: an oracle independent of the library.
#pragma once

#include <string>

namespace ovix::demo::test {

// Output of a shell command (stdout), and whether it exited with 0.
bool RunCommand(const std::string& command, std::string& output);

// "codec_type=video codec_name=h264 width=320 height=240 ..." lines per stream.
std::string ProbeStreams(const std::string& path);

// True when ffmpeg decodes the whole file without an error.
bool DecodesCleanly(const std::string& path);

}  // namespace ovix::demo::test
