#include "serial/device_detect.h"

namespace tarvel {

void DetectDevices(DeviceSource&, LogSink&, const std::u16string& Port, std::u16string& DevicePath,
                   std::vector<std::u16string>& names) {
  names.clear();
  DevicePath = Port;
}

std::unique_ptr<DeviceSource> MakeUdevDeviceSource() { return nullptr; }

}  // namespace tarvel
