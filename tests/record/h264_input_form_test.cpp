// The recorder's reading of an H.264 frame: Annex-B, length-prefixed or one
// bare unit, on frames that read more than one way.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "record/h264_input_form.h"

namespace ovix {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Repeat(size_t n, uint8_t b) { return Bytes(n, b); }

Bytes Length(size_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

// A P slice of n bytes, header 41 (first_mb_in_slice 0 makes the next byte's
// top bit 1).
Bytes PSlice(size_t n) { return Cat({{0x41, 0x9A}, Repeat(n - 2, 0x55)}); }

// An SEI of unregistered user data whose payload after the header byte is
// 262 bytes: after 00 00 01 06 the frame is also one unit of length 0x106.
Bytes Sei262() { return Cat({{0x06, 0x05, 0xFF, 0x03}, Repeat(258, 0x4F), {0x80}}); }

Bytes AnnexBOf(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) out = Cat({out, {0, 0, 0, 1}, u});
  return out;
}

struct FormCase {
  const char* name;
  Bytes frame;
  H264InputForm stream;  // the form of the stream's earlier frames
  H264InputForm form;
  Bytes annexB;
};

TEST(NormalizeH264Frame, FramesThatReadMoreThanOneWay) {
  const Bytes slice = PSlice(300);
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  const Bytes idr = {0x65, 0x88, 0x84, 0x21};
  // A unit of 261 bytes behind 00 00 01 05 reads as Annex-B with header 05;
  // one of 453 bytes behind 00 00 01 C5 cannot (forbidden bit).
  const Bytes unit261 = PSlice(261), unit453 = PSlice(453);
  const Bytes aud = {0x09, 0x30};
  const Bytes sei = Sei262(), seiPayload(sei.begin() + 1, sei.end());
  const FormCase cases[] = {
      // 00 00 01 41 is the length 321, and trailing zero bytes fill the unit.
      {"3-byte code, P slice, trailing zeros up to a length",
       Cat({{0, 0, 1}, slice, Repeat(4 + 0x141 - 3 - slice.size(), 0)}), H264InputForm::None,
       H264InputForm::AnnexB, AnnexBOf({slice})},
      {"the same in a length-prefixed stream",
       Cat({{0, 0, 1}, slice, Repeat(4 + 0x141 - 3 - slice.size(), 0)}), H264InputForm::Avcc,
       H264InputForm::AnnexB, AnnexBOf({slice})},
      // 00 00 01 09 is the length 265: one unit, header 30, holding the
      // slice's start code.
      {"delimiter, trailing zeros, 3-byte code, slice",
       Cat({{0, 0, 1}, aud, Repeat(4 + 0x109 - 3 - aud.size() - 3 - 200, 0), {0, 0, 1}, PSlice(200)}), H264InputForm::None,
       H264InputForm::AnnexB, AnnexBOf({aud, PSlice(200)})},
      // 00 00 00 01 is the length 1: the unit is the header byte alone.
      {"4-byte codes", Cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps, {0, 0, 0, 1}, idr}), H264InputForm::None,
       H264InputForm::AnnexB, AnnexBOf({sps, pps, idr})},
      {"4-byte codes, trailing zeros", Cat({{0, 0, 0, 1}, slice, {0, 0, 0, 0}}), H264InputForm::None,
       H264InputForm::AnnexB, AnnexBOf({slice})},
      {"length-prefixed", Cat({Length(sps.size()), sps, Length(pps.size()), pps, Length(idr.size()), idr}),
       H264InputForm::AnnexB, H264InputForm::Avcc, AnnexBOf({sps, pps, idr})},
      {"length-prefixed, a length of 256 to 511", Cat({Length(unit261.size()), unit261}), H264InputForm::None,
       H264InputForm::Avcc, AnnexBOf({unit261})},
      {"that in a length-prefixed stream", Cat({Length(unit261.size()), unit261}), H264InputForm::Avcc,
       H264InputForm::Avcc, AnnexBOf({unit261})},
      {"a length whose Annex-B reading is impossible, in an Annex-B stream", Cat({Length(unit453.size()), unit453}),
       H264InputForm::AnnexB, H264InputForm::Avcc, AnnexBOf({unit453})},
      // Both readings give possible units: the stream decides.
      {"an SEI alone that is also one unit, in an Annex-B stream", Cat({{0, 0, 1}, sei}),
       H264InputForm::AnnexB, H264InputForm::AnnexB, AnnexBOf({sei})},
      {"the same at the start of a stream", Cat({{0, 0, 1}, sei}), H264InputForm::None, H264InputForm::Avcc,
       AnnexBOf({seiPayload})},
      // No NAL unit ends in 00 or has its top bit set: one bare unit.
      {"a unit ending in 00", {0, 0, 0, 3, 0x41, 0x9A, 0}, H264InputForm::None, H264InputForm::SingleNal,
       AnnexBOf({{0, 0, 0, 3, 0x41, 0x9A, 0}})},
      {"a unit with the forbidden bit", {0, 0, 0, 2, 0xC1, 0x9A}, H264InputForm::None, H264InputForm::SingleNal,
       AnnexBOf({{0, 0, 0, 2, 0xC1, 0x9A}})},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    H264Units units;
    Bytes spsOut, ppsOut;
    EXPECT_EQ(NormalizeH264Frame(c.frame.data(), c.frame.size(), c.stream, units, spsOut, ppsOut), c.form);
    EXPECT_EQ(units.annexB, c.annexB);
  }
}

}  // namespace
}  // namespace ovix
