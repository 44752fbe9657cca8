/*
 * Opens media for decoding behind fault points, in the same way as the sink writer.
 * CreateSourceReaderFromUrl uses the factory of the newest live ScopedSourceReaderOverride, or the
 * libav backend when there is none, then wraps the reader so each call first checks its named
 * fault point. The overrides form a mutex-guarded stack through one global head pointer, pushed by
 * constructors and popped by destructors in reverse order. SourceReaderWithFaultPoints exposes the
 * same wrapping for readers made by other means.
 */
#include "platform/media/source_reader.h"

#include <mutex>

#include "platform/base/fault_points.h"
#include "platform/base/sys.h"
#include "platform/media/linux/source_reader_libav.h"

namespace ovix::platform {
namespace {

// Puts the fault points in front of any backend, so the callers' failure
// paths are reachable with the real reader as well as with fakes.
class FaultPointSourceReader final : public SourceReader {
 public:
  explicit FaultPointSourceReader(std::unique_ptr<SourceReader> inner) : inner_(std::move(inner)) {}

  HRESULT GetNativeMediaType(uint32_t stream, uint32_t typeIndex, ReaderMediaType& out) override {
    // A failing fault point skips the backend call entirely, leaving out as it was.
    if (HRESULT hr = FaultCheck("GetNativeMediaType"); Failed(hr)) return hr;
    return inner_->GetNativeMediaType(stream, typeIndex, out);
  }
  HRESULT SetStreamSelection(uint32_t stream, bool selected) override {
    if (HRESULT hr = FaultCheck("SetStreamSelection"); Failed(hr)) return hr;
    return inner_->SetStreamSelection(stream, selected);
  }
  HRESULT SetCurrentMediaType(uint32_t stream, const StreamType& type) override {
    if (HRESULT hr = FaultCheck("SetCurrentMediaType"); Failed(hr)) return hr;
    return inner_->SetCurrentMediaType(stream, type);
  }
  HRESULT GetCurrentMediaType(uint32_t stream, ReaderMediaType& out) override {
    if (HRESULT hr = FaultCheck("GetCurrentMediaType"); Failed(hr)) return hr;
    return inner_->GetCurrentMediaType(stream, out);
  }
  HRESULT GetPresentationDuration(std::optional<int64_t>& out) override {
    // This fault point is named "GetPresentationAttribute", not after the method, so tests must
    // inject under that name.
    if (HRESULT hr = FaultCheck("GetPresentationAttribute"); Failed(hr)) return hr;
    return inner_->GetPresentationDuration(out);
  }
  HRESULT ReadSample(uint32_t stream, ReaderSample& out) override {
    if (HRESULT hr = FaultCheck("ReadSample"); Failed(hr)) return hr;
    return inner_->ReadSample(stream, out);
  }
  HRESULT SetCurrentPosition(int64_t position) override {
    if (HRESULT hr = FaultCheck("SetCurrentPosition"); Failed(hr)) return hr;
    return inner_->SetCurrentPosition(position);
  }
  HRESULT Flush(uint32_t stream) override {
    if (HRESULT hr = FaultCheck("Flush"); Failed(hr)) return hr;
    return inner_->Flush(stream);
  }

 private:
  std::unique_ptr<SourceReader> inner_;
};

std::mutex g_overrideMutex;
ScopedSourceReaderOverride* g_override = nullptr;

}  // namespace

// Wrapping a reader that is already wrapped makes each call check its fault point twice.
std::unique_ptr<SourceReader> SourceReaderWithFaultPoints(std::unique_ptr<SourceReader> inner) {
  return std::make_unique<FaultPointSourceReader>(std::move(inner));
}

HRESULT CreateSourceReaderFromUrl(const std::u16string& url, const SourceReaderAttributes* attributes,
                                  std::unique_ptr<SourceReader>& out) {
  // Reset first, so every failure path leaves out null.
  out.reset();
  if (HRESULT hr = FaultCheck("MFCreateSourceReaderFromURL"); Failed(hr)) return hr;
  if (url.empty()) return E_INVALIDARG;
  ScopedSourceReaderOverride::Factory factory;
  {
    std::lock_guard lock(g_overrideMutex);
    // The factory is copied under the lock and run unlocked, so it survives its override ending
    // and may create or end overrides itself.
    if (g_override) factory = g_override->factory();
  }
  std::unique_ptr<SourceReader> reader;
  HRESULT hr = S_OK;
  if (factory) {
    hr = factory(url, attributes, reader);
  } else {
    std::string utf8;
    // Conversion is needed only for the libav backend; factories receive the UTF-16 url unchanged.
    if (!sys::Utf16ToUtf8(url, utf8)) return E_INVALIDARG;
    hr = CreateLibavSourceReader(utf8, attributes, reader);
  }
  if (Failed(hr)) return hr;
  // A success that delivers no reader becomes E_POINTER rather than handing out a wrapper around
  // null.
  if (!reader) return E_POINTER;
  out = SourceReaderWithFaultPoints(std::move(reader));
  return S_OK;
}

ScopedSourceReaderOverride::ScopedSourceReaderOverride(Factory factory) : factory_(std::move(factory)) {
  std::lock_guard lock(g_overrideMutex);
  // Pushes this override; the previous head is kept for the destructor to restore.
  previous_ = g_override;
  g_override = this;
}

ScopedSourceReaderOverride::~ScopedSourceReaderOverride() {
  std::lock_guard lock(g_overrideMutex);
  // Restores the head saved at construction, which is correct only when overrides end newest
  // first.
  g_override = previous_;
}

}  // namespace ovix::platform
