/*
 * Connects a libavformat I/O context to a file descriptor this class owns, so flushing and syncing
 * happen only when the caller asks. Open creates the file and the context, whose Write and Seek
 * callbacks go straight to the descriptor and track position_. With whole pushes, Write saves the
 * type of the first box after each push and writes "free" in its place. Push flushes the context,
 * syncs if asked, and then writes the saved type back.
 */
#include "platform/media/linux/avio_file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "platform/media/libav_errors.h"

namespace ovix::platform {
namespace {

constexpr int kBufferSize = 64 * 1024;

}  // namespace

AvioFileOutput::~AvioFileOutput() { Close(false); }

HRESULT AvioFileOutput::Open(const std::string& path, bool wholePushes) {
  // Releases any earlier file and context first, so Open can be called again.
  Close(false);
  wholePushes_ = wholePushes;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return HrFromErrno(errno);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  // The buffer belongs to the context only once the context exists; if allocation fails it is
  // freed here.
  if (buffer) avio_ = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &AvioFileOutput::Write, &AvioFileOutput::Seek);
  if (!avio_) {
    av_free(buffer);
    Close(false);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT AvioFileOutput::Push(bool sync) {
  if (!avio_) return MF_E_INVALIDREQUEST;
  avio_flush(avio_);
  if (avio_->error < 0) return HrFromAvError(avio_->error);
  writtenSincePush_ = false;
  // Skips fdatasync when no bytes have reached the kernel since the last sync.
  if (sync && unsynced_) {
    if (::fdatasync(fd_) != 0) return HrFromErrno(errno);
    unsynced_ = false;
  }
  if (hiddenAt_ >= 0) {
    // Shown by one write of four bytes, after everything the box holds.
    const ssize_t n = ::pwrite(fd_, hiddenType_, sizeof hiddenType_, hiddenAt_ + 4);
    if (n != static_cast<ssize_t>(sizeof hiddenType_)) return HrFromErrno(n < 0 ? errno : EIO);
    hiddenAt_ = -1;
    // A second sync puts the restored type on disk as well.
    if (sync && ::fdatasync(fd_) != 0) return HrFromErrno(errno);
  }
  return S_OK;
}

HRESULT AvioFileOutput::Close(bool sync) {
  HRESULT hr = S_OK;
  if (avio_) {
    hr = Push(sync);
    // avio_context_free leaves the buffer, so it is freed here first.
    av_freep(&avio_->buffer);
    avio_context_free(&avio_);
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && Succeeded(hr)) hr = HrFromErrno(errno);
    fd_ = -1;
  }
  unsynced_ = writtenSincePush_ = false;
  hiddenAt_ = -1;
  position_ = 0;
  return hr;
}

int AvioFileOutput::Write(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<AvioFileOutput*>(opaque);
  std::vector<uint8_t> masked;
  // Bytes 4 to 7 of the first chunk after a push are taken as the box type. Only a copy is
  // changed, so the muxer's buffer stays as it was.
  if (self->wholePushes_ && !self->writtenSincePush_ && size >= 8) {
    masked.assign(buf, buf + size);
    std::memcpy(self->hiddenType_, buf + 4, 4);
    std::memcpy(masked.data() + 4, "free", 4);
    self->hiddenAt_ = self->position_;
    buf = masked.data();
  }
  self->writtenSincePush_ = true;
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(self->fd_, buf + done, static_cast<size_t>(size - done));
    // A write cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR(EIO);
    done += static_cast<int>(n);
    self->position_ += n;
    self->unsynced_ = true;
  }
  return size;
}

int64_t AvioFileOutput::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<AvioFileOutput*>(opaque);
  // AVSEEK_SIZE asks for the file's size and does not move the offset.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(self->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  // AVSEEK_FORCE is only a hint, so it is removed before lseek.
  const off_t at = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
  if (at < 0) return AVERROR(errno);
  self->position_ = at;
  return at;
}

}  // namespace ovix::platform
