// CROZAzo: the one manager object of the server and all of its state.
//
// Every client of the server reaches this one object; each method of the
// automation interface is a method here, and each runs inside the catch-all
// frame (CatchAll), so no exception leaves it. The object is not thread-safe:
// the server delivers every call on one thread, one at a time.
//
// Ownership: the object owns its serial port, the log file descriptor and the
// modem profiles, and releases them when destroyed (closing the port and ending
// the log with the shutdown line). The services in ManagerEnvironment are
// borrowed and must outlive the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.h"
#include "common/clock.h"
#include "common/hresult.h"
#include "common/log_sink.h"
#include "common/modem_profile.h"
#include "common/variant.h"
#include "serial/device_source.h"
#include "serial/serial.h"

namespace tarvel {

struct ManagerEnvironment {
  Clock* clock = nullptr;           // null: SystemClock()
  DeviceSource* devices = nullptr;  // null: the host's devices, through udev
  // Where ROZAzo.ini and ROZAzo.log lie, with a trailing "/". Empty: the
  // directory of the running executable.
  std::string executable_dir;
  // Test seam: called with the method's name at the start of every interface
  // method, inside its catch-all frame. It may throw to exercise that frame.
  std::function<void(const char* method)> fault_hook;
};

class CROZAzo final : public LogSink {
 public:
  explicit CROZAzo(ManagerEnvironment env = {});
  ~CROZAzo() override;
  CROZAzo(const CROZAzo&) = delete;
  CROZAzo& operator=(const CROZAzo&) = delete;

  // --- The automation interface (IROZAzo, then IROZAzo2). Outputs are written
  // through the pointers given; a null output pointer is left alone, except the
  // VARIANTs of GetSettings2/3, which give E_POINTER.
  HRESULT SendTextMessage(const std::u16string& u_bstrPhoneNr, const std::u16string& u_bstrMessage,
                          std::int32_t u_inFlags);
  HRESULT SetSettings(const std::u16string& u_bstrPort, std::int32_t u_loBaudrate,
                      std::int16_t u_shDataBits, std::int16_t u_shParity, std::int16_t u_shStopBits,
                      std::int16_t u_shHandshake, std::int16_t u_shReadTimeout,
                      std::int16_t u_shCharacterSet);
  HRESULT GetSettings(std::u16string* u_bstrPort, std::int32_t* u_loBaudrate,
                      std::int16_t* u_shDataBits, std::int16_t* u_shParity,
                      std::int16_t* u_shStopBits, std::int16_t* u_shHandshake,
                      std::int16_t* u_shReadTimeout, std::int16_t* u_shCharacterSet);
  HRESULT SendPDUMessage(const std::u16string& u_bstrPhoneNr, const std::u16string& u_bstrMessage);
  HRESULT GetSMSManagerStatus(std::int8_t* u_boIsINIFileLoad, std::int8_t* u_boIsLOGFileOpen,
                              std::int8_t* u_boIsPortOpen, std::int8_t* u_boIsPortInit);
  HRESULT SendMessage(const std::u16string& u_bstrPhoneNr, const std::u16string& u_bstrMessage);
  HRESULT GetDetectedCOMPortsOnHost(std::uint32_t* u_uiNrOfPorts, Variant* pVal);
  HRESULT TestPort();
  HRESULT Init();
  HRESULT SetSettings2(const std::u16string& u_bstrModem, const std::u16string& u_bstrPort,
                       std::int32_t u_loBaudrate, std::int16_t u_shDataBits,
                       std::int16_t u_shParity, std::int16_t u_shStopBits,
                       std::int16_t u_shHandshake, std::int16_t u_shReadTimeout,
                       std::int16_t u_shCharacterSet);
  HRESULT GetSettings2(Variant* u_varModems, std::u16string* u_bstrModem,
                       std::u16string* u_bstrPort, std::int32_t* u_loBaudrate,
                       std::int16_t* u_shDataBits, std::int16_t* u_shParity,
                       std::int16_t* u_shStopBits, std::int16_t* u_shHandshake,
                       std::int16_t* u_shReadTimeout, std::int16_t* u_shCharacterSet);
  HRESULT SetSettings3(const std::u16string& u_bstrModem, const std::u16string& u_bstrPort,
                       std::int32_t u_loBaudrate, std::int16_t u_shDataBits,
                       std::int16_t u_shParity, std::int16_t u_shStopBits,
                       std::int16_t u_shHandshake, std::int16_t u_shReadTimeout,
                       std::int16_t u_shCharacterSet, const std::u16string& u_bstrInitString,
                       std::int16_t u_shCRIndex);
  HRESULT GetSettings3(Variant* u_pvarModems, std::u16string* u_pbstrModem,
                       std::u16string* u_pbstrPort, std::int32_t* u_ploBaudrate,
                       std::int16_t* u_pshDataBits, std::int16_t* u_pshParity,
                       std::int16_t* u_pshStopBits, std::int16_t* u_pshHandshake,
                       std::int16_t* u_pshReadTimeout, std::int16_t* u_pshCharacterSet,
                       std::u16string* u_pbstrInitString, std::int16_t* u_pshCRIndex);

  // --- Internal operations.
  void WriteLog(std::string_view message) override;
  HRESULT LoadSettings();
  HRESULT SaveSettings();
  // Refreshes DevicePath from Port; fills `names` with the modems, then the ports.
  void DetectDevices(std::vector<std::u16string>& names);

  // --- State. Fields are named after the settings file's keys.
  CSerial SerialPort;
  int LogFileHandle = -1;
  int IniFileHandle = -1;
  std::u16string Port;
  std::u16string DevicePath;
  std::u16string IniFilePath;
  std::u16string LogFilePath;
  std::int32_t Baudrate = 19200;  // the file's default (115200) differs on purpose
  std::int32_t DataBits = 8;
  std::int32_t Parity = 0;
  std::int32_t StopBits = 0;
  std::int32_t Handshaking = 1;
  std::int32_t ReadTimeout = 0;
  std::int32_t SMSCharacterSet = 0;
  // Until the settings name a terminator, commands end with a lone CR, the
  // V.250 default every modem accepts. Always NUL-terminated, at most two chars.
  char CommandTerminator[3] = "\r";
  std::vector<ModemProfile> ModemProfiles;
  std::u16string CurrentModem;  // the "Current Modem" setting
  std::int32_t IsINIFileLoad = 0;
  // Raised by Init once the log file is open (and by a trim that re-creates
  // it); clients read it as "the log is being written".
  std::int32_t IsLOGFileOpen = 0;
  std::int32_t IsPortOpen = 0;
  std::int32_t IsPortInit = 0;
  bool IsFirstInit = true;
  // The init command carrying the PIN that the modem rejected: SendMessage
  // does not send it again (three wrong PINs lock the SIM). Init clears it.
  std::string RejectedPinCommand;

  Clock& clock() { return *clock_; }
  // The server's stop request, set once it has made the object: modem
  // exchanges and port waits end when it is requested. Default: never.
  void SetCancellation(Cancellation cancel);
  const Cancellation& cancellation() const { return cancel_; }
  DeviceSource& devices();
  const ManagerEnvironment& environment() const { return env_; }

 private:
  void Hook(const char* method) {
    if (env_.fault_hook) env_.fault_hook(method);
  }
  ManagerEnvironment env_;
  Clock* clock_;
  Cancellation cancel_;
  std::unique_ptr<DeviceSource> owned_devices_;
};

}  // namespace tarvel
