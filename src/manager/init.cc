// Init: fix where the settings file and the log lie, open the log, load the
// settings and set up the port. Init never talks to the modem.
#include <cstdio>

#include "common/catch_all.h"
#include "common/files.h"
#include "common/text.h"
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
    // Through the wide fields and back byte for byte: a directory whose name
    // is not UTF-8 still names the same directory.
    IniFilePath = PathToWide(dir + "ROZAzo.ini");
    LogFilePath = PathToWide(dir + "ROZAzo.log");

    // An open log is kept across calls; a failed open is not reported, and
    // every line is then dropped until a later Init opens it. A log that is no
    // regular file is refused (a trim would truncate a link's target, a FIFO
    // would block every line): that is said on stderr, the log being closed.
    if (LogFileHandle < 0) {
      LogFileHandle = OpenLogFile(dir + "ROZAzo.log");
      if (LogFileHandle >= 0) {
        IsLOGFileOpen = 1;
      } else if (IsOtherThanRegularFile(dir + "ROZAzo.log")) {
        std::fprintf(stderr,
                     "TarvelSMSManager: Init: %sROZAzo.log is not a regular file (a link, a FIFO "
                     "or a device): not opened, access denied (5), nothing is logged\n",
                     dir.c_str());
      }
    }
    // What saves killed half-way left behind; never one that a save holds.
    RemoveStaleTemporaries(dir + "ROZAzo.ini");
    // Once per object, even when the log is not open yet: the banner is then lost.
    if (IsFirstInit) {
      IsFirstInit = false;
      WriteLog(
          "Info: SMS Server started "
          "----------------------------------------------------------------");
    }

    // A PIN the modem rejected may be tried once more with the settings read
    // afresh (the user may have corrected the file or the SIM).
    RejectedPinCommand.clear();
    if (const HRESULT hr = LoadSettings(); hr != S_OK) {
      // The client sees only the code, and the log usually lies in the same
      // directory: say on stderr (the bus's or the journal's) which directory
      // the user who runs the server must be able to write.
      const std::string shown =
          dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
      std::fprintf(stderr,
                   "TarvelSMSManager: Init: %sROZAzo.ini can be neither read nor created (%s): "
                   "the directory %s must be writable by the user who runs the server\n",
                   dir.c_str(), ToHex(hr).c_str(), shown.empty() ? "." : shown.c_str());
      return E_SMS_SETTINGS_NOT_LOADED;
    }
    IsINIFileLoad = 1;
    WriteLog("Info: INI file read successfully.");

    // A port that hung up (the modem was unplugged, 1167) never works again:
    // Init opens the device anew instead of keeping the dead descriptor.
    if (SerialPort.IsHungUp()) {
      SerialPort.Close();
      IsPortOpen = 0;
      IsPortInit = 0;
    }
    return PortSetup(PortSetupVariant::Init, SerialPort, Port, DevicePath,
                     PortSettings{Baudrate, DataBits, Parity, StopBits, Handshaking}, *this,
                     IsPortOpen, IsPortInit);
  });
}

}  // namespace tarvel
