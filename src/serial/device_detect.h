// Device detection: list the host's modems, then its serial ports, and decide
// which device the port set-up opens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/log_sink.h"
#include "serial/device_source.h"

namespace tarvel {

// Empties and fills `names` (modems' friendly names first, then port names,
// duplicates kept) and sets DevicePath: the device path of the last modem whose
// friendly name equals Port exactly, otherwise Port itself. Logs every step.
// Only allocation failures propagate (as exceptions).
void DetectDevices(DeviceSource& source, LogSink& log, const std::u16string& Port,
                   std::u16string& DevicePath, std::vector<std::u16string>& names);

// The host's devices through libudev (sysfs alone where no udevd runs).
std::unique_ptr<DeviceSource> MakeUdevDeviceSource();

}  // namespace tarvel
