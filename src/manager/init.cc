// Init: fix where the settings file and the log lie, open the log, load the
// settings and set up the port. Init never talks to the modem.
#include "common/catch_all.h"
#include "common/text.h"
#include "manager/ini.h"
#include "manager/log_file.h"
#include "manager/rozazo.h"
#include "serial/port_setup.h"

namespace tarvel {

HRESULT CROZAzo::Init() {
  return CatchAll(*this, "Init", [&] {
    Hook("Init");
    // Without /proc the directory is empty and both files lie in the current
    // directory.
    const std::string dir =
        environment().executable_dir.empty() ? ExecutableDirectory() : environment().executable_dir;
    IniFilePath = ToUtf16(dir + "ROZAzo.ini");
    LogFilePath = ToUtf16(dir + "ROZAzo.log");

    // An open log is kept across calls; a failed open is not reported, and
    // every line is then dropped until a later Init opens it.
    if (LogFileHandle < 0) {
      LogFileHandle = OpenLogFile(ToUtf8(LogFilePath));
      if (LogFileHandle >= 0) IsLOGFileOpen = 1;
    }
    // Once per object, even when the log is not open yet: the banner is then lost.
    if (IsFirstInit) {
      IsFirstInit = false;
      WriteLog(
          "Info: SMS Server started "
          "----------------------------------------------------------------");
    }

    if (LoadSettings() != S_OK) return E_SMS_SETTINGS_NOT_LOADED;
    IsINIFileLoad = 1;
    WriteLog("Info: INI file read successfully.");

    return PortSetup(PortSetupVariant::Init, SerialPort, Port, DevicePath,
                     PortSettings{Baudrate, DataBits, Parity, StopBits, Handshaking}, *this,
                     IsPortOpen, IsPortInit);
  });
}

}  // namespace tarvel
