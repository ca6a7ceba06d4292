// A device source that hands out fixed lists: the host's devices as a test (or
// a caller that already knows them) wants them to be, failures included.
// Owns copies of its lists; each scan returns a copy, so the lists may be
// changed between calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "serial/device_source.h"

namespace tarvel {

class FixedDeviceSource final : public DeviceSource {
 public:
  FixedDeviceSource() = default;
  // Modems as (friendly name, device path) pairs, then plain port names.
  FixedDeviceSource(std::vector<std::pair<std::u16string, std::u16string>> modem_list,
                    std::vector<std::u16string> port_names) {
    for (auto& [name, path] : modem_list) {
      ModemDevice m;
      m.FriendlyName = std::move(name);
      m.DevicePath = std::move(path);
      modems.Modems.push_back(std::move(m));
    }
    for (auto& name : port_names) ports.Ports.push_back(PortEntry{true, std::move(name)});
  }

  DeviceScan Scan() override { return {modems, ports}; }

  ModemEnumeration modems;
  PortEnumeration ports;
};

}  // namespace tarvel
