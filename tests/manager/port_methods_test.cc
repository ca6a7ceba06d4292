// The manager's TestPort and GetDetectedCOMPortsOnHost: the frames around the
// serial functions, the manager's fields they use and the log they write.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "manager/log_file.h"
#include "manager/rozazo.h"
#include "serial/fixed_device_source.h"
#include "support/fakes.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tarvel {
namespace {

using Lines = std::vector<std::string>;

// Each test gets a new manager built on a temporary directory, a fake clock and a fixed device
// list, and its log file is opened before any method runs.
class PortMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ManagerEnvironment env;
    env.clock = &clock;
    env.devices = &devices;
    env.executable_dir = dir.path();
    // The manager calls the fault hook with a method's name as that method starts. When the name
    // equals throw_in, bad_alloc is thrown, which drives that method's exception path. An empty
    // throw_in matches no method.
    env.fault_hook = [this](const char* method) {
      if (throw_in == method) throw std::bad_alloc();
    };
    m = std::make_unique<CROZAzo>(std::move(env));
    // Both the path and the handle are set by hand, so the methods write to the file that LogLines
    // reads. The ASSERT stops the test when opening gives a negative handle.
    m->LogFilePath = ToUtf16(dir.File("ROZAzo.log"));
    m->LogFileHandle = OpenLogFile(dir.File("ROZAzo.log"));
    ASSERT_GE(m->LogFileHandle, 0);
  }

  // The log's messages without their time stamps.
  Lines LogLines() const {
    Lines out;
    std::istringstream in(testing::ReadFile(dir.File("ROZAzo.log")));
    // Each line loses a trailing CR and everything up to and including the first ") ", so "(stamp)
    // Info: X" becomes "Info: X". A line without ") " is kept whole.
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t stamp = line.find(") ");
      out.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
    return out;
  }

  testing::TempDir dir;
  testing::FakeClock clock;
  // There are two entries: a named modem whose device path differs from its name, and a plain
  // port. The detected list names the modem first.
  FixedDeviceSource devices{{{u"Modem A", u"/dev/serial/by-id/usb-A-if00"}}, {u"/dev/ttyS0"}};
  std::string throw_in;
  std::unique_ptr<CROZAzo> m;
};

TEST_F(PortMethodsTest, DetectedPortsAreCountedListedInOrderAndRefreshDevicePath) {
  // Port names the modem, so detection replaces the stale DevicePath with that modem's path. The
  // count starts at 99 to show that the call overwrites it.
  m->Port = u"Modem A";
  m->DevicePath = u"stale";
  std::uint32_t count = 99;
  Variant list;
  EXPECT_EQ(m->GetDetectedCOMPortsOnHost(&count, &list), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list.type, Variant::Type::StringArray);
  EXPECT_EQ(list.strings, (std::vector<std::u16string>{u"Modem A", u"/dev/ttyS0"}));
  EXPECT_EQ(m->DevicePath, u"/dev/serial/by-id/usb-A-if00");
  EXPECT_EQ(LogLines().front(), "Info: Detecting modem and COM ports.");
  // Four lines in all: the detection notice comes first, and the other three are not pinned here.
  EXPECT_EQ(LogLines().size(), 4u);
}

TEST_F(PortMethodsTest, NoDevicesGiveZeroAndAnEmptyArray) {
  // The manager holds a pointer to this member, so reassigning it changes what the next detection
  // sees. With nothing found, DevicePath falls back to the Port text itself.
  devices = FixedDeviceSource();
  m->Port = u"COM1";
  std::uint32_t count = 99;
  Variant list;
  EXPECT_EQ(m->GetDetectedCOMPortsOnHost(&count, &list), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list.type, Variant::Type::StringArray);
  EXPECT_TRUE(list.strings.empty());
  EXPECT_EQ(m->DevicePath, u"COM1");
}

TEST_F(PortMethodsTest, ExceptionIsLoggedWithMethodNameAndGivesUnexpected) {
  // Both methods run on one manager, and each pass checks that the last log line names the method
  // that threw. The list pointer is null because the hook throws before the list is used.
  for (const char* method : {"TestPort", "GetDetectedCOMPortsOnHost"}) {
    SCOPED_TRACE(method);
    throw_in = method;
    std::uint32_t count = 7;
    HRESULT hr =
        throw_in == "TestPort" ? m->TestPort() : m->GetDetectedCOMPortsOnHost(&count, nullptr);
    EXPECT_EQ(hr, E_UNEXPECTED);
    EXPECT_EQ(LogLines().back(), std::string("Error: Exception occured in ") + method + ".");
  }
}

TEST_F(PortMethodsTest, TestPortOpensDevicePathNotPortAndUsesTheSettings) {
  testing::PtyPair pty;
  // The device is opened through DevicePath (the pty slave), while the log names Port. Baudrate
  // and Handshaking come from the fields.
  m->Port = u"My modem";
  m->DevicePath = ToUtf16(pty.slave_path());
  m->Baudrate = 9600;
  m->Handshaking = HandshakeXonXoff;
  EXPECT_EQ(m->TestPort(), S_OK);
  EXPECT_EQ(
      LogLines(),
      (Lines{"Info: Device 'My modem' opened successfully (Device path: " + pty.slave_path() + ").",
             "Info: Baudrate(9600), Bits(8), Parity(None), Stop Bits(1) set successfully.",
             "Info: Handshake(XON/XOFF) set successfully."}));
  EXPECT_EQ(m->IsPortOpen, 1);
  EXPECT_EQ(m->IsPortInit, 1);
  EXPECT_EQ(m->SerialPort.GetHandshake(), HandshakeXonXoff);

  // A missing device afterwards: the open port is closed and both flags drop.
  m->Port = u"COM9";
  m->DevicePath = u"COM9";
  EXPECT_EQ(m->TestPort(), HRESULT::FromBits(0x80070002));
  EXPECT_EQ(LogLines().back(),
            "Error: Failed to opne Device 'COM9' (Device path: COM9) WinError:2.");
  EXPECT_FALSE(m->SerialPort.IsOpen());
  EXPECT_EQ(m->IsPortOpen, 0);
  EXPECT_EQ(m->IsPortInit, 0);
}

// Without a device source in the environment the real host is listed. So the test checks only that
// the call succeeds and that the count equals the list's size.
TEST(PortMethodsHost, WithoutAGivenSourceTheHostIsListedWithoutFailing) {
  // No udevd is needed: whatever this host has, the call succeeds and the
  // count matches the list.
  CROZAzo m;
  m.Port = u"COM1";
  std::uint32_t count = 99;
  Variant list;
  EXPECT_EQ(m.GetDetectedCOMPortsOnHost(&count, &list), S_OK);
  EXPECT_EQ(count, list.strings.size());
  EXPECT_EQ(list.type, Variant::Type::StringArray);
}

}  // namespace
}  // namespace tarvel
