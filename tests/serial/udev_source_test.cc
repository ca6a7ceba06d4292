// The udev device source on a fake host: a umockdev test bed with USB modems,
// serial ports and software ttys, and no udevd (none runs here either).
//
// libudev only sees the test bed when libumockdev-preload is loaded, so this
// binary re-executes itself with it preloaded before main() (see below).
// Nothing here depends on the devices of the machine that runs the tests.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "serial/device_detect.h"
#include "serial/port_setup.h"
#include "support/fakes.h"

namespace {

constexpr char kPreload[] = "libumockdev-preload.so.0";

#if defined(__SANITIZE_ADDRESS__)
// The ASan runtime insists on being the first library of the process; with
// the umockdev library preloaded it would no longer be. So the runtime that is
// already loaded is named first in LD_PRELOAD.
int FindAsanRuntime(dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libasan") != nullptr) {
    *static_cast<std::string*>(data) = info->dlpi_name;
    return 1;
  }
  return 0;
}
#endif

// Runs before main(): re-executes the test binary once with the umockdev
// library preloaded. If that cannot be done the tests skip themselves.
__attribute__((constructor)) void RunUnderUmockdev(int, char** argv, char**) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr) return;
  if (std::getenv("TARVEL_UMOCKDEV_REEXEC") != nullptr) return;  // tried once already
  std::string value = kPreload;
#if defined(__SANITIZE_ADDRESS__)
  std::string asan;
  dl_iterate_phdr(FindAsanRuntime, &asan);
  // A runtime linked into the binary (no libasan in the list) needs nothing.
  if (!asan.empty()) value = asan + ":" + value;
#endif
  const std::string before = preload != nullptr ? preload : "";
  if (!before.empty()) value += ":" + before;
  setenv("LD_PRELOAD", value.c_str(), 1);
  setenv("TARVEL_UMOCKDEV_REEXEC", "1", 1);
  execv("/proc/self/exe", argv);
  // exec failed: carry on as started; the tests skip themselves.
  if (before.empty()) {
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", before.c_str(), 1);
  }
}

bool PreloadActive() {
  return dlopen(kPreload, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

}  // namespace

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::u16string>;

constexpr char kUsb[] = "/devices/pci0000:00/0000:00:14.0/usb1";

// One device of the umockdev record format.
std::string Device(const std::string& path, const std::vector<std::string>& lines) {
  std::string r = "P: " + path + "\n";
  for (const std::string& l : lines) r += l + "\n";
  return r + "\n";
}

std::string UsbDevice(const std::string& port, const std::string& manufacturer,
                      const std::string& product) {
  return Device(std::string(kUsb) + "/" + port,
                {"E: DEVTYPE=usb_device", "E: SUBSYSTEM=usb", "A: manufacturer=" + manufacturer,
                 "A: product=" + product});
}

std::string UsbInterface(const std::string& port, const std::string& intf,
                         const std::string& driver, const std::string& cls, const std::string& sub,
                         const std::string& proto) {
  return Device(
      std::string(kUsb) + "/" + port + "/" + intf,
      {"E: DEVTYPE=usb_interface", "E: SUBSYSTEM=usb", "E: DRIVER=" + driver,
       "A: bInterfaceClass=" + cls, "A: bInterfaceSubClass=" + sub,
       "A: bInterfaceProtocol=" + proto, "L: driver=../../../../../bus/usb/drivers/" + driver});
}

// A tty; `parent` is the sysfs path of the device it hangs under.
std::string Tty(const std::string& parent, const std::string& name, const std::string& devnum,
                std::vector<std::string> extra = {}) {
  std::vector<std::string> lines{"N: " + name, "E: DEVNAME=/dev/" + name, "E: SUBSYSTEM=tty",
                                 "A: dev=" + devnum};
  lines.insert(lines.end(), extra.begin(), extra.end());
  return Device(parent + "/tty/" + name, lines);
}

// ttyUSBn of a USB serial driver: the tty hangs under a usb-serial port device.
std::string UsbSerialTty(const std::string& intf_path, int n, std::vector<std::string> extra = {}) {
  const std::string name = "ttyUSB" + std::to_string(n);
  return Device(intf_path + "/" + name, {"E: SUBSYSTEM=usb-serial"}) +
         Device(intf_path + "/" + name + "/tty/" + name, [&] {
           std::vector<std::string> l{"N: " + name, "E: DEVNAME=/dev/" + name, "E: SUBSYSTEM=tty",
                                      "A: dev=188:" + std::to_string(n)};
           l.insert(l.end(), extra.begin(), extra.end());
           return l;
         }());
}

// What every host has: software ttys, and legacy UART slots, one of them real.
std::string SoftwareAndLegacyTtys() {
  return Device("/devices/platform/serial8250", {"E: SUBSYSTEM=platform", "E: DRIVER=serial8250"}) +
         Tty("/devices/platform/serial8250", "ttyS0", "4:64", {"A: type=4"}) +
         Tty("/devices/platform/serial8250", "ttyS1", "4:65", {"A: type=0"}) +
         Tty("/devices/virtual", "tty0", "4:0") + Tty("/devices/virtual", "console", "5:1") +
         Tty("/devices/virtual", "ptmx", "5:2");
}

class UdevSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PreloadActive()) GTEST_SKIP() << "libumockdev-preload.so.0 could not be preloaded";
    testbed = umockdev_testbed_new();
  }
  void TearDown() override {
    if (testbed != nullptr) g_object_unref(testbed);
  }
  void Add(const std::string& records) {
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, records.c_str(), &error))
        << (error != nullptr ? error->message : "") << "\n"
        << records;
  }
  // A link in the test bed's /dev/serial/by-id, as udevd would have made it.
  void AddByIdLink(const std::string& name, const std::string& target) {
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::filesystem::path dir = std::filesystem::path(root) / "dev/serial/by-id";
    g_free(root);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0) << std::strerror(errno);
  }
  // (friendly name, device path) of every modem, then the port names.
  static std::vector<std::pair<std::string, std::string>> Modems(const ModemEnumeration& e) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ModemDevice& m : e.Modems) {
      EXPECT_EQ(m.DetailError, 0);
      EXPECT_EQ(m.NameError, 0);
      out.emplace_back(ToUtf8(m.FriendlyName), ToUtf8(m.DevicePath));
    }
    return out;
  }
  static std::vector<std::string> Ports(const PortEnumeration& e) {
    std::vector<std::string> out;
    for (const PortEntry& p : e.Ports) out.push_back(ToUtf8(p.Name));
    return out;
  }

  UMockdevTestbed* testbed = nullptr;
};

using ModemList = std::vector<std::pair<std::string, std::string>>;
using PortList = std::vector<std::string>;

TEST_F(UdevSourceTest, WithUdevDataModemIsNamedFromTheDatabaseAndOpenedByItsIdLink) {
  const std::string intf = std::string(kUsb) + "/1-2/1-2:1.0";
  const std::string ftdi = std::string(kUsb) + "/1-4/1-4:1.0";
  Add(SoftwareAndLegacyTtys() + UsbDevice("1-2", "HUAWEI", "HUAWEI Mobile") +
      UsbInterface("1-2", "1-2:1.0", "option", "ff", "ff", "ff") +
      UsbSerialTty(intf, 0,
                   {"E: ID_VENDOR_FROM_DATABASE=Huawei Technologies Co., Ltd.",
                    "E: ID_MODEL_FROM_DATABASE=E353/E3131", "E: ID_VENDOR=HUAWEI",
                    "E: ID_MODEL=HUAWEI_Mobile",
                    "E: DEVLINKS=/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 "
                    "/dev/serial/by-id/usb-HUAWEI_HUAWEI_Mobile-if00-port0"}) +
      // A plain USB serial adapter is a port, not a modem.
      UsbDevice("1-4", "FTDI", "FT232R USB UART") +
      UsbInterface("1-4", "1-4:1.0", "ftdi_sio", "ff", "ff", "ff") + UsbSerialTty(ftdi, 1));

  const DeviceScan scan = MakeUdevDeviceSource()->Scan();
  const ModemEnumeration& modems = scan.modems;
  EXPECT_EQ(modems.OpenError, 0);
  EXPECT_EQ(modems.EndError, win32::kNoMoreItems);
  EXPECT_EQ(Modems(modems), (ModemList{{"Huawei Technologies Co., Ltd. E353/E3131",
                                        "/dev/serial/by-id/usb-HUAWEI_HUAWEI_Mobile-if00-port0"}}));
  const PortEnumeration& ports = scan.ports;
  EXPECT_TRUE(ports.Opened);
  EXPECT_EQ(ports.InfoError, 0);
  // ttyS1 has no UART, tty0/console/ptmx are virtual.
  EXPECT_EQ(Ports(ports), (PortList{"/dev/ttyS0", "/dev/ttyUSB1"}));
}

TEST_F(UdevSourceTest, WithoutUdevDataNamesComeFromSysfsAndEachPortOfAModemIsNamedApart) {
  const std::string huawei = std::string(kUsb) + "/1-2/1-2:1.";
  Add(SoftwareAndLegacyTtys() + UsbDevice("1-2", "HUAWEI", "HUAWEI Mobile") +
      UsbInterface("1-2", "1-2:1.0", "option", "ff", "ff", "ff") +
      UsbInterface("1-2", "1-2:1.1", "option", "ff", "ff", "ff") +
      UsbInterface("1-2", "1-2:1.2", "option", "ff", "ff", "ff") + UsbSerialTty(huawei + "0", 0) +
      UsbSerialTty(huawei + "1", 1) + UsbSerialTty(huawei + "2", 2) +
      // A CDC-ACM modem that speaks AT (protocol 1) and a CDC-ACM board that does not.
      UsbDevice("1-3", "Acme", "LTE Modem") +
      UsbInterface("1-3", "1-3:1.0", "cdc_acm", "02", "02", "01") +
      Tty(std::string(kUsb) + "/1-3/1-3:1.0", "ttyACM0", "166:0") +
      UsbDevice("1-5", "Arduino (www.arduino.cc)", "Uno") +
      UsbInterface("1-5", "1-5:1.0", "cdc_acm", "02", "02", "00") +
      Tty(std::string(kUsb) + "/1-5/1-5:1.0", "ttyACM1", "166:1"));
  // The by-id link exists in /dev even though no database tells of it (a
  // container sharing the host's /dev).
  AddByIdLink("usb-HUAWEI_Mobile-if02-port0", "../../ttyUSB2");

  const DeviceScan scan = MakeUdevDeviceSource()->Scan();
  EXPECT_EQ(
      Modems(scan.modems),
      (ModemList{{"Acme LTE Modem", "/dev/ttyACM0"},
                 {"HUAWEI Mobile (ttyUSB0)", "/dev/ttyUSB0"},
                 {"HUAWEI Mobile (ttyUSB1)", "/dev/ttyUSB1"},
                 {"HUAWEI Mobile (ttyUSB2)", "/dev/serial/by-id/usb-HUAWEI_Mobile-if02-port0"}}));
  EXPECT_EQ(Ports(scan.ports), (PortList{"/dev/ttyACM1", "/dev/ttyS0"}));
}

TEST_F(UdevSourceTest, HostWithoutSerialDevicesListsNothingAndReportsNoError) {
  Add(Tty("/devices/virtual", "tty0", "4:0") +
      Device("/devices/platform/serial8250", {"E: SUBSYSTEM=platform"}) +
      Tty("/devices/platform/serial8250", "ttyS0", "4:64", {"A: type=0"}));
  const DeviceScan scan = MakeUdevDeviceSource()->Scan();
  const ModemEnumeration& modems = scan.modems;
  EXPECT_EQ(modems.OpenError, 0);
  EXPECT_TRUE(modems.Modems.empty());
  EXPECT_EQ(modems.EndError, win32::kNoMoreItems);
  const PortEnumeration& ports = scan.ports;
  EXPECT_TRUE(ports.Opened);
  EXPECT_EQ(ports.InfoError, 0);
  EXPECT_FALSE(ports.BufferError);
  EXPECT_TRUE(ports.Ports.empty());
  EXPECT_EQ(ports.EndError, win32::kNoMoreItems);
}

TEST_F(UdevSourceTest, ModemChosenByNameIsOpenedAndConfiguredThroughItsPath) {
  const std::string intf = std::string(kUsb) + "/1-2/1-2:1.0";
  Add(UsbDevice("1-2", "Sierra Wireless, Incorporated", "EM7455") +
      UsbInterface("1-2", "1-2:1.0", "qcserial", "ff", "ff", "ff") + UsbSerialTty(intf, 0));
  auto source = MakeUdevDeviceSource();
  testing::MemoryLog log;
  std::u16string device_path;
  Names names;
  DetectDevices(*source, log, u"Sierra Wireless, Incorporated EM7455", device_path, names);
  EXPECT_EQ(device_path, u"/dev/ttyUSB0");
  EXPECT_EQ(names, Names{u"Sierra Wireless, Incorporated EM7455"});
  EXPECT_EQ(log.lines[2], "Info: Set modem interface as current used device path: '/dev/ttyUSB0'");

  // The test bed backs the node with a pty: the set-up opens it like a modem.
  CSerial port;
  std::int32_t open = 0, init = 0;
  EXPECT_EQ(TestPortSetup(port, u"Sierra Wireless, Incorporated EM7455", device_path,
                          {115200, 8, 0, 0, 1}, log, open, init),
            S_OK);
  EXPECT_EQ(init, 1);
  ASSERT_EQ(port.WriteString("AT\r", nullptr, nullptr, kInfinite), 0);
  const int modem = umockdev_testbed_get_dev_fd(testbed, "/dev/ttyUSB0");
  ASSERT_GE(modem, 0);
  std::string got;
  while (got.find('\r') == std::string::npos) {
    pollfd p{modem, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buf[64];
    const ssize_t n = read(modem, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "AT\r");
}

// Runs the tool with the test bed's environment; returns its exit status and
// what it printed.
std::pair<int, std::string> RunTool(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  std::vector<char*> argv;
  std::string tool = TARVEL_DEVICES_TOOL;
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST_F(UdevSourceTest, ToolPrintsNamesPathsAndPortsOrSaysThatNothingWasFound) {
  auto [empty_status, empty_text] = RunTool({});
  EXPECT_EQ(empty_status, 1);
  EXPECT_NE(empty_text.find("No modems or serial ports found."), std::string::npos) << empty_text;

  const std::string intf = std::string(kUsb) + "/1-2/1-2:1.0";
  Add(SoftwareAndLegacyTtys() + UsbDevice("1-2", "HUAWEI", "HUAWEI Mobile") +
      UsbInterface("1-2", "1-2:1.0", "option", "ff", "ff", "ff") + UsbSerialTty(intf, 0));
  auto [status, text] = RunTool({"--port", "HUAWEI Mobile"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text,
            "Modems (name, then device path):\n"
            "  HUAWEI Mobile\n"
            "      /dev/ttyUSB0\n"
            "Serial ports:\n"
            "  /dev/ttyS0\n"
            "Detection for Port 'HUAWEI Mobile':\n"
            "  Info: Detecting modem and COM ports.\n"
            "  Info:\tFound modem: 'HUAWEI Mobile' device path: '/dev/ttyUSB0'\n"
            "  Info: Set modem interface as current used device path: '/dev/ttyUSB0'\n"
            "  Info:\tFound COM port: '/dev/ttyS0'\n"
            "Device path for this Port: /dev/ttyUSB0\n");
}

}  // namespace
}  // namespace tarvel
