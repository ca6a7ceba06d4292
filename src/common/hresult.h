// Result codes, from the serial port up to the bus.
//
// Every operation that can fail returns an HRESULT (a signed 32-bit value: negative
// is failure) or, in the serial layer, a Win32-style error number that callers turn
// into an HRESULT with HRESULT_FROM_WIN32. The numbers are part of the contract
// with clients, who compare them as whole 32-bit values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel {

struct HRESULT {
  std::int32_t value = 0;

  constexpr HRESULT() = default;
  constexpr explicit HRESULT(std::int32_t v) : value(v) {}
  static constexpr HRESULT FromBits(std::uint32_t bits) {
    return HRESULT(static_cast<std::int32_t>(bits));
  }
  constexpr std::uint32_t Bits() const { return static_cast<std::uint32_t>(value); }
  constexpr bool Failed() const { return value < 0; }
  constexpr bool Succeeded() const { return value >= 0; }
  friend constexpr bool operator==(HRESULT, HRESULT) = default;
};

// Win32-style error numbers, as the serial layer reports them (a LONG).
using Win32Code = std::int32_t;

namespace win32 {
inline constexpr Win32Code kSuccess = 0;
inline constexpr Win32Code kInvalidFunction = 1;
inline constexpr Win32Code kFileNotFound = 2;
inline constexpr Win32Code kAccessDenied = 5;
inline constexpr Win32Code kInvalidHandle = 6;
inline constexpr Win32Code kNotEnoughMemory = 8;
inline constexpr Win32Code kInvalidData = 13;
inline constexpr Win32Code kGenFailure = 31;
inline constexpr Win32Code kSharingViolation = 32;
inline constexpr Win32Code kLockViolation = 33;
inline constexpr Win32Code kInvalidParameter = 87;
inline constexpr Win32Code kDiskFull = 112;
inline constexpr Win32Code kInsufficientBuffer = 122;
inline constexpr Win32Code kAlreadyExists = 183;
inline constexpr Win32Code kNoMoreItems = 259;
// A wait ended because the server is stopping (ERROR_OPERATION_ABORTED).
inline constexpr Win32Code kOperationAborted = 995;
inline constexpr Win32Code kIoPending = 997;
inline constexpr Win32Code kDeviceNotConnected = 1167;
inline constexpr Win32Code kNotFound = 1168;
inline constexpr Win32Code kAlreadyInitialized = 1247;
inline constexpr Win32Code kRevisionMismatch = 1306;
inline constexpr Win32Code kTimeout = 1460;
inline constexpr Win32Code kModemResponseError = 7011;
inline constexpr Win32Code kModemResponseTimeout = 7012;
}  // namespace win32

inline constexpr HRESULT S_OK{0};
inline constexpr HRESULT S_FALSE{1};
inline constexpr HRESULT E_UNEXPECTED = HRESULT::FromBits(0x8000FFFF);
inline constexpr HRESULT E_NOTIMPL = HRESULT::FromBits(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = HRESULT::FromBits(0x80004002);
inline constexpr HRESULT E_POINTER = HRESULT::FromBits(0x80004003);
inline constexpr HRESULT E_FAIL = HRESULT::FromBits(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = HRESULT::FromBits(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = HRESULT::FromBits(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT::FromBits(0x80040110);
inline constexpr HRESULT RPC_E_CHANGED_MODE = HRESULT::FromBits(0x80010106);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = HRESULT::FromBits(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = HRESULT::FromBits(0x80020003);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = HRESULT::FromBits(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = HRESULT::FromBits(0x80020006);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = HRESULT::FromBits(0x8002000E);

// The server's own failures: severity and customer bits set, facility 0.
inline constexpr HRESULT E_SMS_NOT_INITIALIZED = HRESULT::FromBits(0xE0000001);
inline constexpr HRESULT E_SMS_SETTINGS_NOT_LOADED = HRESULT::FromBits(0xE0000002);
inline constexpr HRESULT E_SMS_SETTINGS_NOT_SAVED = HRESULT::FromBits(0xE0000003);
inline constexpr HRESULT E_SMS_NOT_REGISTERED = HRESULT::FromBits(0xE0000004);
// ERROR_CTX_MODEM_RESPONSE_ERROR and _TIMEOUT as HRESULTs.
inline constexpr HRESULT E_MODEM_RESPONSE_ERROR = HRESULT::FromBits(0x80071B63);
inline constexpr HRESULT E_MODEM_RESPONSE_TIMEOUT = HRESULT::FromBits(0x80071B64);

// A positive error number c becomes 0x80070000 | (c & 0xFFFF); zero and negative
// values (already HRESULTs, such as E_INVALIDARG from the port) pass unchanged.
constexpr HRESULT HRESULT_FROM_WIN32(Win32Code c) {
  return c <= 0 ? HRESULT(c)
                : HRESULT::FromBits(0x80070000u | (static_cast<std::uint32_t>(c) & 0xFFFFu));
}

// Maps an errno value to the Win32-style numbers clients see inside HRESULTs.
Win32Code Win32CodeFromErrno(int err);
// The same, as an HRESULT.
HRESULT HResultFromErrno(int err);

// "0x80070002": the form used in messages and by the command-line client.
std::string ToHex(HRESULT hr);

struct HResultInfo {
  HRESULT code;
  std::string_view name;     // "E_INVALIDARG"; empty when unknown
  std::string_view meaning;  // one sentence for people
};

// Looks a code up among the codes the system uses; HRESULT_FROM_WIN32 codes of
// unknown Win32 errors are described by their number.
HResultInfo DescribeHResult(HRESULT hr);

}  // namespace tarvel
