// The image encoder of the platform layer: packed B, G, R, A pixels into a
// 24-bit BMP file (written here) or a JPEG file (libjpeg-turbo). The fourth
// byte of each pixel is dropped.
//
// The work runs in the steps an imaging component's encoder goes through,
// each asking the fault points under its own name (kImageEncoderSteps), so
// tests can fail any of them. The file is written at the final path as it
// goes: a failure after the file was opened may leave part of it behind.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/hresult.h"

namespace ovix::platform {

enum class ImageFileFormat { Bmp = 1, Jpeg = 2 };

// The steps in the order they run.
inline constexpr const char* kImageEncoderSteps[] = {
    "CreateImagingFactory", "CreateStream",  "InitializeFromFilename", "CreateEncoder",
    "EncoderInitialize",    "CreateNewFrame", "FrameInitialize",       "SetSize",
    "SetPixelFormat",       "WritePixels",   "FrameCommit",            "EncoderCommit",
};

// JPEG quality: libjpeg's own default (jpeg_set_defaults), with its default
// 4:2:0 chroma subsampling.
inline constexpr int kJpegQuality = 75;
// BMP resolution fields: 72 dots per inch.
inline constexpr int32_t kBmpPixelsPerMeter = 2835;

// Writes width x height pixels (rows of rowStride bytes, top row first) to
// the UTF-8 path, creating or replacing the file. S_OK; E_INVALIDARG for an
// empty path, null pixels, a size or stride of 0 or less, a stride shorter
// than a row or a picture too large for the format; an errno-derived code
// when the file cannot be created or written; E_OUTOFMEMORY or E_FAIL when
// the JPEG compressor fails; or what a fault point returned.
HRESULT WriteBgraImage(const std::string& path, ImageFileFormat format, const uint8_t* bgra, int width, int height,
                       int rowStride);

}  // namespace ovix::platform
