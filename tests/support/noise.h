// Bytes that look random but are the same on every run, so a test that feeds
// "noise" to a demuxer sees the same probe result every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace ovix::test {

inline std::string NoiseBytes(size_t count, uint32_t seed = 20261213) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& b : bytes) b = static_cast<char>(generator() & 0xFF);
  return bytes;
}

}  // namespace ovix::test
