#include <new>

#include "common/catch_all.h"
#include "manager/rozazo.h"
#include "serial/device_detect.h"
#include "serial/port_setup.h"

namespace tarvel {

HRESULT CROZAzo::TestPort() {
  return CatchAll(*this, "TestPort", [&] {
    Hook("TestPort");
    const PortSettings settings{Baudrate, DataBits, Parity, StopBits, Handshaking};
    return TestPortSetup(SerialPort, Port, DevicePath, settings, *this, IsPortOpen, IsPortInit);
  });
}

HRESULT CROZAzo::GetDetectedCOMPortsOnHost(std::uint32_t* u_uiNrOfPorts, Variant* pVal) {
  return CatchAll(*this, "GetDetectedCOMPortsOnHost", [&] {
    Hook("GetDetectedCOMPortsOnHost");
    if (u_uiNrOfPorts != nullptr) *u_uiNrOfPorts = 0;
    std::vector<std::u16string> names;
    DetectDevices(names);  // also refreshes DevicePath from Port
    if (u_uiNrOfPorts != nullptr) *u_uiNrOfPorts = static_cast<std::uint32_t>(names.size());
    if (pVal == nullptr) return S_OK;
    *pVal = Variant{Variant::Type::StringArray, {}};
    // The array is made before it is filled: if it cannot be had, the count
    // stays and the variant holds no array, as with a failed array creation.
    std::vector<std::u16string> array;
    try {
      array.reserve(names.size());
    } catch (const std::bad_alloc&) {
      *pVal = Variant{};
      return E_OUTOFMEMORY;
    }
    for (const std::u16string& name : names) array.push_back(name);
    pVal->strings = std::move(array);
    return S_OK;
  });
}

void CROZAzo::DetectDevices(std::vector<std::u16string>& names) {
  tarvel::DetectDevices(devices(), *this, Port, DevicePath, names);
}

DeviceSource& CROZAzo::devices() {
  if (env_.devices != nullptr) return *env_.devices;
  // Made on first use: detection may never run (a client that only sends).
  if (!owned_devices_) owned_devices_ = MakeUdevDeviceSource();
  return *owned_devices_;
}

}  // namespace tarvel
