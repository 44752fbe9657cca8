// Media buffers and samples, as the platform's encoders and writers pass
// them: blocks of memory with a valid length, gathered into a sample with an
// optional time, duration and the attributes the writers read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/hresult.h"

namespace ovix::platform {

// A block of memory with a valid length within its capacity.
class MediaBuffer {
 public:
  explicit MediaBuffer(uint32_t maxLength) : bytes_(maxLength) {}

  // The memory stays valid while the buffer lives; Lock only pairs with
  // Unlock so callers keep the order the design asks for.
  HRESULT Lock(uint8_t*& data, uint32_t* maxLength, uint32_t* currentLength);
  HRESULT Unlock();
  uint32_t MaxLength() const { return static_cast<uint32_t>(bytes_.size()); }
  uint32_t CurrentLength() const { return length_; }
  // E_INVALIDARG beyond the capacity.
  HRESULT SetCurrentLength(uint32_t length);
  uint8_t* Data() { return bytes_.data(); }
  const uint8_t* Data() const { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t length_ = 0;
  int locks_ = 0;
};

// A picture that lives on the GPU device a writer was created with (the
// renderer's NV12 render target). Writers that cannot read such a picture
// refuse the sample, and the caller copies the picture to memory instead.
class GpuPicture {
 public:
  virtual ~GpuPicture() = default;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
};

// A media sample: buffers in order, an optional time and duration (100 ns),
// and the attributes writers read.
class MediaSample {
 public:
  void AddBuffer(std::shared_ptr<MediaBuffer> buffer) { buffers_.push_back(std::move(buffer)); }
  size_t BufferCount() const { return buffers_.size(); }
  std::shared_ptr<MediaBuffer> Buffer(size_t index) const {
    return index < buffers_.size() ? buffers_[index] : nullptr;
  }
  uint32_t TotalLength() const;
  // The sample's bytes in one buffer: the only buffer as it is, several
  // joined into a new one that then replaces them. E_FAIL without buffers.
  HRESULT ConvertToContiguousBuffer(std::shared_ptr<MediaBuffer>& out);

  void SetSampleTime(int64_t t) { time_ = t; }
  void SetSampleDuration(int64_t d) { duration_ = d; }
  std::optional<int64_t> SampleTime() const { return time_; }
  std::optional<int64_t> SampleDuration() const { return duration_; }

  // Compressed samples: whether decoding can start here (a key frame).
  void SetCleanPoint(bool cleanPoint) { cleanPoint_ = cleanPoint; }
  std::optional<bool> CleanPoint() const { return cleanPoint_; }
  // Uncompressed pictures for an encoder: encode this one as a key frame.
  void SetEncodeAsKeyFrame(bool key) { encodeAsKeyFrame_ = key; }
  bool EncodeAsKeyFrame() const { return encodeAsKeyFrame_; }
  // A picture on the GPU instead of buffers in memory.
  void SetGpuPicture(std::shared_ptr<GpuPicture> picture) { gpuPicture_ = std::move(picture); }
  const std::shared_ptr<GpuPicture>& Picture() const { return gpuPicture_; }

 private:
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
  std::optional<int64_t> time_;
  std::optional<int64_t> duration_;
  std::optional<bool> cleanPoint_;
  bool encodeAsKeyFrame_ = false;
  std::shared_ptr<GpuPicture> gpuPicture_;
};

// A sample holding one new buffer of capacity bytes, optionally filled.
std::shared_ptr<MediaSample> CreateSampleWithBuffer(uint32_t capacity, const void* data = nullptr,
                                                    uint32_t length = 0);

// The platform's creation calls, each behind its fault point
// ("MFCreateMemoryBuffer", "MFCreateSample"): out is set only on success.
HRESULT CreateMemoryBuffer(uint32_t maxLength, std::shared_ptr<MediaBuffer>& out);
HRESULT CreateSample(std::shared_ptr<MediaSample>& out);
// A new sample holding a copy of length bytes, through both calls above.
HRESULT CreateSampleCopying(const void* data, uint32_t length, std::shared_ptr<MediaSample>& out);

}  // namespace ovix::platform
