// ovix_mp4_recover: gives MP4 segments that a recording left unfinished
// (the process was killed or crashed, the machine lost power) their index
// back, from the journal the recorder kept beside each one.
//
//     ovix_mp4_recover FILE|FOLDER...
//
// FILE is a segment (NAME.mp4) or its journal (NAME.mp4.journal); a FOLDER
// stands for every unfinished segment in it. Each file
// is repaired in place: every sample whose bytes reached the disk is kept,
// and the file becomes exactly what the recorder would have written had it
// stopped after them. A file without a journal is left as it is.
// Exit codes: 0 every file recovered or had nothing to recover, 1 at least
// one could not be recovered, 2 a usage error.
//
// Unlike the other examples this tool does not go through the C interface:
// the recovery is built into it, so it runs without the library.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "record/mp4_recovery.h"

namespace {

constexpr char kJournalSuffix[] = ".journal";

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: ovix_mp4_recover FILE|FOLDER...\n"
               "  Rebuilds the index of MP4 segments a recording left unfinished, from the\n"
               "  journal beside each (FILE.journal). FILE may also name the journal itself;\n"
               "  a FOLDER stands for every unfinished segment in it.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    Usage(stdout);
    return 0;
  }
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string path = argv[i];
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::vector<std::string> found = ovix::FindUnfinishedMp4Segments(path);
      if (found.empty()) std::printf("%s: no unfinished segment in it\n", path.c_str());
      paths.insert(paths.end(), found.begin(), found.end());
      continue;
    }
    const size_t suffix = sizeof(kJournalSuffix) - 1;
    if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kJournalSuffix) == 0)
      path.resize(path.size() - suffix);
    paths.push_back(path);
  }
  int failed = 0;
  for (const std::string& path : paths) {
    const ovix::Mp4RecoveryReport r = ovix::RecoverMp4Segment(path);
    const bool ok = r.result == ovix::Mp4RecoveryResult::kRecovered || r.result == ovix::Mp4RecoveryResult::kNoJournal;
    std::fprintf(ok ? stdout : stderr, "%s: %s\n", path.c_str(), r.message.c_str());
    if (!ok) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
