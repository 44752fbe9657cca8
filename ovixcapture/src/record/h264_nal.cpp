/*
 * Turns H.264 access units into 4-byte length-prefixed NAL units for the MP4 writer, and builds
 * the avcC record from one SPS and one PPS. FindZeroPair is the shared scanner behind both the
 * start-code search and the emulation check. PlanLengthPrefixed makes one of three choices: pass
 * the input through, wrap it as one unit, or split it at start codes. ConvertToLengthPrefixed then
 * copies the bytes according to that plan. BuildAvcDecoderConfig calls ParseSps only for the
 * listed high profiles, to append chroma format and bit depths.
 */
#include "record/h264_nal.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "record/big_endian.h"
#include "record/bit_reader.h"

namespace ovix {

namespace {

// The first p in [from, last] with data[p] and data[p + 1] zero for which
// match(p) holds, or `size` when there is none; last + 1 < size. Pairs of
// zero bytes are rare inside slice data, so candidates are found 16
// positions at a time and only those are examined, in rising order.
template <typename Match>
size_t FindZeroPair(const uint8_t* data, size_t size, size_t from, size_t last, Match match) {
  size_t p = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // p + 17 <= size keeps the second load, which reads data[p + 1] to data[p + 16], inside the
  // buffer. The scalar loop below continues from wherever this loop stopped.
  for (; p + 17 <= size; p += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + 1));
    // Bit i is set when data[p + i] and data[p + i + 1] are both zero.
    unsigned pairs = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, zero), _mm_cmpeq_epi8(next, zero))));
    // pairs &= pairs - 1 clears the lowest set bit, so __builtin_ctz visits candidates from the
    // lowest position up.
    for (; pairs != 0; pairs &= pairs - 1) {
      const size_t c = p + static_cast<size_t>(__builtin_ctz(pairs));
      // Candidates arrive in rising order, so the first one past last ends the whole search.
      if (c > last) return size;
      if (match(c)) return c;
    }
  }
#endif
  // Because last + 1 < size, data[p + 1] stays in range for every p tested here.
  for (; p <= last; ++p) {
    if (data[p] == 0 && data[p + 1] == 0 && match(p)) return p;
  }
  return size;
}

// True when the input is a chain of units, each behind a non-zero 4-byte
// big-endian length that fits and each accepted by unitOk(unit, length),
// ending exactly at the end of the input.
template <typename UnitOk>
bool IsLengthChain(const uint8_t* data, size_t size, UnitOk unitOk) {
  for (size_t pos = 0; pos < size;) {
    if (size - pos < 4) return false;
    const uint32_t length = LoadBe32(data + pos);
    pos += 4;
    // Comparing with size - pos rather than pos + length cannot wrap, even for a length near 2^32.
    if (length == 0 || length > size - pos || !unitOk(data + pos, size_t{length})) return false;
    pos += length;
  }
  return true;
}

}  // namespace

// True only for the twelve listed profile_idc values. For any other value, ParseSps and
// BuildAvcDecoderConfig skip the chroma and bit-depth fields.
bool IsHighProfileIdc(int32_t profileIdc) {
  switch (profileIdc) {
    case 44: case 83: case 86: case 100: case 110: case 118:
    case 122: case 128: case 134: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

size_t FindStartCode(const uint8_t* data, size_t size, size_t from, size_t* codeLength) {
  // A code starts at p with p + 3 < size and begins with 00 00.
  if (size < 4 || from > size - 4) return size;
  return FindZeroPair(data, size, from, size - 4, [&](size_t p) {
    // The 3-byte form is tested first. When data[p + 2] is zero, only a following 01 makes a
    // 4-byte code. Otherwise the run 00 00 00 00 01 is reported one position later, as a 4-byte
    // code.
    if (data[p + 2] == 1) {
      *codeLength = 3;
      return true;
    }
    if (data[p + 2] == 0 && data[p + 3] == 1) {
      *codeLength = 4;
      return true;
    }
    return false;
  });
}

bool ContainsStartCodeEmulation(const uint8_t* data, size_t size) {
  if (size < 3) return false;
  // data[p + 2] <= 2 matches third bytes 00, 01 and 02, and last = size - 3 keeps p + 2 in range.
  return FindZeroPair(data, size, 0, size - 3, [&](size_t p) { return data[p + 2] <= 2; }) != size;
}

bool IsLengthPrefixedChain(const uint8_t* data, size_t size) {
  return size >= 4 && IsLengthChain(data, size, [](const uint8_t*, size_t) { return true; });
}

bool IsLengthPrefixedNalChain(const uint8_t* data, size_t size) {
  // unit[length - 1] is valid because IsLengthChain has already refused a zero length. Five bytes
  // is the smallest chain: one length and one byte.
  return data && size >= 5 && IsLengthChain(data, size, [](const uint8_t* unit, size_t length) {
           return (unit[0] & 0x80) == 0 && unit[length - 1] != 0 && !ContainsStartCodeEmulation(unit, length);
         });
}

bool PlanLengthPrefixed(const uint8_t* data, size_t size, LengthPrefixedPlan& plan) {
  plan.passThrough = false;
  plan.units.clear();
  plan.outputSize = 0;
  if (!data || size < 1) return false;

  size_t codeLength = 0;
  size_t code = FindStartCode(data, size, 0, &codeLength);
  // With no start code, the input is either passed through whole as an existing length chain, or
  // taken as one bare unit behind a new length. For example, 10 bytes give outputSize 14.
  if (code == size) {
    if (IsLengthPrefixedChain(data, size)) {
      plan.passThrough = true;
      plan.outputSize = size;
    } else {
      plan.units.push_back({data, size});
      plan.outputSize = size + 4;
    }
    return true;
  }
  // Bytes before the first start code belong to no unit. Each unit runs from the end of one code
  // to the next code, or to size. Trailing zeros are trimmed, and a unit that trims to nothing is
  // dropped.
  while (code < size) {
    const size_t begin = code + codeLength;
    code = FindStartCode(data, size, begin, &codeLength);
    size_t end = code;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) {
      plan.units.push_back({data + begin, end - begin});
      plan.outputSize += 4 + (end - begin);
    }
  }
  return !plan.units.empty();
}

bool ConvertToLengthPrefixed(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  out.clear();
  LengthPrefixedPlan plan;
  if (!PlanLengthPrefixed(data, size, plan)) return false;
  if (plan.passThrough) {
    out.assign(data, data + size);
    return true;
  }
  // outputSize already counts 4 + size for each unit, so the loop fills the buffer exactly.
  out.resize(plan.outputSize);
  uint8_t* p = out.data();
  for (const NalUnitSpan& unit : plan.units) {
    StoreBe32(p, static_cast<uint32_t>(unit.size));
    std::memcpy(p + 4, unit.data, unit.size);
    p += 4 + unit.size;
  }
  return true;
}

std::vector<uint8_t> BuildAvcDecoderConfig(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  std::vector<uint8_t> out;
  if (sps.size() < 4 || pps.empty()) return out;
  // 11 fixed bytes, plus at most the 4-byte high-profile tail.
  out.reserve(11 + sps.size() + pps.size() + 4);
  // The record begins with configurationVersion 1 and the profile, compatibility and level bytes
  // copied from SPS bytes 1 to 3. 0xFF marks 4-byte NAL lengths, 0xE1 marks one SPS, and the SPS
  // length follows in 16 bits.
  out.insert(out.end(), {1, sps[1], sps[2], sps[3], 0xFF, 0xE1,
                         static_cast<uint8_t>(sps.size() >> 8), static_cast<uint8_t>(sps.size())});
  out.insert(out.end(), sps.begin(), sps.end());
  out.insert(out.end(), {1, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
  out.insert(out.end(), pps.begin(), pps.end());
  if (IsHighProfileIdc(sps[1])) {
    const SpsInfo info = ParseSps(sps);
    // An SPS that cannot be read to its bit depths falls back to chroma format 1. The depths are
    // whatever ParseSps left in them.
    const int32_t chroma = info.parsed ? info.chromaFormatIdc : 1;
    const auto depthByte = [](int32_t depth) {
      // Depth 8 or less gives 0xF8. Depth 10 gives 0xFA: bit depth minus 8 under five reserved 1
      // bits.
      return static_cast<uint8_t>(depth <= 8 ? 0xF8 : (0xF8 | (depth - 8)));
    };
    out.insert(out.end(), {static_cast<uint8_t>(0xFC | chroma), depthByte(info.bitDepthLuma),
                           depthByte(info.bitDepthChroma), 0x00});
  }
  return out;
}

SpsInfo ParseSps(std::span<const uint8_t> sps) {
  SpsInfo info;
  if (sps.size() <= 3) return info;

  // The RBSP: emulation-prevention bytes (the 03 of 00 00 03) removed.
  std::vector<uint8_t> rbsp;
  rbsp.reserve(sps.size() - 1);
  int zeros = 0;
  // Starts at index 1 to skip the NAL header byte. A 03 after two or more zeros is dropped and the
  // count reset, so 00 00 03 01 becomes 00 00 01.
  for (size_t i = 1; i < sps.size(); ++i) {
    const uint8_t b = sps[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // Fewer than three RBSP bytes cannot hold profile, constraint flags and level.
  if (rbsp.size() <= 2) return info;

  BitReader reader(rbsp.data(), rbsp.size());
  info.profileIdc = static_cast<int32_t>(reader.ReadBits(8));
  reader.SkipBits(8);  // constraint flags
  info.levelIdc = static_cast<int32_t>(reader.ReadBits(8));
  reader.ReadUe();  // seq_parameter_set_id
  // Returning here leaves parsed false.
  if (reader.Exhausted()) return info;

  if (IsHighProfileIdc(info.profileIdc)) {
    info.chromaFormatIdc = static_cast<int32_t>(reader.ReadUe());
    if (info.chromaFormatIdc == 3) reader.SkipBits(1);  // separate_colour_plane_flag
    // The SPS stores bit depth minus 8, so a coded 2 gives depth 10.
    info.bitDepthLuma = static_cast<int32_t>(reader.ReadUe() + 8u);
    info.bitDepthChroma = static_cast<int32_t>(reader.ReadUe() + 8u);
  }
  info.parsed = !reader.Exhausted();
  return info;
}

}  // namespace ovix
