// The built-in source reader: libavformat's demuxers, libavcodec's decoders
// (threaded), libswscale for pictures the decoder does not hand out as NV12
// and libswresample for PCM at the asked rate and channel count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/media/source_reader.h"

namespace ovix::platform {

// Opens the file (or any location libavformat reads) at utf8Path.
HRESULT CreateLibavSourceReader(const std::string& utf8Path, const SourceReaderAttributes* attributes,
                                std::unique_ptr<SourceReader>& out);

// Reads a file held in memory (size bytes at data, which must outlive the
// reader), as the fuzz target feeds it.
HRESULT CreateLibavSourceReaderFromMemory(const uint8_t* data, size_t size, std::unique_ptr<SourceReader>& out);

}  // namespace ovix::platform
