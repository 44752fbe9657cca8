/*
 * Builds real encoded streams for tests through libavcodec. EncodeH264 fills one reusable frame
 * with noisy gradient pictures, passes each through EncodeStep, then drains the encoder with a
 * null frame, copying every packet as an Annex-B access unit along with its key flag. It then
 * splits the first access unit with SplitAnnexB to take the first SPS and PPS. EncodeAacSine runs
 * the same send, receive and drain loop for a sine wave in planar float frames, and takes the
 * AudioSpecificConfig from the opened encoder's extradata. Both report failure through the error
 * string and return whatever was collected before it.
 */
#include "record/av_test_streams.h"

#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/libav_ptr.h"

namespace ovix::test {

namespace {

using platform::CodecContextPtr;
using platform::FramePtr;
using platform::PacketPtr;

// Prefixes libavutil's message for err with the caller's label, so a message reads as "libx264
// open: " followed by the library text.
std::string AvError(const char* what, int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return std::string(what) + ": " + text;
}

// Sends one frame (null drains) and collects what comes out.
template <class OnPacket>
int EncodeStep(AVCodecContext* ctx, const AVFrame* frame, AVPacket* pkt, OnPacket&& onPacket) {
  // A refused frame is returned as is, and nothing is received for it.
  int err = avcodec_send_frame(ctx, frame);
  if (err < 0) return err;
  for (;;) {
    err = avcodec_receive_packet(ctx, pkt);
    // EAGAIN means the encoder wants more input and EOF means a drain has finished. Both end the
    // step with success, so the caller cannot tell them apart.
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
    if (err < 0) return err;
    onPacket(*pkt);
    // The packet is reused for the next receive, so onPacket must copy any bytes it keeps.
    av_packet_unref(pkt);
  }
}

// A moving gradient with fresh noise in every picture, so inter pictures
// stay large and every NAL unit is well over the 511 bytes that would make
// a 4-byte length read as a start code.
void FillPicture(AVFrame* f, const AVPixFmtDescriptor* desc, int index, uint32_t& seed) {
  // Above 8 bits the samples are 16-bit and the 8-bit value is shifted up. A depth of 10 gives
  // shift 2, so 200 is stored as 800.
  const bool wide = desc->comp[0].depth > 8;
  const int shift = wide ? desc->comp[0].depth - 8 : 0;
  // Assumes three planes, which holds for the planar YUV formats named in the options.
  for (int p = 0; p < 3; ++p) {
    // Chroma sizes round up. A width of 320 with log2_chroma_w 1 gives 160, and a width of 7 gives
    // 4.
    const int w = p == 0 ? f->width : AV_CEIL_RSHIFT(f->width, desc->log2_chroma_w);
    const int h = p == 0 ? f->height : AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The seed is passed by reference, so the noise goes on across pictures and no two
        // pictures repeat.
        seed = seed * 1664525u + 1013904223u;
        const int noise = static_cast<int>(seed >> 27);  // 0..31
        // Luma is a diagonal gradient that moves 4 per picture. Chroma stays in 96..159.
        int v = p == 0 ? ((x + y + 4 * index) & 0xFF) : 96 + ((x * 2 + index) & 63);
        // Halving before adding up to 93 of noise keeps the noise visible in every sample. For
        // example, v = 200 with noise 31 gives 100 + 93 = 193.
        v = std::min(255, v / 2 + noise * 3);
        if (wide) {
          // The row is found by linesize in bytes first, then indexed in 16-bit samples.
          reinterpret_cast<uint16_t*>(f->data[p] + y * f->linesize[p])[x] = static_cast<uint16_t>(v << shift);
        } else {
          f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(v);
        }
      }
    }
  }
}

}  // namespace

// Only 00 00 01 is searched for. The leading zero of a 4-byte code is removed as a trailing zero
// of the unit before it. Bytes before the first code are ignored, and begin stays SIZE_MAX until a
// code is seen. For 00 00 00 01 67 AA 00 00 01 68 BB, the code at 1 starts a unit at 4, and the
// code at 6 ends it as 67 AA. The end of the buffer closes 68 BB.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> au) {
  std::vector<std::span<const uint8_t>> units;
  size_t begin = SIZE_MAX;
  size_t i = 0;
  // Uses <= so that a code in the last three bytes is still found. It then opens an empty final
  // unit, which is dropped at the end.
  while (i + 3 <= au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (begin != SIZE_MAX) {
        size_t end = i;
        while (end > begin && au[end - 1] == 0) --end;
        units.push_back(au.subspan(begin, end - begin));
      }
      i += 3;
      begin = i;
    } else {
      ++i;
    }
  }
  if (begin != SIZE_MAX) {
    size_t end = au.size();
    while (end > begin && au[end - 1] == 0) --end;  // trailing_zero_8bits
    // A final unit made only of zero bytes is not returned.
    if (end > begin) units.push_back(au.subspan(begin, end - begin));
  }
  return units;
}

// On failure the stream is returned as far as it was filled, with error set.
H264Stream EncodeH264(const H264Options& o, std::string& error) {
  // Sets the level for the whole process, not only for this encoder.
  av_log_set_level(AV_LOG_ERROR);  // no encoder statistics in the test log
  H264Stream out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    error = "libavcodec has no libx264 encoder";
    return out;
  }
  // The descriptor gives FillPicture the bit depth and chroma subsampling of the named format.
  const AVPixelFormat format = av_get_pix_fmt(o.pixelFormat);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = o.width;
  ctx->height = o.height;
  ctx->pix_fmt = format;
  ctx->time_base = {1, 30};
  ctx->framerate = {30, 1};
  // Equal gop and keyint_min, together with scenecut=0 below, leave the fixed interval as the only
  // source of key pictures.
  ctx->gop_size = o.gop;
  ctx->keyint_min = o.gop;
  // With no B-frames, packets come out in input order, one for each picture.
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;  // one slice per picture: a picture is one NAL unit
  av_opt_set(ctx->priv_data, "profile", o.profile, 0);
  av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  // annexb=1 makes the encoder emit start codes, which SplitAnnexB and the SPS and PPS search
  // below depend on.
  av_opt_set(ctx->priv_data, "x264-params", "annexb=1:scenecut=0:sliced-threads=0", 0);
  if (int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0) {
    error = AvError("libx264 open", err);
    return out;
  }
  FramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->width = o.width;
  frame->height = o.height;
  if (int err = av_frame_get_buffer(frame.get(), 0); err < 0) {
    error = AvError("frame buffer", err);
    return out;
  }
  PacketPtr pkt(av_packet_alloc());
  // Copies the packet bytes, because EncodeStep unrefs the packet after this call.
  const auto take = [&](const AVPacket& p) {
    out.accessUnits.emplace_back(p.data, p.data + p.size);
    out.keys.push_back((p.flags & AV_PKT_FLAG_KEY) != 0);
  };
  uint32_t seed = 12345;
  for (int i = 0; i < o.frames; ++i) {
    // The encoder may still reference the previous buffer, so a fresh writable one is needed
    // before overwriting.
    av_frame_make_writable(frame.get());
    FillPicture(frame.get(), desc, i, seed);
    // The pts counts pictures in the 1/30 time base.
    frame->pts = i;
    if (int err = EncodeStep(ctx.get(), frame.get(), pkt.get(), take); err < 0) {
      error = AvError("libx264 encode", err);
      return out;
    }
  }
  // A null frame drains the packets the encoder still holds.
  if (int err = EncodeStep(ctx.get(), nullptr, pkt.get(), take); err < 0) {
    error = AvError("libx264 drain", err);
    return out;
  }
  // Only the first access unit is searched. Its NAL type is the header's low five bits: 7 is an
  // SPS and 8 is a PPS, and only the first of each is kept.
  if (!out.accessUnits.empty()) {
    for (std::span<const uint8_t> nal : SplitAnnexB(out.accessUnits.front())) {
      const int type = nal[0] & 0x1F;
      if (type == 7 && out.sps.empty()) out.sps.assign(nal.begin(), nal.end());
      if (type == 8 && out.pps.empty()) out.pps.assign(nal.begin(), nal.end());
    }
  }
  // Expects exactly one access unit per input picture. The stream is still returned when this
  // fails.
  if (static_cast<int>(out.accessUnits.size()) != o.frames || out.sps.empty() || out.pps.empty()) {
    error = "libx264 gave " + std::to_string(out.accessUnits.size()) + " access units";
  }
  return out;
}

AacStream EncodeAacSine(int sampleRate, int channels, int64_t pcmFrames, std::string& error) {
  av_log_set_level(AV_LOG_ERROR);
  AacStream out;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) {
    error = "libavcodec has no native aac encoder";
    return out;
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = sampleRate;
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->bit_rate = 128000;
  ctx->time_base = {1, sampleRate};
  // A global header makes the encoder put the AudioSpecificConfig in extradata, which is copied
  // out right after opening.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0) {
    error = AvError("aac open", err);
    return out;
  }
  out.audioSpecificConfig.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  FramePtr frame(av_frame_alloc());
  frame->format = ctx->sample_fmt;
  // The frame buffer is sized for a full encoder frame. Later frames may use fewer samples.
  frame->nb_samples = ctx->frame_size;
  frame->sample_rate = sampleRate;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  if (int err = av_frame_get_buffer(frame.get(), 0); err < 0) {
    error = AvError("audio frame buffer", err);
    return out;
  }
  PacketPtr pkt(av_packet_alloc());
  const auto take = [&](const AVPacket& p) { out.frames.emplace_back(p.data, p.data + p.size); };
  for (int64_t done = 0; done < pcmFrames;) {
    // The last frame takes what is left. With pcmFrames 2500 and a frame size of 1024, the frames
    // hold 1024, 1024 and 452 samples.
    const int n = static_cast<int>(std::min<int64_t>(ctx->frame_size, pcmFrames - done));
    av_frame_make_writable(frame.get());
    frame->nb_samples = n;
    for (int c = 0; c < channels; ++c) {
      float* s = reinterpret_cast<float*>(frame->data[c]);
      // A 440 Hz tone at half scale, indexed by the absolute sample so it runs smoothly across
      // frames. Adding c radians of phase makes each channel differ.
      for (int i = 0; i < n; ++i) s[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * (done + i) / sampleRate + c);
    }
    // The pts counts samples, matching the 1/sampleRate time base.
    frame->pts = done;
    if (int err = EncodeStep(ctx.get(), frame.get(), pkt.get(), take); err < 0) {
      error = AvError("aac encode", err);
      return out;
    }
    done += n;
  }
  if (int err = EncodeStep(ctx.get(), nullptr, pkt.get(), take); err < 0) {
    error = AvError("aac drain", err);
    return out;
  }
  // Set only when encoding and draining both succeed.
  out.pcmFrames = pcmFrames;
  return out;
}

}  // namespace ovix::test
