/*
 * Runs ffprobe and ffmpeg as child shell commands to judge a media file without going through the
 * library. Quoted makes each path a single shell word, and RunCommand collects the child's stdout
 * and reports success only on a clean zero exit. ProbeStreams and DecodesCleanly build their
 * command lines on top of both helpers.
 */
#include "media_probe.h"

#include <cstdio>
#include <sys/wait.h>

namespace ovix::demo::test {

namespace {

std::string Quoted(const std::string& path) {
  std::string q = "'";
  // Each embedded quote becomes '\'' (close the quote, add an escaped quote, reopen), so it's.mp4
  // turns into 'it'\''s.mp4'.
  for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

bool RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  // A child killed by a signal fails here, because WIFEXITED is false for it.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ProbeStreams(const std::string& path) {
  std::string out;
  if (!RunCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of compact=p=0 " +
                      Quoted(path),
                  out))
    return "ffprobe failed: " + out;
  return out;
}

bool DecodesCleanly(const std::string& path) {
  std::string out;
  // The 2>&1 moves ffmpeg's error log into the captured output, so a logged error fails the check
  // even when the exit status is 0.
  return RunCommand("ffmpeg -nostdin -v error -xerror -i " + Quoted(path) + " -f null - 2>&1", out) && out.empty();
}

}  // namespace ovix::demo::test
