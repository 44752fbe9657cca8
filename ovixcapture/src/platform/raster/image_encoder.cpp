/*
 * Writes caller-owned B, G, R, A pixels to a file as a 24-bit BMP or as a JPEG. WriteBgraImage
 * checks its arguments and hands them to an Encode object, whose Run calls the steps strictly in
 * order; each step first asks its fault point, and Run stops at the first failure code. SetSize
 * must run before WritePixels because it computes the BMP row and image sizes that WriteBmp uses.
 * For JPEG, the compressor fills its own buffer in WritePixels and FrameCommit copies that buffer
 * to the file. Encode's destructor releases whatever file, buffer or compressor is still held
 * after any early return.
 */
#include "platform/raster/image_encoder.h"

#include <turbojpeg.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/base/fault_points.h"

namespace ovix::platform {
namespace {

// A 14-byte file header plus a 40-byte info header; the pixel data starts right after them, at
// offset 54.
constexpr uint32_t kBmpHeaderBytes = 14 + 40;
// The largest side a JPEG frame header can state.
constexpr int kJpegMaxSide = 65535;

// Callers zero errno before the call they check, so a failing call that set no errno still reports
// EIO rather than success.
HRESULT LastErrno() { return HrFromErrno(errno != 0 ? errno : EIO); }

// Little-endian, the byte order of the BMP header fields; only the low 16 bits of v are written.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// One encode, step by step; owns the file and the compressor.
class Encode {
 public:
  // Only the pointer to the pixels is kept, so they must stay valid until Run returns.
  Encode(ImageFileFormat format, const uint8_t* bgra, int width, int height, int rowStride)
      : format_(format), bgra_(bgra), width_(width), height_(height), stride_(rowStride) {}
  Encode(const Encode&) = delete;
  Encode& operator=(const Encode&) = delete;
  ~Encode() {
    if (file_) std::fclose(file_);
    if (jpeg_) tjFree(jpeg_);
    if (compressor_) tjDestroy(compressor_);
  }

  // Fault points named after steps that do no work here still run, so every name in
  // kImageEncoderSteps can be failed in its place in the sequence.
  HRESULT Run(const std::string& path) {
    HRESULT hr;
    if (hr = FaultCheck("CreateImagingFactory"); Failed(hr)) return hr;
    if (hr = FaultCheck("CreateStream"); Failed(hr)) return hr;
    if (hr = OpenFile(path); Failed(hr)) return hr;
    if (hr = CreateEncoder(); Failed(hr)) return hr;
    if (hr = FaultCheck("EncoderInitialize"); Failed(hr)) return hr;
    if (hr = FaultCheck("CreateNewFrame"); Failed(hr)) return hr;
    if (hr = FaultCheck("FrameInitialize"); Failed(hr)) return hr;
    if (hr = SetSize(); Failed(hr)) return hr;
    if (hr = FaultCheck("SetPixelFormat"); Failed(hr)) return hr;
    if (hr = WritePixels(); Failed(hr)) return hr;
    if (hr = FrameCommit(); Failed(hr)) return hr;
    return EncoderCommit();
  }

 private:
  HRESULT OpenFile(const std::string& path) {
    if (HRESULT hr = FaultCheck("InitializeFromFilename"); Failed(hr)) return hr;
    errno = 0;
    // The w creates or truncates the file; the e flag is a glibc extension that asks for
    // close-on-exec.
    file_ = std::fopen(path.c_str(), "wbe");
    return file_ ? S_OK : LastErrno();
  }

  HRESULT CreateEncoder() {
    if (HRESULT hr = FaultCheck("CreateEncoder"); Failed(hr)) return hr;
    if (format_ == ImageFileFormat::Jpeg) {
      compressor_ = tjInitCompress();
      if (!compressor_) return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HRESULT SetSize() {
    if (HRESULT hr = FaultCheck("SetSize"); Failed(hr)) return hr;
    // JPEG sizes are checked against the 16-bit limit of the frame header, BMP sizes against the
    // 32-bit header fields below.
    if (format_ == ImageFileFormat::Jpeg) return width_ <= kJpegMaxSide && height_ <= kJpegMaxSide ? S_OK : E_INVALIDARG;
    // Rows of B, G, R padded to 4 bytes; the sizes must fit the header's
    // 32-bit fields.
    bmpRowBytes_ = (uint64_t{3} * static_cast<uint64_t>(width_) + 3) & ~uint64_t{3};
    // Example: width 5 gives 15 bytes rounded up to 16 per row; height 3 then gives 48 image bytes
    // and a 102-byte file.
    bmpImageBytes_ = bmpRowBytes_ * static_cast<uint64_t>(height_);
    return bmpImageBytes_ + kBmpHeaderBytes <= UINT32_MAX ? S_OK : E_INVALIDARG;
  }

  HRESULT WritePixels() {
    if (HRESULT hr = FaultCheck("WritePixels"); Failed(hr)) return hr;
    return format_ == ImageFileFormat::Jpeg ? CompressJpeg() : WriteBmp();
  }

  HRESULT FrameCommit() {
    if (HRESULT hr = FaultCheck("FrameCommit"); Failed(hr)) return hr;
    if (format_ != ImageFileFormat::Jpeg) return S_OK;
    errno = 0;
    // The whole jpegBytes_ buffer goes out in one write, and a short write counts as a failure.
    return std::fwrite(jpeg_, 1, jpegBytes_, file_) == jpegBytes_ ? S_OK : LastErrno();
  }

  HRESULT EncoderCommit() {
    if (HRESULT hr = FaultCheck("EncoderCommit"); Failed(hr)) return hr;
    // Closing flushes: a full disk shows here.
    std::FILE* f = file_;
    // file_ is cleared before closing, so the destructor never closes the stream a second time,
    // even when fclose fails.
    file_ = nullptr;
    errno = 0;
    return std::fclose(f) == 0 ? S_OK : LastErrno();
  }

  HRESULT CompressJpeg() {
    // The fourth byte of each pixel is skipped by the compressor itself.
    unsigned long bytes = 0;
    // jpeg_ starts null, so tjCompress2 allocates it; the destructor frees it with tjFree. On
    // failure, a buffer that is still null is taken to mean that allocation failed.
    if (tjCompress2(compressor_, bgra_, width_, stride_, height_, TJPF_BGRX, &jpeg_, &bytes, TJSAMP_420, kJpegQuality,
                    0) != 0)
      return jpeg_ ? E_FAIL : E_OUTOFMEMORY;
    jpegBytes_ = bytes;
    return S_OK;
  }

  HRESULT WriteBmp() {
    uint8_t header[kBmpHeaderBytes] = {};
    header[0] = 'B';
    header[1] = 'M';
    // This fits in 32 bits because SetSize refused any larger total.
    Put32(header + 2, static_cast<uint32_t>(kBmpHeaderBytes + bmpImageBytes_));  // bfSize
    Put32(header + 10, kBmpHeaderBytes);                                          // bfOffBits
    Put32(header + 14, 40);                                                       // biSize
    Put32(header + 18, static_cast<uint32_t>(width_));
    Put32(header + 22, static_cast<uint32_t>(height_));  // positive: bottom-up rows
    Put16(header + 26, 1);                               // biPlanes
    Put16(header + 28, 24);                              // biBitCount
    Put32(header + 30, 0);                               // BI_RGB
    Put32(header + 34, static_cast<uint32_t>(bmpImageBytes_));
    Put32(header + 38, static_cast<uint32_t>(kBmpPixelsPerMeter));
    Put32(header + 42, static_cast<uint32_t>(kBmpPixelsPerMeter));
    errno = 0;
    if (std::fwrite(header, 1, sizeof header, file_) != sizeof header) return LastErrno();

    // The row is zeroed once. The loop only overwrites its first 3 * width bytes, so the padding
    // bytes stay zero for every row.
    std::vector<uint8_t> row;
    try {
      row.assign(static_cast<size_t>(bmpRowBytes_), 0);
    } catch (const std::exception&) {
      return E_OUTOFMEMORY;
    }
    // Rows go out bottom-up, last source row first, to match the positive height in the header.
    for (int y = height_ - 1; y >= 0; --y) {
      const uint8_t* src = bgra_ + static_cast<ptrdiff_t>(stride_) * y;
      uint8_t* dst = row.data();
      for (int x = 0; x < width_; ++x, src += 4, dst += 3) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
      }
      if (std::fwrite(row.data(), 1, row.size(), file_) != row.size()) return LastErrno();
    }
    return S_OK;
  }

  const ImageFileFormat format_;
  const uint8_t* const bgra_;
  const int width_, height_, stride_;
  std::FILE* file_ = nullptr;
  tjhandle compressor_ = nullptr;
  unsigned char* jpeg_ = nullptr;
  size_t jpegBytes_ = 0;
  uint64_t bmpRowBytes_ = 0, bmpImageBytes_ = 0;
};

}  // namespace

HRESULT WriteBgraImage(const std::string& path, ImageFileFormat format, const uint8_t* bgra, int width, int height,
                       int rowStride) {
  // The stride is compared in 64 bits so that 4 * width cannot overflow int; for example, width
  // 100 needs a stride of at least 400.
  if (path.empty() || !bgra || width < 1 || height < 1 || rowStride < 1 ||
      static_cast<int64_t>(rowStride) < int64_t{4} * width)
    return E_INVALIDARG;
  if (format != ImageFileFormat::Bmp && format != ImageFileFormat::Jpeg) return E_INVALIDARG;
  // Encode lives on the stack, so its destructor cleans up after Run on every return path.
  Encode encode(format, bgra, width, height, rowStride);
  return encode.Run(path);
}

}  // namespace ovix::platform
