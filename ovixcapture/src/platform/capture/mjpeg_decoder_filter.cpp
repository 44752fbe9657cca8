#include "platform/capture/mjpeg_decoder_filter.h"

#include <turbojpeg.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/log.h"
#include "core/log_tags.h"
#include "platform/capture/filter_graph.h"

namespace ovix::platform {
namespace {

// A camera sending broken frames would fill the log at its frame rate.
constexpr uint64_t kDropLogEvery = 30;

struct TurboJpegDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};

class MjpegDecoderFilter final : public GraphFilter {
 public:
  MjpegDecoderFilter() : input_(*this), output_(*this), decompressor_(tjInitDecompress()) {}
  std::vector<Pin*> Pins() override { return {&input_, &output_}; }

 private:
  class InputPin final : public GraphInputPin {
   public:
    explicit InputPin(MjpegDecoderFilter& decoder) : GraphInputPin(decoder), decoder_(decoder) {}
    HRESULT QueryAccept(const MediaType& type) override {
      const bool mjpg = type.major == MajorType::Video && type.subtype == subtype::kMJPG;
      return mjpg && type.width > 0 && type.height != 0 ? S_OK : S_FALSE;
    }
    HRESULT Receive(const uint8_t* data, size_t length, int64_t sampleTime) override {
      return decoder_.Decode(data, length, sampleTime);
    }

   private:
    MjpegDecoderFilter& decoder_;
  };

  class OutputPin final : public GraphOutputPin {
   public:
    explicit OutputPin(MjpegDecoderFilter& decoder) : GraphOutputPin(decoder), decoder_(decoder) {}
    HRESULT EnumMediaTypes(std::vector<MediaType>& out) override {
      out.clear();
      MediaType in;
      if (Failed(decoder_.input_.ConnectionMediaType(in))) return S_OK;
      out.push_back(VideoType(subtype::kRGB32, in.width, std::abs(in.height), in.avgTimePerFrame));
      return S_OK;
    }
    // RGB32 at the input's size, either row order.
    HRESULT QueryAccept(const MediaType& type) override {
      MediaType in;
      if (Failed(decoder_.input_.ConnectionMediaType(in))) return S_FALSE;
      const bool ok = type.major == MajorType::Video && type.subtype == subtype::kRGB32 &&
                      type.formatType == FormatKind::VideoInfo && type.width == in.width &&
                      std::abs(type.height) == std::abs(in.height);
      return ok ? S_OK : S_FALSE;
    }

   private:
    MjpegDecoderFilter& decoder_;
  };

  // On the streaming thread, one buffer at a time: the picture buffer is
  // reused from one buffer to the next.
  HRESULT Decode(const uint8_t* data, size_t length, int64_t sampleTime) {
    if (!IsRunning()) return kVfwWrongState;
    MediaType out;
    if (Failed(output_.ConnectionMediaType(out))) return VFW_E_NOT_CONNECTED;
    if (!decompressor_ || !data || length == 0 || length > ULONG_MAX) return S_FALSE;

    const auto size = static_cast<unsigned long>(length);
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decompressor_.get(), data, size, &width, &height, &subsampling, &colorspace) != 0) {
      return Drop("header");
    }
    if (width != out.width || height != std::abs(out.height)) return Drop("size");

    const int pitch = width * 4;
    pixels_.resize(static_cast<size_t>(pitch) * static_cast<size_t>(height));
    const int flags = TJFLAG_STOPONWARNING | (out.height > 0 ? TJFLAG_BOTTOMUP : 0);
    // A truncated or corrupt scan stops with a warning: the half-decoded
    // picture is never delivered, so no stale rows reach the consumer.
    if (tjDecompress2(decompressor_.get(), data, size, pixels_.data(), width, pitch, height, TJPF_BGRA, flags) != 0) {
      return Drop("data");
    }
    return output_.Deliver(pixels_.data(), pixels_.size(), sampleTime);
  }

  // A decompressor that failed part-way (a frame cut inside its headers)
  // can refuse the whole frames after it; a fresh one starts clean.
  HRESULT Drop(const char* reason) {
    decompressor_.reset(tjInitDecompress());
    const uint64_t n = ++dropped_;
    if (n == 1 || n % kDropLogEvery == 0)
      OVIX_LOG(kTagVideoInput, "MJPG frame dropped reason=%s count=%llu", reason, static_cast<unsigned long long>(n));
    return S_FALSE;
  }

  InputPin input_;
  OutputPin output_;
  std::unique_ptr<void, TurboJpegDestroy> decompressor_;
  std::vector<uint8_t> pixels_;
  uint64_t dropped_ = 0;  // streaming thread only
};

}  // namespace

std::shared_ptr<Filter> MakeMjpegDecoderFilter() { return std::make_shared<MjpegDecoderFilter>(); }

}  // namespace ovix::platform
