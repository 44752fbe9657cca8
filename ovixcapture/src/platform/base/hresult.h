// Result codes of platform calls: 32-bit values with the meanings (and the
// well-known numeric values) of the names the log lines print.
#pragma once

#include <cstdint>

namespace ovix {

using HRESULT = int32_t;

// Converts the unsigned spelling of a code to the signed type, so a value with the top bit set,
// such as 0x80004005, becomes negative and Failed treats it as a failure.
constexpr HRESULT MakeHr(uint32_t v) { return static_cast<HRESULT>(v); }

inline constexpr HRESULT S_OK = 0;
// S_FALSE is a success code: Succeeded(S_FALSE) is true, so callers that test only Succeeded treat
// it like S_OK.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeHr(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeHr(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeHr(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeHr(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = MakeHr(0x80070005u);
inline constexpr HRESULT E_HANDLE = MakeHr(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHr(0x80010106u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);
inline constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MakeHr(0x80040207u);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHr(0x80040209u);
inline constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHr(0x80040217u);
inline constexpr HRESULT VFW_E_NOT_FOUND = MakeHr(0x80040216u);
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = MakeHr(0xC00D36B4u);
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = MakeHr(0xC00D36B1u);
inline constexpr HRESULT MF_E_INVALIDREQUEST = MakeHr(0xC00D36B2u);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = MakeHr(0xC00D36B3u);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = MakeHr(0xC00D36B9u);
inline constexpr HRESULT MF_E_NOTACCEPTING = MakeHr(0xC00D36B5u);
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = MakeHr(0xC00D6D72u);
inline constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = MakeHr(0xC00D6D60u);
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = MakeHr(0xC00D6D61u);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = MakeHr(0xC00D36E6u);
inline constexpr HRESULT MF_E_INVALID_TIMESTAMP = MakeHr(0xC00D36C0u);
inline constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = MakeHr(0xC00D36C1u);
inline constexpr HRESULT MF_E_INVALID_STREAM_DATA = MakeHr(0xC00D36CBu);
inline constexpr HRESULT MF_E_TOPO_CODEC_NOT_FOUND = MakeHr(0xC00D5212u);
inline constexpr HRESULT MF_E_UNSUPPORTED_D3D_TYPE = MakeHr(0xC00D6D76u);
inline constexpr HRESULT MF_E_SHUTDOWN = MakeHr(0xC00D3E85u);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = MakeHr(0x887A0005u);
inline constexpr HRESULT DXGI_ERROR_DEVICE_RESET = MakeHr(0x887A0007u);

// Only the sign bit decides: every code built from a value of 0x80000000 or more fails, and
// anything from 0 to 0x7FFFFFFF succeeds.
constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// A Linux system error carried as a result code; the log prints it as winerr=.
constexpr HRESULT HrFromErrno(int err) {
  // Keeps only the low 16 bits of err under the 0x8007 prefix, so err 13 gives 0x8007000D.
  return MakeHr(0x80070000u | (static_cast<uint32_t>(err) & 0xFFFFu));
}
constexpr bool IsErrnoHr(HRESULT hr) {
  // True for any code whose top 16 bits are 0x8007, which includes E_ACCESSDENIED, E_HANDLE,
  // E_OUTOFMEMORY and E_INVALIDARG above, not only values made by HrFromErrno.
  return (static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u;
}

}  // namespace ovix
