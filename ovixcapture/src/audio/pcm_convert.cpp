/*
 * Converts packets in an endpoint's mix format into interleaved signed 16-bit PCM, and scales or
 * measures such PCM. InterpretMixFormat reduces a wave format to a sample kind, size and channel
 * count. ConvertToPcm16 uses that to pick one reader instantiation of ConvertLoop, which clamps
 * each sample, writes it and tracks the peak absolute value. The float path and the volume scaling
 * hand a leading run of samples to the AVX2 routines when the CPU has AVX2, and the scalar loops
 * finish the rest.
 */
#include "audio/pcm_convert.h"

#include "audio/pcm_convert_avx2.h"
#include "platform/base/cpu_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ovix {
namespace {

inline int32_t Clamp16(int32_t v) { return std::clamp<int32_t>(v, -32768, 32767); }

inline int32_t FromFloat(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, sizeof f);
  if (std::isnan(f)) return 0;
  // NaN was mapped to 0 above. Clamping before the multiply pins out-of-range floats such as 1.5
  // at 32767, and the cast truncates, so 0.5 gives 16383 (from 16383.5).
  const double d = std::clamp(static_cast<double>(f), -1.0, 1.0);
  return static_cast<int32_t>(d * 32767.0);
}

inline int32_t FromInt16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline int32_t FromInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  // Keeps the top 16 bits of the sample, so 65536 becomes 1 and 32767 becomes 0.
  return v >> 16;
}

// Unsigned 8-bit is centred on 128: 0 maps to -32768, 128 to 0 and 255 to 32512.
inline int32_t FromUint8(const uint8_t* p) { return static_cast<int32_t>(*p) * 256 - 32768; }

// -32768 gives 32768, which still fits in int32_t; this is why a peak can reach 32768.
inline int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// One loop per sample kind, so the per-sample work has no branch on the kind.
template <int32_t (*Read)(const uint8_t*)>
int32_t ConvertLoop(const uint8_t* data, uint32_t frames, uint32_t bytes, uint32_t mixChannels, int outChannels,
                    int16_t* out) {
  int32_t peak = 0;
  if (static_cast<uint32_t>(outChannels) == mixChannels) {  // the common case, without the channel mapping
    const size_t samples = static_cast<size_t>(frames) * mixChannels;
    size_t i = 0;
    if constexpr (Read == FromFloat) {
      // The AVX2 routine returns how many samples it converted and updates peak. The scalar loop
      // below resumes at that index, so the tail is still handled, and the whole run is handled
      // when AVX2 is absent.
      if (platform::HasAvx2())
        i = avx2::ConvertFloatSamples(data, samples, reinterpret_cast<uint8_t*>(out), &peak);
    }
    for (; i < samples; ++i) {
      const int32_t v = Clamp16(Read(data + i * bytes));
      out[i] = static_cast<int16_t>(v);
      peak = std::max(peak, Abs(v));
    }
    return peak;
  }
  const size_t frameBytes = static_cast<size_t>(mixChannels) * bytes;
  for (uint32_t f = 0; f < frames; ++f, data += frameBytes) {
    for (int c = 0; c < outChannels; ++c, ++out) {
      // A mono mix rendered to two channels reads mix channel 0 for both outputs. When the mix has
      // more channels than the output, the extra ones are skipped, because data advances by a full
      // mix frame.
      const uint32_t src = static_cast<uint32_t>(c) < mixChannels ? static_cast<uint32_t>(c) : 0u;
      const int32_t v = Clamp16(Read(data + static_cast<size_t>(src) * bytes));
      *out = static_cast<int16_t>(v);
      peak = std::max(peak, Abs(v));
    }
  }
  return peak;
}

}  // namespace

MixSampleLayout InterpretMixFormat(const platform::WaveFormat& format) {
  MixSampleLayout mix;
  mix.channels = format.channels;
  mix.isFloat = format.formatTag == platform::kWaveFormatIeeeFloat ||
                (format.formatTag == platform::kWaveFormatExtensible && format.subFormat == platform::kSubFormatIeeeFloat);
  mix.bytesPerSample = mix.isFloat ? 4u : format.bitsPerSample / 8u;
  return mix;
}

int32_t ConvertToPcm16(const uint8_t* data, uint32_t frames, const MixSampleLayout& mix, int outChannels,
                       int16_t* out) {
  // Returns 0 without writing to out for null data, zero frames, zero mix channels, a zero sample
  // size or fewer than one output channel.
  if (!data || frames == 0 || mix.channels == 0 || mix.bytesPerSample == 0 || outChannels < 1) return 0;
  if (mix.isFloat) return ConvertLoop<FromFloat>(data, frames, 4, mix.channels, outChannels, out);
  switch (mix.bytesPerSample) {
    case 2: return ConvertLoop<FromInt16>(data, frames, 2, mix.channels, outChannels, out);
    case 4: return ConvertLoop<FromInt32>(data, frames, 4, mix.channels, outChannels, out);
    case 1: return ConvertLoop<FromUint8>(data, frames, 1, mix.channels, outChannels, out);
    default:  // sizes without a conversion (packed 24-bit among them) give silence
      std::memset(out, 0, static_cast<size_t>(frames) * static_cast<size_t>(outChannels) * sizeof(int16_t));
      return 0;
  }
}

void ScalePcm16(const void* in, void* out, size_t samples, float volume) {
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  // Same split as the float conversion: the AVX2 routine returns the count it scaled, and the
  // scalar loop completes from there.
  size_t i = platform::HasAvx2() ? avx2::ScaleSamples(src, dst, samples, volume) : 0;
  for (; i < samples; ++i) {
    int16_t s;
    std::memcpy(&s, src + 2 * i, 2);
    const float v = static_cast<float>(s) * volume;
    // Truncation toward zero; the volume is within [0, 1], so the clamp only
    // guards against a caller passing more.
    const auto r = static_cast<int16_t>(std::clamp(static_cast<int32_t>(v), -32768, 32767));
    std::memcpy(dst + 2 * i, &r, 2);
  }
}

int32_t PeakPcm16(const void* samples, size_t count) {
  const auto* src = static_cast<const uint8_t*>(samples);
  int32_t peak = 0;
  // Each sample is read through memcpy, so the buffer may be unaligned.
  for (size_t i = 0; i < count; ++i) {
    int16_t s;
    std::memcpy(&s, src + 2 * i, 2);
    peak = std::max(peak, Abs(s));
  }
  return peak;
}

}  // namespace ovix
