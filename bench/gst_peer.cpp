/*
 * Measures how much CPU a gst-launch-1.0 pipeline uses per frame. It spawns the pipeline as a
 * child process with stdin and stdout on /dev/null and stderr on a pipe, drains that pipe, then
 * reaps the child with wait4 to read its resource usage. MeasureSinkCpu builds a videotestsrc
 * pipeline and runs it twice, once into the sink and once into fakesink, and returns the
 * difference. Any failure returns early with a message and ok left false.
 */
#include "gst_peer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Passed to posix_spawnp so the child inherits this process's environment, including variables
// such as GST_GL_PLATFORM that callers set before measuring.
extern char** environ;

namespace ovix::bench {
namespace {

// Blank-separated words; quoted parts ("..." or '...') keep their blanks and
// their quotes, which gst-launch hands on to its parser unchanged.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  // Holds the opening quote character while inside a quoted part, 0 otherwise; e.g. `caps="a b" x`
  // yields the two words `caps="a b"` and `x`.
  char quote = 0;
  for (const char ch : text) {
    if (quote) {
      word += ch;
      if (ch == quote) quote = 0;
    } else if (ch == ' ' || ch == '\t' || ch == '\n') {
      // Pushing only when a word was started means runs of blanks never produce empty words.
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      if (ch == '"' || ch == '\'') quote = ch;
      word += ch;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// The last lines of what the child wrote, enough to say why it failed.
std::string Tail(const std::string& text) {
  constexpr size_t kKeep = 600;
  // Keeps the last 600 characters with a "..." prefix, so a long log still ends in the error.
  return text.size() <= kKeep ? text : "..." + text.substr(text.size() - kKeep);
}

}  // namespace

PeerCost MeasureGstPipelineCpu(const std::string& pipeline, int frames) {
  PeerCost cost;
  if (frames <= 0) {
    cost.error = "frames must be positive";
    return cost;
  }
  std::vector<std::string> words = SplitWords(pipeline);
  if (words.empty()) {
    cost.error = "empty pipeline";
    return cost;
  }
  std::vector<char*> argv;
  // argv points into these strings and into words, so all must stay alive until posix_spawnp
  // returns.
  std::string program = "gst-launch-1.0", quiet = "-q";
  argv.push_back(program.data());
  argv.push_back(quiet.data());
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int err[2];
  // Close-on-exec keeps the read end out of the child; the dup2 onto fd 2 gives the child a copy
  // without that flag.
  if (pipe2(err, O_CLOEXEC) != 0) {
    cost.error = std::string("pipe: ") + std::strerror(errno);
    return cost;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, or read below would never see end of file.
  close(err[1]);
  if (spawned != 0) {
    close(err[0]);
    cost.error = "cannot start gst-launch-1.0: " + std::string(std::strerror(spawned));
    return cost;
  }

  // Drained before the wait, so a chatty child never blocks on a full pipe.
  std::string stderrText;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n > 0) {
      stderrText.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(err[0]);

  int status = 0;
  rusage usage{};
  pid_t waited;
  do {
    // wait4 both reaps the child and fills usage with its CPU times; it is retried when
    // interrupted.
    waited = wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) {
    cost.error = std::string("wait4: ") + std::strerror(errno);
    return cost;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    cost.error = "gst-launch-1.0 " +
                 (WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                    : "ended by signal " + std::to_string(WTERMSIG(status))) +
                 ": " + Tail(stderrText);
    return cost;
  }
  // E.g. 1.2 s user plus 0.3 s system over 60 frames gives 0.025 s per frame, gst-launch start-up
  // included.
  cost.cpuSecondsPerFrame = (Seconds(usage.ru_utime) + Seconds(usage.ru_stime)) / frames;
  cost.ok = true;
  return cost;
}

PeerCost MeasureSinkCpu(const std::string& sink, const std::string& format, int frames, const std::string& pattern) {
  return MeasureSinkCpu(sink, format, 1920, 1080, frames, pattern);
}

PeerCost MeasureSinkCpu(const std::string& sink, const std::string& format, int width, int height, int frames,
                        const std::string& pattern) {
  const std::string source = "videotestsrc num-buffers=" + std::to_string(frames) + " pattern=" + pattern +
                             " ! video/x-raw,format=" + format + ",width=" + std::to_string(width) +
                             ",height=" + std::to_string(height);
  const PeerCost withSink = MeasureGstPipelineCpu(source + " ! " + sink, frames);
  if (!withSink.ok) return withSink;
  const PeerCost sourceOnly = MeasureGstPipelineCpu(source + " ! fakesink", frames);
  if (!sourceOnly.ok) return sourceOnly;
  PeerCost cost;
  // Subtracting the fakesink run removes the source and launch cost; the result can be negative
  // when the sink costs less than run-to-run noise.
  cost.cpuSecondsPerFrame = withSink.cpuSecondsPerFrame - sourceOnly.cpuSecondsPerFrame;
  cost.ok = true;
  return cost;
}

PeerCost MeasureGlImageSinkCpu(const std::string& format, int frames, const std::string& pattern) {
  return MeasureSinkCpu("glimagesink sync=false", format, frames, pattern);
}

}  // namespace ovix::bench
