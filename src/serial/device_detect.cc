#include "serial/device_detect.h"

#include "common/text.h"

namespace tarvel {

// Codes in the error lines are Win32-style numbers (errno through
// Win32CodeFromErrno in the udev source), like every other code in the log.
void DetectDevices(DeviceSource& source, LogSink& log, const std::u16string& Port,
                   std::u16string& DevicePath, std::vector<std::u16string>& names) {
  log.WriteLog("Info: Detecting modem and COM ports.");
  names.clear();
  bool modem_matched = false;

  const DeviceScan scan = source.Scan();
  const ModemEnumeration& modems = scan.modems;
  if (modems.OpenError != 0) {
    log.WriteLog(Format("Error: Creating Modem device enumeration set failed with error code: %d",
                        modems.OpenError));
  } else {
    for (const ModemDevice& modem : modems.Modems) {
      if (modem.DetailError != 0) {
        log.WriteLog(
            Format("Error: Getting modem's device interface details failed with error code: %d",
                   modem.DetailError));
        continue;
      }
      if (modem.NameError != 0) {
        log.WriteLog(Format("Error: Getting modem's friendly name failed with error code: %d",
                            modem.NameError));
        continue;
      }
      // May throw std::bad_alloc: the calling method's catch-all reports it.
      names.push_back(modem.FriendlyName);
      const std::string path = ToUtf8(modem.DevicePath);
      log.WriteLog(Format("Info:\tFound modem: '%s' device path: '%s'",
                          ToUtf8(modem.FriendlyName).c_str(), path.c_str()));
      // Exact match, case included; a later equal name overrides an earlier one.
      if (modem.FriendlyName == Port) {
        DevicePath = modem.DevicePath;
        modem_matched = true;
        log.WriteLog(
            Format("Info: Set modem interface as current used device path: '%s'", path.c_str()));
      }
    }
    if (modems.EndError != win32::kNoMoreItems) {
      log.WriteLog(
          Format("Error: Modem device enumeration failed with error code: %d", modems.EndError));
    } else if (names.empty()) {
      log.WriteLog("Info:\tNo modem devices found.");
    }
  }

  const PortEnumeration& ports = scan.ports;
  if (!ports.Opened) {
    // No port map at all is not an error: a host may simply have no ports.
  } else if (ports.InfoError != 0) {
    log.WriteLog(Format(
        "Error: Opening hardware device map for COM port enumeration failed with error code: %d",
        ports.InfoError));
  } else if (ports.BufferError) {
    log.WriteLog(
        "Error: Requesting buffer size for COM port enumeration failed with error code: 0");
  } else {
    for (const PortEntry& entry : ports.Ports) {
      if (!entry.IsText) continue;
      names.push_back(entry.Name);
      log.WriteLog(Format("Info:\tFound COM port: '%s'", ToUtf8(entry.Name).c_str()));
    }
    if (ports.EndError != win32::kNoMoreItems) {
      log.WriteLog(
          Format("Error: Hardware device map COM port enumeration failed with error code: %d",
                 ports.EndError));
    }
  }

  if (!modem_matched) {
    DevicePath = Port;
    log.WriteLog(Format("Info: Set portname as current interface device path: '%s'",
                        QuoteForLog(ToUtf8(Port)).c_str()));
  }
}

}  // namespace tarvel
