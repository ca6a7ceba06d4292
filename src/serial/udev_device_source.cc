// The host's modems and serial ports through libudev.
//
// Every tty device of the host is looked at once per enumeration; nothing is
// cached, so a modem plugged in between two calls shows up in the second.
// Without udevd (containers) libudev still reads sysfs, but the udev database
// is missing: no ID_* properties and no by-id links in it. The names then come
// from the USB device's sysfs attributes and the links from /dev/serial/by-id,
// and nothing here fails because of it.
//
// Codes: failures of libudev (which returns negative errno values) and of the
// system are reported as Win32-style numbers through Win32CodeFromErrno, the
// same numbers every other error line of the log carries.
#include "serial/udev_device_source.h"

#include <dirent.h>
#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "serial/device_detect.h"
#include "serial/serial.h"

namespace tarvel {

namespace udev_naming {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ParseHex(std::string_view text, long* out) {
  text = Trim(text);
  if (text.empty() || text.size() > 8) return false;
  long v = 0;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

}  // namespace

std::string FriendlyName(std::string_view vendor, std::string_view model) {
  vendor = Trim(vendor);
  model = Trim(model);
  if (vendor.empty()) return std::string(model);
  if (model.empty()) return std::string(vendor);
  if (model.substr(0, vendor.size()) == vendor &&
      (model.size() == vendor.size() || model[vendor.size()] == ' ')) {
    return std::string(model);
  }
  std::string name(vendor);
  name += ' ';
  name += model;
  return name;
}

bool IsAtCommandInterface(std::string_view interface_class, std::string_view subclass,
                          std::string_view protocol) {
  long cls = 0, sub = 0, proto = 0;
  if (!ParseHex(interface_class, &cls) || !ParseHex(subclass, &sub) ||
      !ParseHex(protocol, &proto)) {
    return false;
  }
  return cls == 2 && sub == 2 && proto >= 1 && proto <= 6;
}

bool IsCellularSerialDriver(std::string_view driver) {
  return driver == "option" || driver == "qcserial" || driver == "sierra";
}

bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t i0 = i, j0 = j;
      while (i0 < a.size() && a[i0] == '0') ++i0;
      while (j0 < b.size() && b[j0] == '0') ++j0;
      std::size_t i1 = i0, j1 = j0;
      while (i1 < a.size() && digit(a[i1])) ++i1;
      while (j1 < b.size() && digit(b[j1])) ++j1;
      if (i1 - i0 != j1 - j0) return i1 - i0 < j1 - j0;
      int c = a.substr(i0, i1 - i0).compare(b.substr(j0, j1 - j0));
      if (c != 0) return c < 0;
      i = i1;
      j = j1;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;  // "ttyS01" and "ttyS1": any fixed order
}

}  // namespace udev_naming

namespace {

using namespace udev_naming;

struct UdevUnref {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

constexpr char kByIdDir[] = "/dev/serial/by-id";

std::string Text(const char* s) {
  return s != nullptr ? std::string(s) : std::string();
}

std::string Property(udev_device* d, const char* key) {
  return d != nullptr ? Text(udev_device_get_property_value(d, key)) : std::string();
}

std::string Attribute(udev_device* d, const char* name) {
  return d != nullptr ? Text(udev_device_get_sysattr_value(d, name)) : std::string();
}

std::string FirstOf(std::initializer_list<std::string> candidates) {
  for (const std::string& c : candidates) {
    if (!c.empty()) return c;
  }
  return {};
}

struct TtyDevice {
  std::string sysname;  // "ttyUSB0"
  std::string node;     // "/dev/ttyUSB0"
  std::string name;     // modems only
  std::string path;     // modems only: by-id link or node
  bool modem = false;
};

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The stable link udevd makes for a USB serial port: it survives re-plugging
// in another socket, where the node's number may change. Sorted so that the
// choice does not depend on the order of the database or the directory.
std::string ByIdLink(udev_device* dev, const std::string& node) {
  std::vector<std::string> links;
  const std::string prefix = std::string(kByIdDir) + "/";
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_device_get_devlinks_list_entry(dev)) {
    std::string link = Text(udev_list_entry_get_name(entry));
    if (link.rfind(prefix, 0) == 0) links.push_back(std::move(link));
  }
  if (links.empty()) {
    // Some environments give the links only as the property.
    std::string all = Property(dev, "DEVLINKS");
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find(' ', pos);
      if (end == std::string::npos) end = all.size();
      std::string link = all.substr(pos, end - pos);
      if (link.rfind(prefix, 0) == 0) links.push_back(std::move(link));
      pos = end + 1;
    }
  }
  if (links.empty() && !node.empty()) {
    // No database (a container that shares the host's /dev): find a link in
    // the directory that leads to the same node. Compared by file identity,
    // because the links are relative ("../../ttyUSB0").
    if (DIR* dir = ::opendir(kByIdDir)) {
      while (dirent* de = ::readdir(dir)) {
        if (de->d_name[0] == '.') continue;
        std::string link = prefix + de->d_name;
        if (SameFile(link, node)) links.push_back(std::move(link));
      }
      ::closedir(dir);
    }
  }
  if (links.empty()) return {};
  return *std::min_element(links.begin(), links.end());
}

bool IsModemPort(udev_device* dev) {
  udev_device* intf = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_interface");
  if (intf == nullptr) return false;
  std::string driver = Text(udev_device_get_driver(intf));
  if (driver.empty()) driver = Property(dev, "ID_USB_DRIVER");
  if (IsCellularSerialDriver(driver)) return true;
  return IsAtCommandInterface(Attribute(intf, "bInterfaceClass"),
                              Attribute(intf, "bInterfaceSubClass"),
                              Attribute(intf, "bInterfaceProtocol"));
}

bool IsRealSerialPort(udev_device* dev, const std::string& sysname) {
  // A ttyS exists for every possible legacy UART; only those with a UART
  // behind them have a non-zero type.
  if (sysname.rfind("ttyS", 0) == 0) {
    std::string type = Attribute(dev, "type");
    char* end = nullptr;
    long v = std::strtol(type.c_str(), &end, 10);
    return !type.empty() && v != 0;
  }
  return true;
}

std::string ModemName(udev_device* dev) {
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
  std::string vendor = FirstOf({Property(dev, "ID_VENDOR_FROM_DATABASE"),
                                Property(dev, "ID_VENDOR"), Attribute(usb, "manufacturer")});
  std::string model = FirstOf({Property(dev, "ID_MODEL_FROM_DATABASE"), Property(dev, "ID_MODEL"),
                               Attribute(usb, "product")});
  return FriendlyName(vendor, model);
}

// Reads the tty devices. Returns 0 or the code of what failed.
Win32Code ScanTtys(std::vector<TtyDevice>* out) {
  errno = 0;
  UdevPtr<udev> ctx(udev_new());
  if (!ctx) return Win32CodeFromErrno(errno != 0 ? errno : ENOMEM);
  UdevPtr<udev_enumerate> en(udev_enumerate_new(ctx.get()));
  if (!en) return Win32CodeFromErrno(errno != 0 ? errno : ENOMEM);
  int r = udev_enumerate_add_match_subsystem(en.get(), "tty");
  if (r >= 0) r = udev_enumerate_scan_devices(en.get());
  if (r < 0) return Win32CodeFromErrno(-r);

  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
    UdevPtr<udev_device> dev(
        udev_device_new_from_syspath(ctx.get(), udev_list_entry_get_name(entry)));
    if (!dev) continue;  // gone since the scan
    // Consoles, ptys and other software ttys live under /devices/virtual.
    const std::string devpath = Text(udev_device_get_devpath(dev.get()));
    if (devpath.rfind("/devices/virtual/", 0) == 0) continue;
    if (udev_device_get_parent(dev.get()) == nullptr) continue;

    TtyDevice tty;
    tty.sysname = Text(udev_device_get_sysname(dev.get()));
    tty.node = Text(udev_device_get_devnode(dev.get()));
    tty.modem = IsModemPort(dev.get());
    if (tty.modem) {
      tty.name = ModemName(dev.get());
      tty.path = ByIdLink(dev.get(), tty.node);
      if (tty.path.empty()) tty.path = tty.node;
    } else if (!IsRealSerialPort(dev.get(), tty.sysname)) {
      continue;
    }
    out->push_back(std::move(tty));
  }
  std::sort(out->begin(), out->end(), [](const TtyDevice& a, const TtyDevice& b) {
    return NaturalLess(a.sysname, b.sysname);
  });
  return win32::kSuccess;
}

class UdevDeviceSource final : public DeviceSource {
 public:
  DeviceScan Scan() override {
    DeviceScan scan;
    std::vector<TtyDevice> ttys;
    if (Win32Code c = ScanTtys(&ttys)) {
      scan.modems.OpenError = c;
      scan.ports.InfoError = c;
      return scan;
    }
    std::map<std::string, int> uses;
    for (const TtyDevice& t : ttys) {
      if (t.modem) ++uses[t.name];
    }
    for (const TtyDevice& t : ttys) {
      if (!t.modem) {
        scan.ports.Ports.push_back(
            PortEntry{true, ToUtf16(t.node.empty() ? "/dev/" + t.sysname : t.node)});
        continue;
      }
      ModemDevice m;
      if (t.path.empty()) {
        // A tty without a device node cannot be opened.
        m.DetailError = win32::kFileNotFound;
      }
      // A modem with several ports (or two equal modems) would list one name
      // several times, and Port could not pick one: each gets its tty's name.
      std::string name = t.name.empty() ? "Modem" : t.name;
      if (t.name.empty() || uses[t.name] > 1) name += " (" + t.sysname + ")";
      m.FriendlyName = ToUtf16(name);
      m.DevicePath = ToUtf16(t.path);
      scan.modems.Modems.push_back(std::move(m));
    }
    return scan;
  }
};

}  // namespace

std::unique_ptr<DeviceSource> MakeUdevDeviceSource() {
  return std::make_unique<UdevDeviceSource>();
}

}  // namespace tarvel
