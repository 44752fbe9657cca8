// A 440 Hz tone as 16-bit interleaved PCM, for the tests that feed audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "ovixcapture.h"

namespace ovix::test {

// frames sample frames of channels channels at rate, starting at sample first.
inline std::vector<int16_t> TonePcm(int rate, int channels, int frames, int64_t first) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * static_cast<size_t>(channels));
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c)
      pcm[static_cast<size_t>(f * channels + c)] =
          static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(first + f) / rate));
  return pcm;
}

// An audio frame over pcm (16-bit interleaved), which must outlive it.
inline OvixAudioFrame PcmFrame(std::vector<int16_t>& pcm, int rate, int channels) {
  OvixAudioFrame a{};
  a.data = reinterpret_cast<uint8_t*>(pcm.data());
  a.size = static_cast<int32_t>(pcm.size() * 2);
  a.sampleRate = rate;
  a.channels = channels;
  a.bitsPerSample = 16;
  return a;
}

}  // namespace ovix::test
