// The pieces of the udev device source that decide what a tty is and what it
// is called. MakeUdevDeviceSource (device_detect.h) builds the source itself;
// these are pure so that the naming rules can be checked without devices.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::udev_naming {

// "Vendor Model", or whichever of the two is known. A model that already
// starts with the vendor's name ("HUAWEI" + "HUAWEI Mobile") is not doubled.
// Both empty gives "".
std::string FriendlyName(std::string_view vendor, std::string_view model);

// True for a USB interface that a CDC-ACM modem speaks AT commands on:
// class 2 (communications), subclass 2 (abstract control model), protocol 1
// (V.250) to 6. The values are the sysfs texts, in hex ("02").
bool IsAtCommandInterface(std::string_view interface_class, std::string_view subclass,
                          std::string_view protocol);

// Kernel drivers whose USB serial ports belong to cellular modems.
bool IsCellularSerialDriver(std::string_view driver);

// Orders device names as people count: ttyUSB2 before ttyUSB10.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace tarvel::udev_naming
