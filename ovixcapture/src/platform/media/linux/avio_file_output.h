// A libavformat output over a file descriptor of our own, so that the
// writer can push what the muxer has written to the disk (fdatasync) at the
// points it chooses: libav's own file protocol keeps its descriptor hidden.
//
// With whole pushes, what the muxer writes between two pushes appears to a
// reader all at once: the type of its first box reads "free" until the
// push, so a process killed in the middle of a fragment leaves a file whose
// readers skip the unfinished part as padding instead of failing on it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/hresult.h"

struct AVIOContext;

namespace ovix::platform {

class AvioFileOutput {
 public:
  AvioFileOutput() = default;
  AvioFileOutput(const AvioFileOutput&) = delete;
  AvioFileOutput& operator=(const AvioFileOutput&) = delete;
  ~AvioFileOutput();

  // Creates (or empties) the file, as libav's file protocol would. Whole
  // pushes need a muxer that writes each push's boxes in order, without
  // seeking back.
  HRESULT Open(const std::string& path, bool wholePushes);
  AVIOContext* Context() const { return avio_; }

  // Hands what the muxer has written since the last call to the kernel and,
  // when sync is set, waits until it is on the disk (before the box is shown
  // and again after). Nothing is done when nothing was written.
  HRESULT Push(bool sync);

  // Pushes and syncs what is left, then closes the file.
  HRESULT Close(bool sync);

 private:
  static int Write(void* opaque, uint8_t* buf, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  AVIOContext* avio_ = nullptr;
  int fd_ = -1;
  bool wholePushes_ = false;
  int64_t position_ = 0;   // where the next write lands
  bool unsynced_ = false;  // bytes reached the kernel since the last sync
  bool writtenSincePush_ = false;
  // The first box written since the last push, shown as "free" until then.
  int64_t hiddenAt_ = -1;
  uint8_t hiddenType_[4] = {};
};

}  // namespace ovix::platform
