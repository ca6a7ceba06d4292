// Device detection over a fixed list of devices, and the udev source's naming
// rules.
#include "serial/device_detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/fixed_device_source.h"
#include "serial/udev_device_source.h"
#include "support/fakes.h"

namespace tarvel {
namespace {

using testing::MemoryLog;
using Lines = std::vector<std::string>;
using Names = std::vector<std::u16string>;

// Lines about a single device carry a tab after "Info:"; the summary lines do not.
constexpr char kDetecting[] = "Info: Detecting modem and COM ports.";
constexpr char kNoModem[] = "Info:\tNo modem devices found.";

struct Outcome {
  Lines lines;
  Names names;
  std::u16string device_path;
};

// names and device_path are pre-filled with stale values, and the expectations show DetectDevices
// replaces both. names is empty when nothing is found.
Outcome Detect(FixedDeviceSource& source, const std::u16string& port) {
  Outcome r;
  MemoryLog log;
  r.names = {u"left over from an earlier call"};
  r.device_path = u"stale";
  DetectDevices(source, log, port, r.device_path, r.names);
  r.lines = log.lines;
  return r;
}

// Ports are listed in enumeration order. With no modem named "COM2", the port name itself becomes
// the device path.
TEST(DetectDevices, NoModemAndTwoPortsListsPortsInOrderAndUsesPortName) {
  FixedDeviceSource source({}, {u"COM1", u"COM2"});
  Outcome r = Detect(source, u"COM2");
  EXPECT_EQ(r.lines, (Lines{kDetecting, kNoModem, "Info:\tFound COM port: 'COM1'",
                            "Info:\tFound COM port: 'COM2'",
                            "Info: Set portname as current interface device path: 'COM2'"}));
  EXPECT_EQ(r.names, (Names{u"COM1", u"COM2"}));
  EXPECT_EQ(r.device_path, u"COM2");
}

// Modems come before ports in names, and the "Set" line follows right after the modem whose name
// equals port.
TEST(DetectDevices, ModemNamedInPortComesFirstAndGivesItsPath) {
  FixedDeviceSource source({{u"HUAWEI Mobile", u"/dev/serial/by-id/usb-HUAWEI-if00-port0"}},
                           {u"/dev/ttyS0", u"/dev/ttyS1"});
  Outcome r = Detect(source, u"HUAWEI Mobile");
  EXPECT_EQ(r.lines,
            (Lines{kDetecting,
                   "Info:\tFound modem: 'HUAWEI Mobile' device path: "
                   "'/dev/serial/by-id/usb-HUAWEI-if00-port0'",
                   "Info: Set modem interface as current used device path: "
                   "'/dev/serial/by-id/usb-HUAWEI-if00-port0'",
                   "Info:\tFound COM port: '/dev/ttyS0'", "Info:\tFound COM port: '/dev/ttyS1'"}));
  EXPECT_EQ(r.names, (Names{u"HUAWEI Mobile", u"/dev/ttyS0", u"/dev/ttyS1"}));
  EXPECT_EQ(r.device_path, u"/dev/serial/by-id/usb-HUAWEI-if00-port0");
}

// Names must match in case. Failing that, the port string is used as the device path even though
// no device carries it.
TEST(DetectDevices, NameDifferingOnlyInCaseDoesNotMatch) {
  FixedDeviceSource source({{u"HUAWEI Mobile", u"/dev/ttyUSB0"}}, {});
  Outcome r = Detect(source, u"huawei mobile");
  EXPECT_EQ(r.device_path, u"huawei mobile");
  EXPECT_EQ(r.lines.back(), "Info: Set portname as current interface device path: 'huawei mobile'");
  EXPECT_EQ(r.names, Names{u"HUAWEI Mobile"});
}

// Duplicates stay in names. Each matching modem logs a "Set" line and replaces the path, so the
// last one wins.
TEST(DetectDevices, DuplicatesAreKeptAndTheLastMatchingModemWins) {
  FixedDeviceSource source(
      {{u"Modem", u"/dev/ttyACM0"}, {u"Other", u"/dev/ttyACM1"}, {u"Modem", u"/dev/ttyACM2"}},
      {u"/dev/ttyS0", u"/dev/ttyS0"});
  Outcome r = Detect(source, u"Modem");
  EXPECT_EQ(r.names, (Names{u"Modem", u"Other", u"Modem", u"/dev/ttyS0", u"/dev/ttyS0"}));
  EXPECT_EQ(r.device_path, u"/dev/ttyACM2");
  EXPECT_EQ(r.lines,
            (Lines{kDetecting, "Info:\tFound modem: 'Modem' device path: '/dev/ttyACM0'",
                   "Info: Set modem interface as current used device path: '/dev/ttyACM0'",
                   "Info:\tFound modem: 'Other' device path: '/dev/ttyACM1'",
                   "Info:\tFound modem: 'Modem' device path: '/dev/ttyACM2'",
                   "Info: Set modem interface as current used device path: '/dev/ttyACM2'",
                   "Info:\tFound COM port: '/dev/ttyS0'", "Info:\tFound COM port: '/dev/ttyS0'"}));
}

TEST(DetectDevices, NothingAtAllGivesEmptyListAndPortAsPath) {
  FixedDeviceSource source;
  Outcome r = Detect(source, u"COM1");
  EXPECT_TRUE(r.names.empty());
  EXPECT_EQ(r.device_path, u"COM1");
  EXPECT_EQ(r.lines, (Lines{kDetecting, kNoModem,
                            "Info: Set portname as current interface device path: 'COM1'"}));
}

TEST(DetectDevices, EachEnumerationFailureIsLoggedAndDetectionGoesOn) {
  struct Case {
    const char* what;
    // Captureless lambdas convert to this function pointer. Each one changes the source from one
    // modem "M" and one port "COM1".
    void (*arrange)(FixedDeviceSource&);
    Lines middle;  // the lines between the detecting line and the portname line
    Names names;
  };
  const Case cases[] = {
      {"no modem list",
       [](FixedDeviceSource& s) { s.modems.OpenError = 31; },
       {"Error: Creating Modem device enumeration set failed with error code: 31",
        "Info:\tFound COM port: 'COM1'"},
       {u"COM1"}},
      {"unreadable path and name are skipped",
       [](FixedDeviceSource& s) {
         // The first entry fails on its path with code 2 and the second on its name with code 5.
         // Both failures are logged and both entries are left out of names.
         s.modems.Modems.insert(s.modems.Modems.begin(), {2, 0, u"Ghost", u"/dev/ttyUSB9"});
         s.modems.Modems.insert(s.modems.Modems.begin() + 1, {0, 5, u"Nameless", u"/dev/ttyUSB8"});
       },
       {"Error: Getting modem's device interface details failed with error code: 2",
        "Error: Getting modem's friendly name failed with error code: 5",
        "Info:\tFound modem: 'M' device path: '/dev/ttyACM0'", "Info:\tFound COM port: 'COM1'"},
       {u"M", u"COM1"}},
      {"only unreadable modems still count as none",
       [](FixedDeviceSource& s) {
         // The only modem fails, so it counts as none and the "no modem" line follows its error.
         s.modems.Modems = {{0, 5, u"", u"/dev/ttyUSB8"}};
       },
       {"Error: Getting modem's friendly name failed with error code: 5", kNoModem,
        "Info:\tFound COM port: 'COM1'"},
       {u"COM1"}},
      {"modem walk broken off",
       [](FixedDeviceSource& s) { s.modems.EndError = 1167; },
       {"Info:\tFound modem: 'M' device path: '/dev/ttyACM0'",
        "Error: Modem device enumeration failed with error code: 1167",
        "Info:\tFound COM port: 'COM1'"},
       {u"M", u"COM1"}},
      {"no port map is silent",
       [](FixedDeviceSource& s) { s.ports.Opened = false; },
       {"Info:\tFound modem: 'M' device path: '/dev/ttyACM0'"},
       {u"M"}},
      {"port map not sized",
       [](FixedDeviceSource& s) { s.ports.InfoError = 5; },
       {"Info:\tFound modem: 'M' device path: '/dev/ttyACM0'",
        "Error: Opening hardware device map for COM port enumeration failed with error code: 5"},
       {u"M"}},
      {"no buffers",
       [](FixedDeviceSource& s) { s.ports.BufferError = true; },
       {"Info:\tFound modem: 'M' device path: '/dev/ttyACM0'",
        "Error: Requesting buffer size for COM port enumeration failed with error code: 0"},
       {u"M"}},
      {"non-text entry passed over, then walk broken off",
       [](FixedDeviceSource& s) {
         s.ports.Ports.insert(s.ports.Ports.begin(), PortEntry{false, u"binary"});
         s.ports.EndError = 31;
       },
       {"Info:\tFound modem: 'M' device path: '/dev/ttyACM0'", "Info:\tFound COM port: 'COM1'",
        "Error: Hardware device map COM port enumeration failed with error code: 31"},
       {u"M", u"COM1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixedDeviceSource source({{u"M", u"/dev/ttyACM0"}}, {u"COM1"});
    c.arrange(source);
    Outcome r = Detect(source, u"COM1");
    Lines want{kDetecting};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    // The path is always COM1, since no modem is named "COM1".
    want.push_back("Info: Set portname as current interface device path: 'COM1'");
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.names, c.names);
    EXPECT_EQ(r.device_path, u"COM1");
  }
}

// Parts are trimmed and joined with one space, and empty parts are skipped. The vendor is dropped
// when the model already starts with it as a whole word, so "HUAWEI Mobile" is kept once but
// "HUAWEIMobile" still gets the vendor in front.
TEST(UdevNaming, FriendlyNameJoinsVendorAndModelWithoutDoubling) {
  struct Case {
    const char* vendor;
    const char* model;
    const char* name;
  };
  const Case cases[] = {
      {"Huawei Technologies Co., Ltd.", "E353/E3131", "Huawei Technologies Co., Ltd. E353/E3131"},
      {"HUAWEI", "HUAWEI Mobile", "HUAWEI Mobile"},
      {"HUAWEI", "HUAWEIMobile", "HUAWEI HUAWEIMobile"},
      {"", "EM7455", "EM7455"},
      {" Sierra Wireless \n", "", "Sierra Wireless"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(udev_naming::FriendlyName(c.vendor, c.model), c.name) << c.vendor << "|" << c.model;
  }
}

// Only class 02, subclass 02 with protocol 01 or 06 counts as a modem. Values are compared as
// numbers after a trailing newline is dropped, so "2" equals "02", while empty or non-numeric text
// is refused. Driver names must match exactly.
TEST(UdevNaming, OnlyAtCapableAcmInterfacesAreModems) {
  struct Case {
    const char* cls;
    const char* sub;
    const char* proto;
    bool modem;
  };
  const Case cases[] = {
      {"02", "02", "01", true},  {"02", "02", "06", true},  {"02", "02", "00", false},
      {"02", "02", "07", false}, {"02", "02", "ff", false}, {"0a", "00", "00", false},
      {"ff", "02", "01", false}, {"02", "06", "01", false}, {"02\n", "02\n", "01\n", true},
      {"", "02", "01", false},   {"2", "2", "1", true},     {"02", "02", "x1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(udev_naming::IsAtCommandInterface(c.cls, c.sub, c.proto), c.modem)
        << c.cls << "/" << c.sub << "/" << c.proto;
  }
  EXPECT_TRUE(udev_naming::IsCellularSerialDriver("option"));
  EXPECT_TRUE(udev_naming::IsCellularSerialDriver("qcserial"));
  EXPECT_TRUE(udev_naming::IsCellularSerialDriver("sierra"));
  EXPECT_FALSE(udev_naming::IsCellularSerialDriver("ftdi_sio"));
  EXPECT_FALSE(udev_naming::IsCellularSerialDriver("option1"));
}

// Digit runs compare by value, so ttyS2 sorts before ttyS10. The order is strict: nothing is less
// than itself, and exactly one of ttyS01 and ttyS1 is less than the other, so the sort has a
// single result.
TEST(UdevNaming, NaturalOrderCountsNumbers) {
  std::vector<std::string> names{"ttyUSB10", "ttyS1",  "ttyUSB2", "ttyACM0",
                                 "ttyUSB0",  "ttyS10", "ttyS2"};
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return udev_naming::NaturalLess(a, b);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyS1", "ttyS2", "ttyS10", "ttyUSB0",
                                             "ttyUSB2", "ttyUSB10"}));
  EXPECT_FALSE(udev_naming::NaturalLess("ttyS1", "ttyS1"));
  EXPECT_NE(udev_naming::NaturalLess("ttyS01", "ttyS1"),
            udev_naming::NaturalLess("ttyS1", "ttyS01"));
}

}  // namespace
}  // namespace tarvel
