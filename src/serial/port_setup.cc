#include "serial/port_setup.h"

#include <limits>

#include "common/text.h"

namespace tarvel {
namespace {

// The texts are chosen from the setting before it is applied, so a value the
// port will refuse still gets a line that says what was asked for ("?").
const char* StopBitsText(std::int32_t v) {
  switch (v) {
    case 0:
      return "1";
    case 1:
      return "1.5";
    case 2:
      return "2";
    default:
      return "?";
  }
}

const char* ParityText(std::int32_t v) {
  switch (v) {
    case 0:
      return "None";
    case 1:
      return "Odd";
    case 2:
      return "Even";
    case 3:
      return "Mark";
    case 4:
      return "Space";
    default:
      return "?";
  }
}

const char* HandshakeText(std::int32_t v) {
  switch (v) {
    case 0:
      return "None";
    case 1:
      return "RTS/CTS";
    case 2:
      return "XON/XOFF";
    default:
      return "?";
  }
}

bool FitsByte(std::int32_t v) {
  return v >= 0 && v <= std::numeric_limits<std::uint8_t>::max();
}

// CSerial takes the line settings as bytes and the rate unsigned. A setting
// outside those ranges would be cut down to some other, valid value (DataBits
// 264 to 8, Baudrate -1 to a huge custom rate) and then be reported as set;
// it is refused as an invalid parameter instead, as a driver would.
Win32Code ApplyLineSettings(CSerial& port, const PortSettings& s) {
  if (s.Baudrate <= 0 || !FitsByte(s.DataBits) || !FitsByte(s.Parity) || !FitsByte(s.StopBits)) {
    return win32::kInvalidParameter;
  }
  return port.SetLineSettings(
      static_cast<std::uint32_t>(s.Baudrate), static_cast<std::uint8_t>(s.DataBits),
      static_cast<std::uint8_t>(s.Parity), static_cast<std::uint8_t>(s.StopBits));
}

}  // namespace

HRESULT PortSetup(PortSetupVariant variant, CSerial& port, const std::u16string& Port,
                  const std::u16string& DevicePath, const PortSettings& settings, LogSink& log,
                  std::int32_t& IsPortOpen, std::int32_t& IsPortInit) {
  // Port comes from a client: quoted so that it can neither forge a line nor
  // flood the log.
  const std::string name = QuoteForLog(ToUtf8(Port));
  const std::string path = QuoteForLog(ToUtf8(DevicePath));

  // In the Init variant an already open port (1247) is not an error: Init may
  // run again while the port from an earlier Init or TestPort is still held,
  // and then only the settings are applied again.
  Win32Code c = port.Open(DevicePath, 0, 0, false);
  if (c != win32::kSuccess && c != win32::kAlreadyInitialized) {
    if (variant == PortSetupVariant::TestPort) {
      // "opne" is the contract's spelling: log readers match it as it is.
      log.WriteLog(Format("Error: Failed to opne Device '%s' (Device path: %s) WinError:%d.",
                          name.c_str(), path.c_str(), c));
      return HRESULT_FROM_WIN32(c);
    }
    log.WriteLog(Format("Error: Failed to open Device '%s' (Device path: %s), Error code:%d.",
                        name.c_str(), path.c_str(), c));
    // A missing device does not fail Init: the server still starts, so that a
    // client can correct Port and call TestPort or Init again.
    return c == win32::kFileNotFound ? S_OK : HRESULT_FROM_WIN32(c);
  }
  IsPortOpen = 1;
  log.WriteLog(Format("Info: Device '%s' opened successfully (Device path: %s).", name.c_str(),
                      path.c_str()));

  const char* stop_text = StopBitsText(settings.StopBits);
  const char* parity_text = ParityText(settings.Parity);
  c = ApplyLineSettings(port, settings);
  if (c != win32::kSuccess) {
    log.WriteLog(Format(
        "Error: Failed to set Baudrate(%d), Bits(%d), Parity(%s), Stop Bits(%s), Error code:%d.",
        settings.Baudrate, settings.DataBits, parity_text, stop_text, c));
    return HRESULT_FROM_WIN32(c);
  }
  log.WriteLog(Format("Info: Baudrate(%d), Bits(%d), Parity(%s), Stop Bits(%s) set successfully.",
                      settings.Baudrate, settings.DataBits, parity_text, stop_text));

  const char* handshake_text = HandshakeText(settings.Handshaking);
  c = port.SetHandshake(settings.Handshaking);
  if (c != win32::kSuccess) {
    // E_INVALIDARG comes back as a negative code: logged and returned as it is.
    log.WriteLog(Format("Error: Failed to set Handshake(%s), Error code:%d.", handshake_text, c));
    return HRESULT_FROM_WIN32(c);
  }
  IsPortInit = 1;
  log.WriteLog(Format("Info: Handshake(%s) set successfully.", handshake_text));
  return S_OK;
}

HRESULT TestPortSetup(CSerial& port, const std::u16string& Port, const std::u16string& DevicePath,
                      const PortSettings& settings, LogSink& log, std::int32_t& IsPortOpen,
                      std::int32_t& IsPortInit) {
  // Always start from a closed port, so that the test reopens the device and
  // a settings failure of an earlier run does not linger.
  if (port.IsOpen()) port.Close();
  IsPortOpen = 0;
  IsPortInit = 0;
  return PortSetup(PortSetupVariant::TestPort, port, Port, DevicePath, settings, log, IsPortOpen,
                   IsPortInit);
}

}  // namespace tarvel
