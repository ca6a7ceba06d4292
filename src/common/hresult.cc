/*
 * Turns result codes into text for people and maps errno values to the Win32 numbers that the file
 * and serial layers report. DescribeHResult first looks for an exact 32-bit match in kKnown.
 * Failing that, it gives a generic sentence for the 0x8007 facility, and otherwise one chosen by
 * the sign. Win32CodeFromErrno folds many errno values into a few Win32 numbers, and
 * HResultFromErrno wraps its result with HRESULT_FROM_WIN32.
 */
#include "common/hresult.h"

#include <array>
#include <cerrno>
#include <cstdio>

namespace tarvel {
namespace {

// One known code: its unsigned bits, compared whole against HRESULT::Bits, plus the name and
// sentence that DescribeHResult hands out. The views point at string literals, so they stay valid
// for the whole run.
struct Entry {
  std::uint32_t bits;
  std::string_view name;
  std::string_view meaning;
};

// Searched front to back, and the first matching entry wins, so a code listed twice would only
// ever show its first name. The element type and count are deduced from the initialisers.
constexpr std::array kKnown{
    Entry{0x00000000, "S_OK", "Success."},
    Entry{0x00000001, "S_FALSE", "Success, with nothing done."},
    Entry{0xE0000001, "E_SMS_NOT_INITIALIZED",
          "The server is not initialised: settings not loaded or port not set up (call Init)."},
    Entry{0xE0000002, "E_SMS_SETTINGS_NOT_LOADED", "The settings file could not be loaded."},
    Entry{0xE0000003, "E_SMS_SETTINGS_NOT_SAVED",
          "The settings could not be saved to the settings file."},
    Entry{0xE0000004, "E_SMS_NOT_REGISTERED", "The modem did not register to a network."},
    Entry{0x80071B63, "ERROR_CTX_MODEM_RESPONSE_ERROR", "The modem answered with an error reply."},
    Entry{0x80071B64, "ERROR_CTX_MODEM_RESPONSE_TIMEOUT",
          "The expected reply of the modem did not arrive in time."},
    Entry{0x8000FFFF, "E_UNEXPECTED", "An unexpected failure inside the server (see the log)."},
    Entry{0x80004001, "E_NOTIMPL", "Not implemented."},
    Entry{0x80004002, "E_NOINTERFACE", "No such interface."},
    Entry{0x80004003, "E_POINTER", "A required output was not supplied."},
    Entry{0x80004005, "E_FAIL", "Unspecified failure."},
    Entry{0x8007000E, "E_OUTOFMEMORY", "Out of memory."},
    Entry{0x80070057, "E_INVALIDARG", "An argument or setting is invalid."},
    Entry{0x80070002, "ERROR_FILE_NOT_FOUND", "The device or file does not exist."},
    Entry{0x80070005, "ERROR_ACCESS_DENIED",
          "Access denied, or the device is held by another program."},
    Entry{0x80070006, "ERROR_INVALID_HANDLE", "The port is not open."},
    Entry{0x8007000D, "ERROR_INVALID_DATA",
          "The data is invalid: the message database is damaged or is not a database."},
    Entry{0x8007001F, "ERROR_GEN_FAILURE", "The device reported a general failure."},
    Entry{0x80070020, "ERROR_SHARING_VIOLATION", "The file is held open by another process."},
    Entry{0x80070021, "ERROR_LOCK_VIOLATION", "The message database is locked by another process."},
    Entry{0x80070070, "ERROR_DISK_FULL", "There is not enough space on the disk."},
    Entry{0x8007051A, "ERROR_REVISION_MISMATCH",
          "The message database was written by a newer version of the server."},
    Entry{0x80070490, "ERROR_NOT_FOUND", "Element not found."},
    Entry{0x8007048F, "ERROR_DEVICE_NOT_CONNECTED",
          "The device is not connected (it hung up or was unplugged)."},
    Entry{0x800704DF, "ERROR_ALREADY_INITIALIZED", "The port is already open."},
    Entry{0x800705B4, "ERROR_TIMEOUT", "The operation timed out."},
    Entry{0x800703E3, "ERROR_OPERATION_ABORTED",
          "The call was cut short because the server is stopping."},
    Entry{0x80040110, "CLASS_E_NOAGGREGATION", "The object cannot be aggregated."},
    Entry{0x80010106, "RPC_E_CHANGED_MODE", "The thread is already in another apartment mode."},
    Entry{0x80020001, "DISP_E_UNKNOWNINTERFACE", "Unknown interface."},
    Entry{0x80020003, "DISP_E_MEMBERNOTFOUND", "No method has that dispatch identifier."},
    Entry{0x80020005, "DISP_E_TYPEMISMATCH", "An argument has the wrong type."},
    Entry{0x80020006, "DISP_E_UNKNOWNNAME", "Unknown name."},
    Entry{0x8002000E, "DISP_E_BADPARAMCOUNT", "Wrong number of arguments."},
};

}  // namespace

// %08X pads to eight hex digits, so S_FALSE gives "0x00000001". Every result is 10 characters plus
// the terminator, well inside the 16-byte buffer.
std::string ToHex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", hr.Bits());
  return buf;
}

HResultInfo DescribeHResult(HRESULT hr) {
  for (const Entry& e : kKnown) {
    if (e.bits == hr.Bits()) return {hr, e.name, e.meaning};
  }
  // A code in the 0x8007 facility that the table lacks, such as 0x80070003, still gets a sentence,
  // with an empty name.
  if ((hr.Bits() & 0xFFFF0000u) == 0x80070000u) {
    return {hr, "",
            "A system error of the serial port or a file (Win32 error number in the low 16 bits)."};
  }
  // Anything else is described only by its sign: HRESULT(2) is an unknown success code, and any
  // negative value is an unknown failure.
  return {hr, "", hr.Failed() ? "Unknown failure code." : "Unknown success code."};
}

// Several errno values share one number, so the mapping cannot be reversed. Any errno not listed,
// whatever its cause, becomes the general failure 31.
Win32Code Win32CodeFromErrno(int err) {
  switch (err) {
    case 0:
      return win32::kSuccess;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return win32::kFileNotFound;
    case EACCES:
    case EPERM:
    case EBUSY:
    // A non-blocking call that would have had to wait, such as a lock held elsewhere, is reported
    // as access denied.
    case EWOULDBLOCK:
      return win32::kAccessDenied;
    case EBADF:
      return win32::kInvalidHandle;
    case ENOMEM:
      return win32::kNotEnoughMemory;
    case EINVAL:
    case ENOTTY:
      return win32::kInvalidParameter;
    case EIO:
      return win32::kDeviceNotConnected;
    // A name already taken on the bus.
    case EEXIST:
      return win32::kAlreadyExists;
    default:
      return win32::kGenFailure;
  }
}

// ENOENT gives 2 and then 0x80070002. Errno 0 gives 0, which HRESULT_FROM_WIN32 passes on
// unchanged as S_OK.
HRESULT HResultFromErrno(int err) {
  return HRESULT_FROM_WIN32(Win32CodeFromErrno(err));
}

}  // namespace tarvel
