// The device-list seam. DetectDevices asks a DeviceSource for the host's modems
// and serial ports; production uses the udev source, tests a fixed list.
//
// Each field below corresponds to one outcome that detection logs, so a fixed
// list can reproduce every failure the host could report.
#pragma once

#include <string>
#include <vector>

#include "common/hresult.h"

namespace tarvel {

struct ModemDevice {
  Win32Code DetailError = 0;  // non-zero: the device path could not be read
  Win32Code NameError = 0;    // non-zero: the friendly name could not be read
  std::u16string FriendlyName;
  std::u16string DevicePath;  // what CSerial::Open opens for this modem
};

struct ModemEnumeration {
  Win32Code OpenError = 0;  // non-zero: no modem list could be had at all
  std::vector<ModemDevice> Modems;
  Win32Code EndError = win32::kNoMoreItems;  // how the walk over the list ended
};

struct PortEntry {
  bool IsText = true;  // entries that are not text are passed over silently
  std::u16string Name;
};

struct PortEnumeration {
  bool Opened = true;       // false: no port map; ports are skipped without a word
  Win32Code InfoError = 0;  // non-zero: the map could be opened but not sized
  bool BufferError = false;
  std::vector<PortEntry> Ports;
  Win32Code EndError = win32::kNoMoreItems;
};

// One look at the host's devices: what one detection lists and logs.
struct DeviceScan {
  ModemEnumeration modems;
  PortEnumeration ports;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // Looks at the devices once, so that modems and ports come from the same
  // moment. A look that fails as a whole gives its error to both lists
  // (modems.OpenError, ports.InfoError): detection reports each.
  virtual DeviceScan Scan() = 0;
};

}  // namespace tarvel
