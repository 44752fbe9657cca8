/*
 * Implements the buffer and sample types: a buffer hands out its memory while counting locks and
 * keeps its valid length within its capacity, and a sample sums or joins its buffers in order. Two
 * creation calls first consult a named fault point and return its failure, and CreateSampleCopying
 * goes through both.
 */
#include "platform/media/media_sample.h"

#include <cstring>

#include "platform/base/fault_points.h"

namespace ovix::platform {

HRESULT MediaBuffer::Lock(uint8_t*& data, uint32_t* maxLength, uint32_t* currentLength) {
  data = bytes_.data();
  if (maxLength) *maxLength = MaxLength();
  if (currentLength) *currentLength = length_;
  // Only a count is kept; the memory stays valid without a lock, and Unlock with no lock
  // outstanding returns E_UNEXPECTED.
  ++locks_;
  return S_OK;
}

HRESULT MediaBuffer::Unlock() {
  if (locks_ == 0) return E_UNEXPECTED;
  --locks_;
  return S_OK;
}

HRESULT MediaBuffer::SetCurrentLength(uint32_t length) {
  if (length > MaxLength()) return E_INVALIDARG;
  length_ = length;
  return S_OK;
}

uint32_t MediaSample::TotalLength() const {
  uint32_t total = 0;
  for (const auto& b : buffers_) total += b->CurrentLength();
  return total;
}

HRESULT MediaSample::ConvertToContiguousBuffer(std::shared_ptr<MediaBuffer>& out) {
  out.reset();
  if (buffers_.empty()) return E_FAIL;
  // One buffer is handed out as it is, uncopied. Several are joined in order: valid lengths 3 and
  // 5 give one buffer of 8 holding the second's bytes from offset 3, which then replaces them all.
  if (buffers_.size() > 1) {
    auto joined = std::make_shared<MediaBuffer>(TotalLength());
    uint32_t at = 0;
    for (const auto& b : buffers_) {
      // An empty buffer is skipped, so no copy is made from it.
      if (b->CurrentLength() > 0) std::memcpy(joined->Data() + at, b->Data(), b->CurrentLength());
      at += b->CurrentLength();
    }
    joined->SetCurrentLength(at);
    buffers_.assign(1, std::move(joined));
  }
  out = buffers_.front();
  return S_OK;
}

std::shared_ptr<MediaSample> CreateSampleWithBuffer(uint32_t capacity, const void* data, uint32_t length) {
  auto buffer = std::make_shared<MediaBuffer>(capacity);
  // Data that does not fit, or none, leaves the buffer empty at length 0, with no error.
  if (data && length > 0 && length <= capacity) {
    std::memcpy(buffer->Data(), data, length);
    buffer->SetCurrentLength(length);
  }
  auto sample = std::make_shared<MediaSample>();
  sample->AddBuffer(std::move(buffer));
  return sample;
}

HRESULT CreateMemoryBuffer(uint32_t maxLength, std::shared_ptr<MediaBuffer>& out) {
  if (HRESULT hr = FaultCheck("MFCreateMemoryBuffer"); Failed(hr)) return hr;
  out = std::make_shared<MediaBuffer>(maxLength);
  return S_OK;
}

HRESULT CreateSample(std::shared_ptr<MediaSample>& out) {
  if (HRESULT hr = FaultCheck("MFCreateSample"); Failed(hr)) return hr;
  out = std::make_shared<MediaSample>();
  return S_OK;
}

HRESULT CreateSampleCopying(const void* data, uint32_t length, std::shared_ptr<MediaSample>& out) {
  std::shared_ptr<MediaBuffer> buffer;
  std::shared_ptr<MediaSample> sample;
  HRESULT hr = CreateMemoryBuffer(length, buffer);
  if (Succeeded(hr)) hr = CreateSample(sample);
  // Either failure returns before out is touched.
  if (Failed(hr)) return hr;
  // A length of 0 copies nothing, so data may then be null.
  if (length > 0) std::memcpy(buffer->Data(), data, length);
  buffer->SetCurrentLength(length);
  sample->AddBuffer(std::move(buffer));
  out = std::move(sample);
  return S_OK;
}

}  // namespace ovix::platform
