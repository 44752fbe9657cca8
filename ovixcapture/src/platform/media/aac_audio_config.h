// The AudioSpecificConfig of an AAC-LC stream (ISO/IEC 14496-3): object type
// 2, the sampling-frequency index (3, 48 kHz, for a rate the table does not
// list) and the channel configuration = channels. Both the library's own MP4
// writer and the platform's sink writer put it into their files.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>

namespace ovix::platform {

inline int AacSamplingFrequencyIndex(int32_t rate) {
  static constexpr int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < static_cast<int>(std::size(kRates)); ++i)
    if (kRates[i] == rate) return i;
  return 3;
}

inline std::array<uint8_t, 2> AacLcAudioSpecificConfig(int32_t sampleRate, int32_t channels) {
  const uint32_t bits = (2u << 11) | (static_cast<uint32_t>(AacSamplingFrequencyIndex(sampleRate)) << 7) |
                        ((static_cast<uint32_t>(channels) & 0xFu) << 3);
  return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits & 0xFF)};
}

}  // namespace ovix::platform
