// The built-in sink writer over libavformat and libavcodec.
//
// Video: NV12 pictures go to libx264 as they are (the sample's memory is
// handed over by reference, not copied), with a key frame every second of
// pictures, no scene-cut key frames and a forced key frame wherever a sample
// asks for one, so the key frames are exactly where the writer's user
// expects them.
//
// File: by default a fragmented MP4 (an empty index up front, then a
// fragment per key frame, pushed to the disk as soon as the muxer has
// written it), so a segment cut short by a crash plays without any recovery
// step. Everything else (codecs, time bases, stream parameters) is the same
// in both layouts.
//
// Audio: 16-bit PCM goes through the platform's AAC encoder transform, found
// by enumeration as any other encoder of the platform; its raw frames are
// muxed with the AudioSpecificConfig of AAC-LC.
#include "platform/media/linux/sink_writer_libav.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "platform/media/aac_audio_config.h"
#include "platform/media/audio_encoder_transform.h"
#include "platform/media/libav_errors.h"
#include "platform/media/libav_ptr.h"
#include "platform/media/linux/avio_file_output.h"

namespace ovix::platform {
namespace {

constexpr AVRational kHundredNs{1, 10'000'000};
// The file's video clock: the container's customary 90 kHz (QuickTime
// players want no finer one).
constexpr AVRational kVideoTimeBase{1, 90'000};
constexpr int64_t kInterleaveWindowUs = 2'000'000;  // what the muxer may hold back to interleave
constexpr uint32_t kAacOutputBufferSize = 16384;
constexpr uint32_t kDefaultAacBytesPerSecond = 16'000;
// A fragment starts at every video key frame (one a second). The index up
// front holds no samples but waits for the first fragment, so that its edit
// lists can hide the encoders' start-up (the pictures held back for
// reordering, the AAC priming) as in the regular layout: without them the
// video would start two pictures late against the audio. No
// default-base-is-moof: it would change the major brand to iso5 for a
// relocatability that a file on disk does not need.
constexpr char kFragmentedMovFlags[] = "+frag_keyframe+empty_moov+delay_moov";

std::atomic<LibavMp4Layout> g_layout{LibavMp4Layout::FragmentedSynced};

const AVCodec* FindH264Encoder(bool& isX264) {
  isX264 = false;
  if (const AVCodec* c = avcodec_find_encoder_by_name("libx264")) {
    isX264 = true;
    return c;
  }
  return avcodec_find_encoder_by_name("libopenh264");
}

// The reference an encoder holds on a sample's memory.
void ReleaseMediaBuffer(void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<MediaBuffer>*>(opaque); }

class LibavSinkWriter final : public SinkWriter {
 public:
  ~LibavSinkWriter() override { Close(); }

  // The attributes change nothing here: there is no hardware encoder to
  // allow, and writing never waits on an encoder running ahead.
  HRESULT Open(const std::string& path) {
    const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
    if (!format || avformat_query_codec(format, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) != 1 ||
        avformat_query_codec(format, AV_CODEC_ID_AAC, FF_COMPLIANCE_NORMAL) != 1)
      format = av_guess_format("mp4", nullptr, nullptr);
    if (!format) return MF_E_TOPO_CODEC_NOT_FOUND;
    if (int err = avformat_alloc_output_context2(&format_, format, nullptr, path.c_str()); err < 0)
      return HrFromAvError(err);
    format_->max_interleave_delta = kInterleaveWindowUs;
    // Only the MP4 and QuickTime muxers write boxes in fragments; another
    // container a file name asks for keeps its muxer's own layout.
    const std::string_view muxer = format->name;
    layout_ = muxer == "mp4" || muxer == "mov" ? GetLibavMp4Layout() : LibavMp4Layout::Regular;
    if (HRESULT hr = output_.Open(path, layout_ != LibavMp4Layout::Regular); Failed(hr)) return hr;
    format_->pb = output_.Context();
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    packet_.reset(av_packet_alloc());
    return packet_ ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT AddStream(const StreamType& type, uint32_t& index) override {
    if (state_ != State::Configuring) return MF_E_INVALIDREQUEST;
    const bool video = type.major == MajorType::Video && type.subtype == subtype::kH264 && type.frameWidth > 0 &&
                       type.frameHeight > 0 && type.frameWidth % 2 == 0 && type.frameHeight % 2 == 0 &&
                       type.frameWidth <= 16384 && type.frameHeight <= 16384 && type.frameRateNumerator > 0 &&
                       type.frameRateDenominator > 0;
    const bool audio = type.major == MajorType::Audio && type.subtype == subtype::kAudioAac &&
                       type.samplesPerSecond > 0 && type.numChannels > 0 &&
                       (type.bitsPerSample == 0 || type.bitsPerSample == 16);
    if (!video && !audio) return MF_E_INVALIDMEDIATYPE;
    streams_.emplace_back();
    streams_.back().output = type;
    index = static_cast<uint32_t>(streams_.size() - 1);
    return S_OK;
  }

  HRESULT SetInputMediaType(uint32_t index, const StreamType& type) override {
    if (state_ != State::Configuring) return MF_E_INVALIDREQUEST;
    if (index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    Stream& s = streams_[index];
    if (s.output.major == MajorType::Video) {
      if (type.major != MajorType::Video || type.subtype != subtype::kNV12 ||
          type.frameWidth != s.output.frameWidth || type.frameHeight != s.output.frameHeight)
        return MF_E_INVALIDMEDIATYPE;
      s.input = type;
      return S_OK;
    }
    const uint32_t rate = s.output.samplesPerSecond, channels = s.output.numChannels;
    if (type.major != MajorType::Audio || type.subtype != subtype::kAudioPcm || type.bitsPerSample != 16 ||
        type.samplesPerSecond != rate || type.numChannels != channels ||
        (type.blockAlignment != 0 && type.blockAlignment != channels * 2) ||
        (type.avgBytesPerSecond != 0 && type.avgBytesPerSecond != rate * channels * 2))
      return MF_E_INVALIDMEDIATYPE;
    if (HRESULT hr = OpenAacEncoder(s); Failed(hr)) return hr;
    s.input = type;
    return S_OK;
  }

  HRESULT BeginWriting() override {
    if (state_ != State::Configuring || streams_.empty()) return MF_E_INVALIDREQUEST;
    // A stream whose input type was never accepted stays out of the file:
    // this writer takes no compressed input to fill it with.
    if (std::none_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.input.has_value(); }))
      return MF_E_TRANSFORM_TYPE_NOT_SET;
    // A writer that could not begin is of no further use.
    state_ = State::Finalized;
    for (Stream& s : streams_) {
      if (!s.input) continue;
      const HRESULT hr = s.output.major == MajorType::Video ? OpenVideoStream(s) : OpenAudioStream(s);
      if (Failed(hr)) return Fail(hr);
    }
    AVDictionary* options = nullptr;
    if (layout_ != LibavMp4Layout::Regular) av_dict_set(&options, "movflags", kFragmentedMovFlags, 0);
    const int err = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (err < 0) return Fail(HrFromAvError(err));
    if (HRESULT hr = PushFragments(); Failed(hr)) return Fail(hr);
    state_ = State::Writing;
    return S_OK;
  }

  HRESULT WriteSample(uint32_t index, const std::shared_ptr<MediaSample>& sample) override {
    if (Failed(failure_)) return failure_;
    if (state_ != State::Writing) return MF_E_INVALIDREQUEST;
    if (index >= streams_.size() || !streams_[index].st) return MF_E_INVALIDSTREAMNUMBER;
    if (!sample) return E_POINTER;
    if (sample->Picture()) return MF_E_UNSUPPORTED_D3D_TYPE;
    // A clean point describes compressed data, which an encoding stream cannot take.
    if (sample->CleanPoint().has_value()) return MF_E_INVALID_STREAM_DATA;
    if (!sample->SampleTime()) return MF_E_NO_SAMPLE_TIMESTAMP;
    Stream& s = streams_[index];
    const HRESULT hr = s.output.major == MajorType::Video ? EncodePicture(s, *sample) : EncodeAudio(s, sample);
    // A refused sample leaves the file as it was; a failure inside the
    // encoder or the muxer does not.
    if (Failed(hr) && hr != MF_E_INVALID_STREAM_DATA && hr != MF_E_INVALID_TIMESTAMP) return Fail(hr);
    return hr;
  }

  HRESULT Finalize() override {
    if (state_ != State::Writing) return MF_E_INVALIDREQUEST;
    state_ = State::Finalized;
    HRESULT hr = failure_;
    // Whatever was written stays readable: the encoders are emptied and the
    // index written even after an earlier failure.
    for (Stream& s : streams_) {
      if (!s.st) continue;
      HRESULT flushed = S_OK;
      if (s.encoder) {
        const int err = avcodec_send_frame(s.encoder.get(), nullptr);
        flushed = err < 0 ? HrFromAvError(err) : ReceivePackets(s);
      } else if (s.aac) {
        s.aac->ProcessMessage(TransformMessage::CommandDrain, 0);
        flushed = PullAudio(s);
      }
      if (Succeeded(hr)) hr = flushed;
    }
    if (int err = av_write_trailer(format_); err < 0 && Succeeded(hr)) hr = HrFromAvError(err);
    format_->pb = nullptr;
    if (HRESULT closed = output_.Close(layout_ == LibavMp4Layout::FragmentedSynced); Succeeded(hr)) hr = closed;
    return hr;
  }

 private:
  enum class State { Configuring, Writing, Finalized };

  struct Stream {
    StreamType output;
    std::optional<StreamType> input;
    AVStream* st = nullptr;
    // Video: the encoder and the durations of the pictures it still holds.
    CodecContextPtr encoder;
    std::map<int64_t, int64_t> durations;
    int64_t lastTime = INT64_MIN;
    int64_t frameDuration = 0;
    // Audio: the AAC encoder transform.
    std::unique_ptr<AudioEncoderTransform> aac;
    uint32_t aacIn = 0, aacOut = 0;
    uint32_t aacBufferSize = kAacOutputBufferSize;
    bool aacProvidesSamples = false;
  };

  HRESULT Fail(HRESULT hr) {
    if (Succeeded(failure_)) failure_ = hr;
    return hr;
  }

  void Close() {
    streams_.clear();
    if (format_) {
      format_->pb = nullptr;  // ours, not the context's
      avformat_free_context(format_);
      format_ = nullptr;
    }
    output_.Close(false);
  }

  // In a fragmented file, whatever the muxer has written is a finished
  // fragment (or the header): it goes to the kernel, and to the disk when
  // asked, before the next sample is taken.
  HRESULT PushFragments() {
    if (layout_ == LibavMp4Layout::Regular) return S_OK;
    return output_.Push(layout_ == LibavMp4Layout::FragmentedSynced);
  }

  HRESULT OpenAacEncoder(Stream& s) {
    s.aac.reset();
    std::vector<std::unique_ptr<TransformActivate>> activates;
    HRESULT hr = EnumAudioEncoders(kMftEnumAll, {MajorType::Audio, AudioSubtype::Pcm},
                                   {MajorType::Audio, AudioSubtype::Aac}, activates);
    if (Failed(hr)) return hr;
    if (activates.empty()) return MF_E_TOPO_CODEC_NOT_FOUND;
    std::unique_ptr<AudioEncoderTransform> aac;
    if (hr = activates.front()->ActivateObject(aac); Failed(hr)) return hr;
    uint32_t inputs = 0, outputs = 0, in = 0, out = 0;
    if (Succeeded(aac->GetStreamCount(inputs, outputs)) && inputs == 1 && outputs == 1 &&
        Failed(aac->GetStreamIDs({&in, 1}, {&out, 1}))) {
      in = out = 0;
    }
    const uint32_t rate = s.output.samplesPerSecond, channels = s.output.numChannels;
    const uint32_t bytesPerSecond =
        s.output.avgBytesPerSecond > 0 ? s.output.avgBytesPerSecond : kDefaultAacBytesPerSecond;
    if (hr = aac->SetInputType(in, PcmAudioType(rate, channels)); Failed(hr)) return hr;
    if (hr = aac->SetOutputType(out, AacAudioType(rate, channels, bytesPerSecond)); Failed(hr)) return hr;
    OutputStreamInfo info;
    if (Succeeded(aac->GetOutputStreamInfo(out, info))) {
      s.aacProvidesSamples = (info.flags & kMftOutputStreamProvidesSamples) != 0;
      s.aacBufferSize = std::max(info.size, kAacOutputBufferSize);
    }
    s.aac = std::move(aac);
    s.aacIn = in;
    s.aacOut = out;
    return S_OK;
  }

  HRESULT OpenVideoStream(Stream& s) {
    bool isX264 = false;
    const AVCodec* codec = FindH264Encoder(isX264);
    if (!codec) return MF_E_TOPO_CODEC_NOT_FOUND;
    CodecContextPtr c(avcodec_alloc_context3(codec));
    if (!c) return E_OUTOFMEMORY;
    c->log_level_offset = kQuietCodecLogOffset;
    const StreamType& t = s.output;
    const AVRational rate{static_cast<int>(t.frameRateNumerator), static_cast<int>(t.frameRateDenominator)};
    c->width = static_cast<int>(t.frameWidth);
    c->height = static_cast<int>(t.frameHeight);
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->time_base = kHundredNs;
    c->framerate = rate;
    c->sample_aspect_ratio = t.pixelAspectNumerator > 0 && t.pixelAspectDenominator > 0
                                 ? AVRational{static_cast<int>(t.pixelAspectNumerator),
                                              static_cast<int>(t.pixelAspectDenominator)}
                                 : AVRational{1, 1};
    // The pictures are BT.601 limited range; say so in the stream.
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_primaries = AVCOL_PRI_SMPTE170M;
    c->color_trc = AVCOL_TRC_SMPTE170M;
    const int keyInterval = std::max(1, static_cast<int>((rate.num + rate.den / 2) / rate.den));
    c->gop_size = keyInterval;
    if (t.avgBitrate > 0) c->bit_rate = t.avgBitrate;
    c->thread_count = 0;  // as many as the encoder finds useful
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (isX264) {
      av_opt_set(c->priv_data, "preset", kX264Preset, 0);
      av_opt_set(c->priv_data, "forced-idr", "1", 0);  // a forced key frame is an IDR picture
      // log=0: errors only, the statistics of every file would reach the
      // application's standard error otherwise.
      av_opt_set(c->priv_data, "x264-params", "scenecut=0:log=0", 0);
    }
    if (int err = avcodec_open2(c.get(), codec, nullptr); err < 0) return HrFromAvError(err);
    AVStream* st = avformat_new_stream(format_, nullptr);
    if (!st) return E_OUTOFMEMORY;
    if (int err = avcodec_parameters_from_context(st->codecpar, c.get()); err < 0) return HrFromAvError(err);
    st->time_base = kVideoTimeBase;
    st->avg_frame_rate = rate;
    s.frameDuration = av_rescale_q(1, av_inv_q(rate), kHundredNs);
    s.st = st;
    s.encoder = std::move(c);
    return S_OK;
  }

  HRESULT OpenAudioStream(Stream& s) {
    AVStream* st = avformat_new_stream(format_, nullptr);
    if (!st) return E_OUTOFMEMORY;
    const int rate = static_cast<int>(s.output.samplesPerSecond);
    const int channels = static_cast<int>(s.output.numChannels);
    AVCodecParameters* p = st->codecpar;
    p->codec_type = AVMEDIA_TYPE_AUDIO;
    p->codec_id = AV_CODEC_ID_AAC;
    p->sample_rate = rate;
    av_channel_layout_default(&p->ch_layout, channels);
    p->frame_size = 1024;
    p->bit_rate = int64_t{s.output.avgBytesPerSecond > 0 ? s.output.avgBytesPerSecond : kDefaultAacBytesPerSecond} * 8;
    const auto asc = AacLcAudioSpecificConfig(rate, channels);
    p->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!p->extradata) return E_OUTOFMEMORY;
    std::copy(asc.begin(), asc.end(), p->extradata);
    p->extradata_size = static_cast<int>(asc.size());
    st->time_base = AVRational{1, rate};
    s.st = st;
    s.aac->ProcessMessage(TransformMessage::NotifyBeginStreaming, 0);
    s.aac->ProcessMessage(TransformMessage::NotifyStartOfStream, 0);
    return S_OK;
  }

  HRESULT EncodePicture(Stream& s, MediaSample& sample) {
    std::shared_ptr<MediaBuffer> buffer;
    if (Failed(sample.ConvertToContiguousBuffer(buffer)) || !buffer) return MF_E_INVALID_STREAM_DATA;
    const size_t width = s.output.frameWidth, height = s.output.frameHeight;
    if (buffer->CurrentLength() != width * height * 3 / 2) return MF_E_INVALID_STREAM_DATA;
    const int64_t time = *sample.SampleTime();
    if (time <= s.lastTime) return MF_E_INVALID_TIMESTAMP;

    FramePtr frame(av_frame_alloc());
    if (!frame) return E_OUTOFMEMORY;
    auto* ref = new std::shared_ptr<MediaBuffer>(buffer);
    frame->buf[0] = av_buffer_create(buffer->Data(), buffer->CurrentLength(), ReleaseMediaBuffer, ref,
                                     AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
      delete ref;
      return E_OUTOFMEMORY;
    }
    frame->format = AV_PIX_FMT_NV12;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    frame->data[0] = buffer->Data();
    frame->data[1] = buffer->Data() + width * height;
    frame->linesize[0] = frame->linesize[1] = static_cast<int>(width);
    frame->pts = time;
    frame->pict_type = sample.EncodeAsKeyFrame() ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (int err = avcodec_send_frame(s.encoder.get(), frame.get()); err < 0) return HrFromAvError(err);
    s.lastTime = time;
    const int64_t duration = sample.SampleDuration().value_or(0);
    s.durations[time] = duration > 0 ? duration : s.frameDuration;
    return ReceivePackets(s);
  }

  // Muxes every packet the video encoder has ready.
  HRESULT ReceivePackets(Stream& s) {
    for (;;) {
      const int err = avcodec_receive_packet(s.encoder.get(), packet_.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return S_OK;
      if (err < 0) return HrFromAvError(err);
      if (const auto it = s.durations.find(packet_->pts); it != s.durations.end()) {
        packet_->duration = it->second;
        s.durations.erase(it);
      }
      if (HRESULT hr = Mux(s, s.encoder->time_base); Failed(hr)) return hr;
    }
  }

  HRESULT EncodeAudio(Stream& s, const std::shared_ptr<MediaSample>& sample) {
    HRESULT hr = s.aac->ProcessInput(s.aacIn, sample);
    if (hr == MF_E_NOTACCEPTING) {
      if (hr = PullAudio(s); Failed(hr)) return hr;
      hr = s.aac->ProcessInput(s.aacIn, sample);
    }
    if (Failed(hr)) return hr;
    return PullAudio(s);
  }

  // Muxes every AAC frame the transform has ready.
  HRESULT PullAudio(Stream& s) {
    for (;;) {
      OutputDataBuffer out;
      out.streamId = s.aacOut;
      if (!s.aacProvidesSamples) out.sample = CreateSampleWithBuffer(s.aacBufferSize);
      uint32_t status = 0;
      const HRESULT hr = s.aac->ProcessOutput(0, out, status);
      if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return S_OK;
      if (hr == MF_E_TRANSFORM_STREAM_CHANGE) continue;
      if (Failed(hr)) return hr;
      std::shared_ptr<MediaBuffer> buffer;
      if (!out.sample || Failed(out.sample->ConvertToContiguousBuffer(buffer)) || !buffer ||
          buffer->CurrentLength() == 0)
        continue;
      if (int err = av_new_packet(packet_.get(), static_cast<int>(buffer->CurrentLength())); err < 0)
        return HrFromAvError(err);
      std::copy(buffer->Data(), buffer->Data() + buffer->CurrentLength(), packet_->data);
      packet_->pts = packet_->dts = out.sample->SampleTime().value_or(0);
      packet_->duration = out.sample->SampleDuration().value_or(0);
      if (HRESULT muxed = Mux(s, kHundredNs); Failed(muxed)) return muxed;
    }
  }

  // Hands packet_ (timed in from) to the muxer as a packet of stream s.
  HRESULT Mux(Stream& s, AVRational from) {
    packet_->stream_index = s.st->index;
    av_packet_rescale_ts(packet_.get(), from, s.st->time_base);
    const int err = av_interleaved_write_frame(format_, packet_.get());
    av_packet_unref(packet_.get());
    return err < 0 ? HrFromAvError(err) : PushFragments();
  }

  AvioFileOutput output_;
  LibavMp4Layout layout_ = LibavMp4Layout::FragmentedSynced;
  AVFormatContext* format_ = nullptr;
  PacketPtr packet_;
  std::vector<Stream> streams_;
  State state_ = State::Configuring;
  HRESULT failure_ = S_OK;
};

}  // namespace

void SetLibavMp4Layout(LibavMp4Layout layout) { g_layout.store(layout, std::memory_order_relaxed); }
LibavMp4Layout GetLibavMp4Layout() { return g_layout.load(std::memory_order_relaxed); }

bool LibavH264EncoderAvailable() {
  bool isX264 = false;
  return FindH264Encoder(isX264) != nullptr;
}

HRESULT CreateLibavSinkWriter(const std::string& utf8Path, const SinkWriterAttributes*,
                              std::unique_ptr<SinkWriter>& out) {
  out.reset();
  auto writer = std::make_unique<LibavSinkWriter>();
  if (HRESULT hr = writer->Open(utf8Path); Failed(hr)) return hr;
  out = std::move(writer);
  return S_OK;
}

}  // namespace ovix::platform
