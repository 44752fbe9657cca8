// ffmpeg's own decode of a media file, the reference a reader's output is
// compared with: its first video stream as packed NV12 pictures, its first
// audio stream as interleaved 16-bit PCM.
#pragma once

#include <string>
#include <vector>

#include "support/shell.h"

namespace ovix::test {

inline std::vector<std::string> FfmpegPictures(const std::string& path, int width, int height) {
  const std::string raw = RunShell("ffmpeg -v error -i " + path +
                                   " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt nv12 - 2>/dev/null");
  const size_t size = static_cast<size_t>(width) * height * 3 / 2;
  std::vector<std::string> pictures;
  for (size_t at = 0; at + size <= raw.size(); at += size) pictures.push_back(raw.substr(at, size));
  return pictures;
}

inline std::string FfmpegPcm(const std::string& path, int rate, int channels) {
  return RunShell("ffmpeg -v error -i " + path + " -map 0:a:0 -f s16le -ar " + std::to_string(rate) + " -ac " +
                  std::to_string(channels) + " - 2>/dev/null");
}

}  // namespace ovix::test
