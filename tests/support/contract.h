// The server's contract as tests, benchmarks and fuzzers see it: the bus
// names, the result codes a reply carries and the log lines that open and
// close a server's life. Written out here, not taken from src/, so that a
// change of the contract there fails the tests instead of moving with them.
//
// Free of GoogleTest and of src/ headers: benchmarks and fuzzers use it too.
#pragma once

#include <cstdint>

namespace tarvel::testing {

inline constexpr char kBusName[] = "TarvelSMSManager.ROZAzo";
inline constexpr char kObject[] = "/TarvelSMSManager/ROZAzo";
inline constexpr char kFactory[] = "/TarvelSMSManager/ClassFactory";
inline constexpr char kIUnknown[] = "TarvelSMSManagerLib.IUnknown";
inline constexpr char kIDispatch[] = "TarvelSMSManagerLib.IDispatch";
inline constexpr char kIROZAzo[] = "TarvelSMSManagerLib.IROZAzo";
inline constexpr char kIROZAzo2[] = "TarvelSMSManagerLib.IROZAzo2";
inline constexpr char kIClassFactory[] = "TarvelSMSManagerLib.IClassFactory";
// The messages API beside the automation object, on the same bus name.
inline constexpr char kMessagesPath[] = "/TarvelSMSManager/Messages";
inline constexpr char kMessages1[] = "TarvelSMSManager.Messages1";

// An HRESULT as a reply carries it: a signed 32-bit value.
inline constexpr std::int32_t Hr(std::uint32_t bits) {
  return static_cast<std::int32_t>(bits);
}
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kNotInitialized = Hr(0xE0000001);
inline constexpr std::int32_t kIniNotLoaded = Hr(0xE0000002);
inline constexpr std::int32_t kNotRegistered = Hr(0xE0000004);
inline constexpr std::int32_t kModemError = Hr(0x80071B63);
inline constexpr std::int32_t kModemTimeout = Hr(0x80071B64);
inline constexpr std::int32_t kUnexpected = Hr(0x8000FFFF);
inline constexpr std::int32_t kFileNotFound = Hr(0x80070002);
inline constexpr std::int32_t kDeviceNotConnected = Hr(0x8007048F);

// The first and the last line a server writes to ROZAzo.log, without the time
// stamp and the CR LF. "shuting" is the contract's spelling.
inline constexpr char kStartBanner[] =
    "Info: SMS Server started ----------------------------------------------------------------";
inline constexpr char kShutdownLine[] =
    "Info: SMS Server shuting down -----------------------------------------------------------";

}  // namespace tarvel::testing
