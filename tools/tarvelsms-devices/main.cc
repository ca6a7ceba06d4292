// tarvelsms-devices: lists the modems and serial ports the server would find,
// so that a user can see what to put in Port.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_sink.h"
#include "common/text.h"
#include "serial/device_detect.h"
#include "serial/device_source.h"

namespace {

// Printed to stdout for -h or --help, and to stderr after the error line for any unknown argument;
// the exit statuses it lists are the ones main returns.
constexpr char kUsage[] =
    "Usage: tarvelsms-devices [--port NAME]\n"
    "\n"
    "Lists the modems and serial ports of this host as the SMS server finds them.\n"
    "Port in ROZAzo.ini takes a modem's name (exactly, case included) or a port's\n"
    "device path.\n"
    "\n"
    "  --port NAME  also show the server's detection log for Port = NAME and the\n"
    "               device path it would open\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 when something was found, 1 when nothing was, 2 on a usage error.\n";

// Log sink handed to DetectDevices so that its detection messages go straight to stdout, each
// indented by two spaces under the "Detection for Port" heading.
class PrintLog final : public tarvel::LogSink {
 public:
  void WriteLog(std::string_view message) override {
    // The precision argument limits output to exactly the view's bytes, because a string_view need
    // not end in a NUL.
    std::printf("  %.*s\n", static_cast<int>(message.size()), message.data());
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool have_port = false;
  std::string port;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // "--port" as the last argument has no value: it fails this test and the --port= prefix test,
    // so it is rejected as unknown with status 2. A repeated --port keeps the last name.
    if (arg == "--port" && i + 1 < argc) {
      have_port = true;
      port = argv[++i];
    } else if (arg.rfind("--port=", 0) == 0) {
      have_port = true;
      // 7 is the length of "--port=", so "--port=/dev/ttyUSB0" gives "/dev/ttyUSB0"; "--port="
      // gives an empty name, which still turns the detection report on.
      port = std::string(arg.substr(7));
    } else {
      std::fprintf(stderr, "tarvelsms-devices: unknown argument '%s'\n\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // One scan supplies both lists; the same source object is passed to DetectDevices further down
  // when --port was given.
  auto source = tarvel::MakeUdevDeviceSource();
  const tarvel::DeviceScan scan = source->Scan();
  const tarvel::ModemEnumeration& modems = scan.modems;
  const tarvel::PortEnumeration& ports = scan.ports;
  // A listing error is reported but does not end the run: whatever entries the scan returned are
  // still printed below.
  if (modems.OpenError != 0) {
    std::fprintf(stderr, "tarvelsms-devices: listing the modems failed (code %d)\n",
                 modems.OpenError);
  }
  if (ports.InfoError != 0) {
    std::fprintf(stderr, "tarvelsms-devices: listing the serial ports failed (code %d)\n",
                 ports.InfoError);
  }

  std::size_t found = 0;
  bool heading = false;
  for (const tarvel::ModemDevice& m : modems.Modems) {
    // An unreadable modem is reported with its first nonzero error code and skipped, so it neither
    // prints nor counts toward found.
    if (m.DetailError != 0 || m.NameError != 0) {
      std::fprintf(stderr, "tarvelsms-devices: a modem could not be read (code %d)\n",
                   m.DetailError != 0 ? m.DetailError : m.NameError);
      continue;
    }
    // The heading appears once, just before the first readable modem, and not at all when none can
    // be read.
    if (!heading) std::puts("Modems (name, then device path):");
    heading = true;
    std::printf("  %s\n      %s\n", tarvel::ToUtf8(m.FriendlyName).c_str(),
                tarvel::ToUtf8(m.DevicePath).c_str());
    ++found;
  }
  // Reset so that the serial-port heading follows the same rule.
  heading = false;
  for (const tarvel::PortEntry& p : ports.Ports) {
    // Entries without IsText are skipped silently and do not count.
    if (!p.IsText) continue;
    if (!heading) std::puts("Serial ports:");
    heading = true;
    std::printf("  %s\n", tarvel::ToUtf8(p.Name).c_str());
    ++found;
  }
  // found covers both modems and ports, so this hint appears only when both lists printed nothing.
  if (found == 0) {
    std::puts(
        "No modems or serial ports found. Is the modem plugged in and its driver loaded?\n"
        "(Devices that appear later are found without restarting the server.)");
  }

  // Detection runs after the listing and does not change the exit status.
  if (have_port) {
    std::printf("Detection for Port '%s':\n", port.c_str());
    PrintLog log;
    std::u16string device_path;
    std::vector<std::u16string> names;
    tarvel::DetectDevices(*source, log, tarvel::ToUtf16(port), device_path, names);
    std::printf("Device path for this Port: %s\n", tarvel::ToUtf8(device_path).c_str());
  }
  // Status 1 when nothing was listed, even if a --port detection was shown.
  return found == 0 ? 1 : 0;
}
