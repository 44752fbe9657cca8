#include "record/h264_input_form.h"

#include "record/big_endian.h"
#include "record/h264_nal.h"

namespace ovix {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void TakeUnit(const uint8_t* unit, size_t length, H264Units& out, std::vector<uint8_t>& sps, std::vector<uint8_t>& pps) {
  const int type = unit[0] & 0x1F;
  if (out.nalCount++ == 0) out.firstType = type;
  if (type == 5) out.key = true;
  if (type == 7) sps.assign(unit, unit + length);
  if (type == 8) pps.assign(unit, unit + length);
  out.annexB.insert(out.annexB.end(), kStartCode, kStartCode + 4);
  out.annexB.insert(out.annexB.end(), unit, unit + length);
}

void Clear(H264Units& out) {
  out.annexB.clear();
  out.nalCount = 0;
  out.firstType = 0;
  out.key = false;
}

// An Annex-B frame as it could come from an encoder: nothing but zero bytes
// before the first start code, and no unit with its forbidden_zero_bit set.
bool IsPlausibleAnnexB(const uint8_t* data, size_t size) {
  LengthPrefixedPlan plan;
  size_t codeLength = 0;
  const size_t first = FindStartCode(data, size, 0, &codeLength);
  if (first == size || !PlanLengthPrefixed(data, size, plan)) return false;
  for (size_t i = 0; i < first; ++i)
    if (data[i] != 0) return false;
  for (const NalUnitSpan& unit : plan.units)
    if ((unit.data[0] & 0x80) != 0) return false;
  return true;
}

bool ParseAnnexB(const uint8_t* data, size_t size, H264Units& out, std::vector<uint8_t>& sps,
                 std::vector<uint8_t>& pps) {
  Clear(out);
  if (!data || size <= 3) return false;
  size_t codeLength = 0;
  if (FindStartCode(data, size, 0, &codeLength) == size) return false;
  LengthPrefixedPlan plan;  // with a start code present, the plan's units are the Annex-B units
  if (!PlanLengthPrefixed(data, size, plan)) return false;
  for (const NalUnitSpan& unit : plan.units) TakeUnit(unit.data, unit.size, out, sps, pps);
  return !out.annexB.empty();
}

// The caller has checked the chain whole (IsLengthPrefixedNalChain), so a
// frame that only starts like one leaves no units or parameter sets behind.
void TakeLengthPrefixed(const uint8_t* data, size_t size, H264Units& out, std::vector<uint8_t>& sps,
                        std::vector<uint8_t>& pps) {
  Clear(out);
  for (size_t offset = 0; offset < size;) {
    const uint32_t length = LoadBe32(data + offset);
    TakeUnit(data + offset + 4, length, out, sps, pps);
    offset += 4 + length;
  }
}

}  // namespace

const char* H264InputFormName(H264InputForm form) {
  switch (form) {
    case H264InputForm::AnnexB: return "AnnexB";
    case H264InputForm::Avcc: return "AVCC";
    case H264InputForm::SingleNal: return "SingleNAL";
    default: return "None";
  }
}

H264InputForm NormalizeH264Frame(const uint8_t* data, size_t size, H264InputForm streamForm, H264Units& out,
                                 std::vector<uint8_t>& sps, std::vector<uint8_t>& pps) {
  Clear(out);
  if (!data || size == 0) return H264InputForm::None;
  // A length chain is tried before start codes are looked for: a unit of
  // 256 to 511 bytes has 00 00 01 in its length field, which the start-code
  // search would take for Annex-B and cut apart. It is taken only where
  // every unit could be a NAL unit; an Annex-B frame read as lengths
  // practically never gives such units. A frame that still reads both ways
  // keeps to the form of the stream so far, so an Annex-B stream stays
  // Annex-B (a source does not change its form within a recording).
  if (IsLengthPrefixedNalChain(data, size) &&
      !(streamForm == H264InputForm::AnnexB && IsPlausibleAnnexB(data, size))) {
    TakeLengthPrefixed(data, size, out, sps, pps);
    return H264InputForm::Avcc;
  }
  if (ParseAnnexB(data, size, out, sps, pps)) return H264InputForm::AnnexB;
  Clear(out);
  TakeUnit(data, size, out, sps, pps);
  return H264InputForm::SingleNal;
}

}  // namespace ovix
