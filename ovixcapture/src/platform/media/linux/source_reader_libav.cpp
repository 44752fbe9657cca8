// Demuxing and decoding run on the caller's thread, a packet at a time, until
// a sample of the asked stream is ready; the decoders keep their own worker
// threads. Pictures are laid out as Media Foundation's decoders lay them out:
// the coded size padded to whole macroblocks for the codecs that code in
// them, a pitch of whole 16-byte units, chroma after pitch x coded height.
#include "platform/media/linux/source_reader_libav.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/capture/media_type.h"
#include "platform/media/libav_errors.h"
#include "platform/media/libav_ptr.h"

namespace ovix::platform {
namespace {

constexpr AVRational kHundredNs{1, 10'000'000};
// Packets read for one sample before the file is taken as undecodable: a
// stream that never yields anything must not keep the reader busy for ever.
constexpr int kMaxPacketsPerRead = 20'000;
// Failed packet reads in a row before the file is taken as ended there.
constexpr int kMaxReadErrors = 256;
constexpr int kIoBufferSize = 32 * 1024;
// Sample rates taken in and given out. A file may claim any rate; one far
// outside these would have the resampler build filters or buffers of
// gigabytes (a 544 MHz track down to 48 kHz, or 1 Hz up to it).
constexpr int kMinAudioRate = 1000;
constexpr int kMaxAudioRate = 768'000;
bool AudioRateInRange(int64_t rate) { return rate >= kMinAudioRate && rate <= kMaxAudioRate; }

struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct AvioFree {
  void operator()(AVIOContext* c) const {
    if (!c) return;
    av_freep(&c->buffer);
    avio_context_free(&c);
  }
};

// A file held in memory, read through a custom I/O context.
struct MemoryInput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

int MemoryRead(void* opaque, uint8_t* buf, int n) {
  auto* in = static_cast<MemoryInput*>(opaque);
  if (n <= 0) return 0;
  if (in->pos >= in->size) return AVERROR_EOF;
  const size_t count = std::min(static_cast<size_t>(n), in->size - in->pos);
  std::memcpy(buf, in->data + in->pos, count);
  in->pos += count;
  return static_cast<int>(count);
}

int64_t MemorySeek(void* opaque, int64_t offset, int whence) {
  auto* in = static_cast<MemoryInput*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(in->size);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(in->pos);
  else if (whence == SEEK_END) base = static_cast<int64_t>(in->size);
  else if (whence != SEEK_SET) return AVERROR(EINVAL);
  if (offset > INT64_MAX - base) return AVERROR(EINVAL);
  const int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(in->size)) return AVERROR(EINVAL);
  in->pos = static_cast<size_t>(target);
  return target;
}

uint32_t SubtypeOf(const AVCodecParameters* par) {
  switch (par->codec_id) {
    case AV_CODEC_ID_H264: return subtype::kH264;
    case AV_CODEC_ID_MJPEG: return subtype::kMJPG;
    case AV_CODEC_ID_AAC: return subtype::kAudioAac;
    case AV_CODEC_ID_PCM_S16LE: return subtype::kAudioPcm;
    case AV_CODEC_ID_PCM_F32LE: return subtype::kAudioFloat;
    default: return par->codec_tag;
  }
}

// Codecs that code whole 16 x 16 macroblocks: their decoders hand out the
// padded picture.
bool CodesMacroblocks(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_H263:
    case AV_CODEC_ID_VC1:
    case AV_CODEC_ID_WMV3:
      return true;
    default:
      return false;
  }
}

int AlignUp(int v, int a) { return (v + a - 1) / a * a; }

// The stream's frame rate: its average, else its base rate; 0/0 when neither.
AVRational FrameRate(const AVStream* st) {
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) return st->avg_frame_rate;
  if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) return st->r_frame_rate;
  return AVRational{0, 0};
}

struct Stream {
  AVStream* st = nullptr;
  bool selected = false;
  CodecContextPtr codec;
  bool configured = false;
  // Video: the visible size, the coded size and the pitch of the buffers.
  int width = 0, height = 0, codedWidth = 0, codedHeight = 0, pitch = 0;
  std::unique_ptr<SwsContext, SwsFree> sws;
  AVPixelFormat swsFormat = AV_PIX_FMT_NONE;
  int swsWidth = 0, swsHeight = 0;
  bool swsFullRange = false;
  // Picture buffers handed out before; one the caller has let go of is
  // filled again rather than a new one allocated and cleared.
  std::vector<std::shared_ptr<MediaBuffer>> pictureBuffers;
  // Audio: the output and the input the resampler was made for.
  int outRate = 0, outChannels = 0;
  std::unique_ptr<SwrContext, SwrFree> swr;
  int swrFormat = -1, swrRate = 0;
  AVChannelLayout swrLayout{};
  // Reading.
  bool drained = false;
  bool endReported = false;
  bool waitKey = false;              // skip packets up to the next key frame
  int64_t dropBefore = INT64_MIN;    // 100 ns: samples before it are not handed out
  int64_t nextTime = 0;              // 100 ns: where the next sample starts when it says nothing

  ~Stream() { av_channel_layout_uninit(&swrLayout); }
};

class LibavSourceReader final : public SourceReader {
 public:
  ~LibavSourceReader() override {
    streams_.clear();
    format_.reset();
  }

  HRESULT Open(const std::string* path, const uint8_t* data, size_t size) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return E_OUTOFMEMORY;
    if (!path) {
      memory_.data = data;
      memory_.size = size;
      auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
      if (!buffer) {
        avformat_free_context(raw);
        return E_OUTOFMEMORY;
      }
      io_.reset(avio_alloc_context(buffer, kIoBufferSize, 0, &memory_, MemoryRead, nullptr, MemorySeek));
      if (!io_) {
        av_free(buffer);
        avformat_free_context(raw);
        return E_OUTOFMEMORY;
      }
      raw->pb = io_.get();
      raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // On failure avformat_open_input frees the context itself.
    int err = avformat_open_input(&raw, path ? path->c_str() : nullptr, nullptr, nullptr);
    if (err < 0) return HrFromAvError(err);
    format_.reset(raw);
    err = avformat_find_stream_info(raw, nullptr);
    if (err < 0) return HrFromAvError(err);
    if (raw->start_time != AV_NOPTS_VALUE && raw->start_time > 0)
      startOffset_ = av_rescale_q(raw->start_time, AV_TIME_BASE_Q, kHundredNs);
    streams_ = std::vector<Stream>(raw->nb_streams);
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
      streams_[i].st = raw->streams[i];
      raw->streams[i]->discard = AVDISCARD_ALL;
    }
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) return E_OUTOFMEMORY;
    return S_OK;
  }

  HRESULT GetNativeMediaType(uint32_t stream, uint32_t typeIndex, ReaderMediaType& out) override {
    if (stream >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    if (typeIndex > 0) return MF_E_NO_MORE_TYPES;
    out = NativeType(streams_[stream]);
    return S_OK;
  }

  HRESULT SetStreamSelection(uint32_t stream, bool selected) override {
    if (stream == kReaderAllStreams) {
      for (Stream& s : streams_) Select(s, selected);
      return S_OK;
    }
    if (stream >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    Select(streams_[stream], selected);
    return S_OK;
  }

  HRESULT SetCurrentMediaType(uint32_t stream, const StreamType& type) override {
    if (stream >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    Stream& s = streams_[stream];
    const AVCodecParameters* par = s.st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (type.major != MajorType::Video || type.subtype != subtype::kNV12) return MF_E_INVALIDMEDIATYPE;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (type.major != MajorType::Audio || type.subtype != subtype::kAudioPcm) return MF_E_INVALIDMEDIATYPE;
      if (type.bitsPerSample != 0 && type.bitsPerSample != 16) return MF_E_INVALIDMEDIATYPE;
      if (type.numChannels < 1 || type.numChannels > 32) return MF_E_INVALIDMEDIATYPE;
      if (!AudioRateInRange(type.samplesPerSecond)) return MF_E_INVALIDMEDIATYPE;
    } else {
      return MF_E_INVALIDMEDIATYPE;
    }
    if (HRESULT hr = OpenDecoder(s); Failed(hr)) return hr;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      const int w = s.codec->width, h = s.codec->height;
      if (w <= 0 || h <= 0 || w > 16384 || h > 16384) {
        s.codec.reset();
        return MF_E_INVALIDMEDIATYPE;
      }
      s.width = w;
      s.height = h;
      const int align = CodesMacroblocks(par->codec_id) ? 16 : 2;
      s.codedWidth = AlignUp(w, align);
      s.codedHeight = AlignUp(h, align);
      s.pitch = AlignUp(s.codedWidth, 16);
      s.sws.reset();
    } else {
      // An unknown rate (0) is judged frame by frame.
      if (s.codec->sample_rate != 0 && !AudioRateInRange(s.codec->sample_rate)) {
        s.codec.reset();
        return MF_E_INVALIDMEDIATYPE;
      }
      s.outRate = static_cast<int>(type.samplesPerSecond);
      s.outChannels = static_cast<int>(type.numChannels);
      s.swr.reset();
    }
    s.configured = true;
    s.drained = s.endReported = false;
    return S_OK;
  }

  HRESULT GetCurrentMediaType(uint32_t stream, ReaderMediaType& out) override {
    if (stream >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    const Stream& s = streams_[stream];
    if (!s.configured) {
      out = NativeType(s);
      return S_OK;
    }
    out = ReaderMediaType{};
    if (s.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      const AVRational rate = FrameRate(s.st);
      out.type = VideoStreamType(subtype::kNV12, s.codedWidth, s.codedHeight, 0);
      out.type.frameRateNumerator = static_cast<uint32_t>(rate.num);
      out.type.frameRateDenominator = static_cast<uint32_t>(rate.den);
      out.defaultStride = s.pitch;
      VideoArea visible;
      visible.width = s.width;
      visible.height = s.height;
      out.minimumDisplayAperture = visible;
    } else {
      out.type = PcmStreamType(s.outRate, s.outChannels);
    }
    return S_OK;
  }

  HRESULT GetPresentationDuration(std::optional<int64_t>& out) override {
    out.reset();
    if (format_->duration != AV_NOPTS_VALUE) out = av_rescale_q(format_->duration, AV_TIME_BASE_Q, kHundredNs);
    return S_OK;
  }

  HRESULT ReadSample(uint32_t stream, ReaderSample& out) override {
    if (stream != kReaderAnyStream) {
      if (stream >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
      if (!streams_[stream].selected) return MF_E_INVALIDREQUEST;
    }
    bool any = false;
    for (const Stream& s : streams_) any = any || Reading(s);
    if (!any) return MF_E_INVALIDREQUEST;
    for (int packets = 0; packets < kMaxPacketsPerRead; ++packets) {
      if (TakePending(stream, out)) return S_OK;
      if (demuxEnded_) {
        if (HRESULT hr = DrainOrEnd(stream, out); hr != S_FALSE) return hr;
        continue;
      }
      const int err = av_read_frame(format_.get(), packet_.get());
      if (err == AVERROR(EAGAIN)) continue;
      if (err < 0) {
        if (err == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
        // A broken packet is skipped; a file cut short or broken past
        // repair ends where it breaks.
        if (err == AVERROR_EOF || ++readErrors_ > kMaxReadErrors) demuxEnded_ = true;
        continue;
      }
      readErrors_ = 0;
      HRESULT hr = Decode(*packet_);
      av_packet_unref(packet_.get());
      if (Failed(hr)) return hr;
    }
    return MF_E_INVALID_STREAM_DATA;
  }

  HRESULT SetCurrentPosition(int64_t position) override {
    position = std::max<int64_t>(position, 0);
    const int64_t target = av_rescale_q(position + startOffset_, kHundredNs, AV_TIME_BASE_Q);
    int err = av_seek_frame(format_.get(), -1, target, AVSEEK_FLAG_BACKWARD);
    if (err < 0) err = avformat_seek_file(format_.get(), -1, INT64_MIN, target, INT64_MAX, 0);
    if (err < 0) return HrFromAvError(err);
    pending_.clear();
    demuxEnded_ = false;
    readErrors_ = 0;
    for (Stream& s : streams_) {
      Reset(s);
      s.dropBefore = position;
      s.nextTime = position;
    }
    return S_OK;
  }

  HRESULT Flush(uint32_t stream) override {
    if (stream != kReaderAllStreams && stream >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    for (uint32_t i = 0; i < streams_.size(); ++i) {
      if (stream != kReaderAllStreams && stream != i) continue;
      std::erase_if(pending_, [i](const ReaderSample& p) { return p.actualStreamIndex == i; });
      Reset(streams_[i]);
    }
    return S_OK;
  }

 private:
  static bool Reading(const Stream& s) { return s.selected && s.configured; }

  ReaderMediaType NativeType(const Stream& s) const {
    ReaderMediaType t;
    const AVCodecParameters* par = s.st->codecpar;
    t.type.subtype = SubtypeOf(par);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      t.type.major = MajorType::Video;
      t.type.frameWidth = static_cast<uint32_t>(std::max(par->width, 0));
      t.type.frameHeight = static_cast<uint32_t>(std::max(par->height, 0));
      const AVRational rate = FrameRate(s.st);
      t.type.frameRateNumerator = static_cast<uint32_t>(rate.num);
      t.type.frameRateDenominator = static_cast<uint32_t>(rate.den);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      t.type.major = MajorType::Audio;
      t.type.samplesPerSecond = static_cast<uint32_t>(std::max(par->sample_rate, 0));
      t.type.numChannels = static_cast<uint32_t>(std::max(par->ch_layout.nb_channels, 0));
      t.type.bitsPerSample = static_cast<uint32_t>(std::max(par->bits_per_coded_sample, 0));
    } else {
      t.type.major = MajorType::Other;
    }
    return t;
  }

  static void Select(Stream& s, bool selected) {
    s.selected = selected;
    s.st->discard = selected ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }

  static HRESULT OpenDecoder(Stream& s) {
    s.codec.reset();
    s.configured = false;
    const AVCodec* decoder = avcodec_find_decoder(s.st->codecpar->codec_id);
    if (!decoder) return MF_E_TOPO_CODEC_NOT_FOUND;
    CodecContextPtr c(avcodec_alloc_context3(decoder));
    if (!c) return E_OUTOFMEMORY;
    if (avcodec_parameters_to_context(c.get(), s.st->codecpar) < 0) return MF_E_INVALIDMEDIATYPE;
    c->log_level_offset = kQuietCodecLogOffset;
    c->pkt_timebase = s.st->time_base;
    c->thread_count = 0;  // as many as the machine has
    c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(c.get(), decoder, nullptr) < 0) return MF_E_TOPO_CODEC_NOT_FOUND;
    s.codec = std::move(c);
    return S_OK;
  }

  // Back to the state of a fresh start at a position: decoder and
  // converters emptied, nothing ended.
  static void Reset(Stream& s) {
    if (s.codec) avcodec_flush_buffers(s.codec.get());
    s.swr.reset();
    s.drained = s.endReported = false;
    s.waitKey = s.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  }

  bool TakePending(uint32_t stream, ReaderSample& out) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (stream != kReaderAnyStream && it->actualStreamIndex != stream) continue;
      out = std::move(*it);
      pending_.erase(it);
      return true;
    }
    return false;
  }

  // After the last packet: drains a decoder that still holds pictures (S_FALSE:
  // read again), else reports the end of one stream, then of all.
  HRESULT DrainOrEnd(uint32_t stream, ReaderSample& out) {
    for (uint32_t i = 0; i < streams_.size(); ++i) {
      Stream& s = streams_[i];
      if (!Reading(s) || (stream != kReaderAnyStream && stream != i) || s.drained) continue;
      s.drained = true;
      if (avcodec_send_packet(s.codec.get(), nullptr) >= 0)
        if (HRESULT hr = ReceiveFrames(i); Failed(hr)) return hr;
      if (s.swr) EmitAudio(i, nullptr);
      return S_FALSE;
    }
    uint32_t first = UINT32_MAX;
    for (uint32_t i = 0; i < streams_.size(); ++i) {
      Stream& s = streams_[i];
      if (!Reading(s) || (stream != kReaderAnyStream && stream != i)) continue;
      if (first == UINT32_MAX) first = i;
      if (s.endReported) continue;
      s.endReported = true;
      first = i;
      break;
    }
    out = ReaderSample{};
    out.actualStreamIndex = first;
    out.flags = kReaderFlagEndOfStream;
    return S_OK;
  }

  HRESULT Decode(const AVPacket& packet) {
    if (packet.stream_index < 0 || static_cast<size_t>(packet.stream_index) >= streams_.size()) return S_OK;
    Stream& s = streams_[static_cast<size_t>(packet.stream_index)];
    if (!Reading(s) || s.drained) return S_OK;
    if (s.waitKey) {
      if (!(packet.flags & AV_PKT_FLAG_KEY)) return S_OK;
      s.waitKey = false;
    }
    const int err = avcodec_send_packet(s.codec.get(), &packet);
    if (err == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
    // A packet the decoder refuses is broken data: it is skipped.
    return ReceiveFrames(static_cast<uint32_t>(packet.stream_index));
  }

  HRESULT ReceiveFrames(uint32_t index) {
    Stream& s = streams_[index];
    for (;;) {
      const int err = avcodec_receive_frame(s.codec.get(), frame_.get());
      if (err == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
      if (err < 0) return S_OK;  // needs more input, drained, or a broken picture
      if (s.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        EmitPicture(index, *frame_);
      else
        EmitAudio(index, frame_.get());
      av_frame_unref(frame_.get());
    }
  }

  // The frame's start in 100 ns; where the previous one ended when it has no
  // time.
  int64_t FrameTime(const Stream& s, const AVFrame& f) const {
    int64_t pts = f.best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = f.pts;
    if (pts == AV_NOPTS_VALUE) return s.nextTime;
    return av_rescale_q(pts, s.st->time_base, kHundredNs) - startOffset_;
  }

  // The old "J" formats are their plain formats in full range; the scaler
  // warns about them and wants the range said instead.
  static AVPixelFormat WithoutJpegRange(AVPixelFormat format, bool& fullRange) {
    fullRange = true;
    switch (format) {
      case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
      case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
      case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
      case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
      case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
      default: fullRange = false; return format;
    }
  }

  // A scaler to NV12 of the studio range, which is how NV12 is read
  // downstream; full-range pictures (JPEG) are brought into it.
  static SwsContext* NewScaler(int width, int height, AVPixelFormat format, bool fullRange, int outWidth,
                               int outHeight) {
    SwsContext* sws = sws_alloc_context();
    if (!sws) return nullptr;
    av_opt_set_int(sws, "srcw", width, 0);
    av_opt_set_int(sws, "srch", height, 0);
    av_opt_set_int(sws, "src_format", format, 0);
    av_opt_set_int(sws, "src_range", fullRange ? 1 : 0, 0);
    av_opt_set_int(sws, "dstw", outWidth, 0);
    av_opt_set_int(sws, "dsth", outHeight, 0);
    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(sws, "dst_range", 0, 0);
    av_opt_set_int(sws, "sws_flags", SWS_BICUBIC, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
      sws_freeContext(sws);
      return nullptr;
    }
    return sws;
  }

  // A buffer of length bytes for the next picture. The scaler writes the
  // same bytes of every picture and never the padding, so a reused buffer
  // reads like a new one. Only buffers no caller holds any more are reused.
  static std::shared_ptr<MediaBuffer> PictureBuffer(Stream& s, uint32_t length) {
    constexpr size_t kKept = 4;
    for (std::shared_ptr<MediaBuffer>& b : s.pictureBuffers) {
      if (b.use_count() == 1 && b->MaxLength() == length) {
        b->SetCurrentLength(length);
        return b;
      }
    }
    auto buffer = std::make_shared<MediaBuffer>(length);
    buffer->SetCurrentLength(length);
    if (s.pictureBuffers.size() < kKept) {
      s.pictureBuffers.push_back(buffer);
    } else {
      // Takes the place of a free one of another size, if there is one.
      const auto free = std::find_if(s.pictureBuffers.begin(), s.pictureBuffers.end(),
                                     [](const std::shared_ptr<MediaBuffer>& b) { return b.use_count() == 1; });
      if (free != s.pictureBuffers.end()) *free = buffer;
    }
    return buffer;
  }

  void EmitPicture(uint32_t index, const AVFrame& f) {
    Stream& s = streams_[index];
    if (f.width <= 0 || f.height <= 0 || f.format < 0) return;
    const int64_t t = FrameTime(s, f);
    int64_t duration = f.pkt_duration > 0 ? av_rescale_q(f.pkt_duration, s.st->time_base, kHundredNs) : 0;
    s.nextTime = t + duration;
    if (t < s.dropBefore) return;
    const auto source = static_cast<AVPixelFormat>(f.format);
    bool fullRange = false;
    const AVPixelFormat plain = WithoutJpegRange(source, fullRange);
    fullRange = fullRange || f.color_range == AVCOL_RANGE_JPEG;
    if (!s.sws || source != s.swsFormat || f.width != s.swsWidth || f.height != s.swsHeight ||
        fullRange != s.swsFullRange) {
      s.sws.reset(NewScaler(f.width, f.height, plain, fullRange, s.width, s.height));
      if (!s.sws) return;
      s.swsFormat = source;
      s.swsWidth = f.width;
      s.swsHeight = f.height;
      s.swsFullRange = fullRange;
    }
    const size_t lumaBytes = static_cast<size_t>(s.pitch) * static_cast<size_t>(s.codedHeight);
    const auto length = static_cast<uint32_t>(lumaBytes * 3 / 2);
    std::shared_ptr<MediaBuffer> buffer = PictureBuffer(s, length);
    auto sample = std::make_shared<MediaSample>();
    sample->AddBuffer(buffer);
    uint8_t* dst[4] = {buffer->Data(), buffer->Data() + lumaBytes, nullptr, nullptr};
    const int dstStride[4] = {s.pitch, s.pitch, 0, 0};
    if (sws_scale(s.sws.get(), f.data, f.linesize, 0, f.height, dst, dstStride) <= 0) return;
    Push(index, t, duration, std::move(sample));
  }

  // frame null: what the resampler still holds.
  void EmitAudio(uint32_t index, const AVFrame* f) {
    Stream& s = streams_[index];
    int64_t t = s.nextTime;
    if (f) {
      if (f->nb_samples <= 0 || !AudioRateInRange(f->sample_rate) || f->ch_layout.nb_channels <= 0) return;
      t = FrameTime(s, *f);
      if (!s.swr || f->format != s.swrFormat || f->sample_rate != s.swrRate ||
          av_channel_layout_compare(&f->ch_layout, &s.swrLayout) != 0) {
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, s.outChannels);
        AVChannelLayout inLayout{};
        av_channel_layout_copy(&inLayout, &f->ch_layout);
        SwrContext* swr = nullptr;
        const int err = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, s.outRate, &inLayout,
                                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        av_channel_layout_uninit(&inLayout);
        s.swr.reset(swr);
        if (err < 0 || swr_init(swr) < 0) {
          s.swr.reset();
          return;
        }
        s.swrFormat = f->format;
        s.swrRate = f->sample_rate;
        av_channel_layout_uninit(&s.swrLayout);
        av_channel_layout_copy(&s.swrLayout, &f->ch_layout);
      }
      // What the resampler still holds from before comes out first.
      t -= swr_get_delay(s.swr.get(), 10'000'000);
    }
    if (!s.swr) return;
    const int capacity = swr_get_out_samples(s.swr.get(), f ? f->nb_samples : 0);
    if (capacity <= 0) return;
    const size_t frameBytes = static_cast<size_t>(s.outChannels) * 2;
    const auto bytes = static_cast<uint32_t>(static_cast<size_t>(capacity) * frameBytes);
    std::shared_ptr<MediaSample> sample = CreateSampleWithBuffer(bytes);
    std::shared_ptr<MediaBuffer> buffer = sample->Buffer(0);
    uint8_t* out[1] = {buffer->Data()};
    const int n = swr_convert(s.swr.get(), out, capacity, f ? const_cast<const uint8_t**>(f->extended_data) : nullptr,
                              f ? f->nb_samples : 0);
    if (n <= 0) return;
    buffer->SetCurrentLength(static_cast<uint32_t>(static_cast<size_t>(n) * frameBytes));
    const int64_t duration = av_rescale(n, 10'000'000, s.outRate);
    s.nextTime = t + duration;
    if (t + duration <= s.dropBefore) return;
    Push(index, t, duration, std::move(sample));
  }

  void Push(uint32_t index, int64_t t, int64_t duration, std::shared_ptr<MediaSample> sample) {
    sample->SetSampleTime(t);
    if (duration > 0) sample->SetSampleDuration(duration);
    ReaderSample r;
    r.actualStreamIndex = index;
    r.timestamp = t;
    r.sample = std::move(sample);
    pending_.push_back(std::move(r));
  }

  MemoryInput memory_;
  std::unique_ptr<AVIOContext, AvioFree> io_;
  std::unique_ptr<AVFormatContext, FormatClose> format_;
  std::vector<Stream> streams_;
  PacketPtr packet_;
  FramePtr frame_;
  std::deque<ReaderSample> pending_;
  bool demuxEnded_ = false;
  int readErrors_ = 0;
  int64_t startOffset_ = 0;  // 100 ns: the container's first time, taken as 0
};

}  // namespace

HRESULT CreateLibavSourceReader(const std::string& utf8Path, const SourceReaderAttributes*,
                                std::unique_ptr<SourceReader>& out) {
  out.reset();
  struct stat info {};
  // libavformat would open a folder and fail only on reading it.
  if (stat(utf8Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return HrFromErrno(EISDIR);
  auto reader = std::make_unique<LibavSourceReader>();
  if (HRESULT hr = reader->Open(&utf8Path, nullptr, 0); Failed(hr)) return hr;
  out = std::move(reader);
  return S_OK;
}

HRESULT CreateLibavSourceReaderFromMemory(const uint8_t* data, size_t size, std::unique_ptr<SourceReader>& out) {
  out.reset();
  auto reader = std::make_unique<LibavSourceReader>();
  if (HRESULT hr = reader->Open(nullptr, data, size); Failed(hr)) return hr;
  out = std::move(reader);
  return S_OK;
}

}  // namespace ovix::platform
