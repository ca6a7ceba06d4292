/*
 * Turns failures and user input into Complaint records and plain-English refusals for the
 * tarvelsms command line. ExplainCallError sorts a failed bus call by its error name into an error
 * tag, exit status, message and remedy. RemedyFor maps a server result code to advice, naming the
 * server directory, ini, log and port when they are known. TextModeRefusal, NumberRefusal,
 * CheckSettingsChange and CheckModemName check input before anything is sent; each returns an
 * empty string when the input passes, or the first problem found. The anonymous-namespace helpers
 * format the values these messages quote.
 */
#include "explain.h"

#include <cstdio>

#include "common/gsm_alphabet.h"
#include "common/text.h"
#include "values.h"

namespace tarvel::cli {
namespace {

constexpr char kBusName[] = "TarvelSMSManager.ROZAzo";
constexpr char kUnit[] = "TarvelSMSManager.service";
// Prefix of the standard D-Bus error names; ExplainCallError appends a suffix such as
// "ServiceUnknown" and compares whole names, or uses StartsWith for the "Spawn." family.
constexpr char kDbusError[] = "org.freedesktop.DBus.Error.";

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// %g drops a trailing ".0", so 30.0 prints as "30" and 2.5 as "2.5" in "did not answer within N
// s".
std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// "NAME: message", or what there is of the two.
std::string Detail(const CallError& e) {
  // When both the name and the message are empty the result is an empty string.
  if (e.name.empty()) return e.message;
  if (e.message.empty()) return e.name;
  return e.name + ": " + e.message;
}

// Strips trailing slashes but keeps a lone "/": "/opt/x//" becomes "/opt/x", and "/" stays "/".
std::string Directory(std::string_view dir) {
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// For "ttyUSB0" the path is "/dev/ttyUSB0", so the note about the tried path is added; for
// "/dev/ttyS0" the path equals the port and no note is added.
std::string PortWithPath(std::string_view port) {
  const std::string path = DevicePathOf(port);
  std::string s = "Port \"" + std::string(port) + "\"";
  if (path != port) s += " (tried " + path + ", unless a modem has that name)";
  return s;
}

// The code points of a UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::vector<char32_t> CodePoints(std::string_view text) {
  const std::u16string units = ToUtf16(text);
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600. An unpaired surrogate is passed through as its own value.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                    (units[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

std::string Named(char32_t cp) {
  std::u16string units;
  // This reverses CodePoints: U+1F600 splits into 0xD83D and 0xDE00 so that ToUtf8 can print it.
  if (cp >= 0x10000) {
    units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    units.push_back(static_cast<char16_t>(cp));
  }
  char code[16];
  // %04X pads to four digits but allows more, so 0x41 prints "U+0041" and 0x1F600 prints
  // "U+1F600".
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
  // Control characters are shown by their code alone.
  if (cp < 0x20 || cp == 0x7F) return code;
  return "\"" + ToUtf8(units) + "\" (" + code + ")";
}

}  // namespace

// Fills a Complaint with the "usage" tag, a pointer to --help and kExitUsage.
Complaint UsageComplaint(std::string message) {
  return {"usage", std::move(message), "see tarvelsms --help", kExitUsage};
}

Complaint NoSessionBus(std::string_view address, std::string_view runtime_dir,
                       std::string_view reason) {
  Complaint c;
  c.error = "no-bus";
  c.exit_status = kExitUnreachable;
  // The message names the explicit bus address when one is given, otherwise the socket under the
  // runtime directory; only when both are empty does it say no bus is configured. The remedy is
  // the same in every case.
  if (!address.empty()) {
    c.message = "the server cannot be reached: no session bus at " + std::string(address) + " (" +
                std::string(reason) + ")";
  } else if (!runtime_dir.empty()) {
    c.message = "the server cannot be reached: no session bus at " + std::string(runtime_dir) +
                "/bus (" + std::string(reason) + ")";
  } else {
    c.message =
        "the server cannot be reached: there is no session bus (neither "
        "DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set, as under cron or a plain ssh "
        "command)";
  }
  c.remedy =
      "run the command on a bus of its own: dbus-run-session -- tarvelsms ...; or, on a machine "
      "without a desktop session, keep the systemd user instance running with "
      "loginctl enable-linger $USER and run tarvelsms with XDG_RUNTIME_DIR=/run/user/$(id -u) "
      "(README: \"On a machine without a desktop session\")";
  return c;
}

Complaint ExplainCallError(const CallError& e, bool sending, std::string_view register_command) {
  const std::string detail = Detail(e);
  const std::string reg(register_command);
  Complaint c;
  // The defaults are "unreachable" with kExitUnreachable; only the no-answer branch changes the
  // exit status.
  c.exit_status = kExitUnreachable;
  c.error = "unreachable";
  // With no error name the failure happened before the bus answered, so only the message text is
  // reported.
  if (e.name.empty()) {
    c.message = "the server cannot be reached: " + detail;
    return c;
  }
  const std::string name = e.name;
  if (name == std::string(kDbusError) + "ServiceUnknown") {
    c.error = "not-registered";
    c.message =
        "the server cannot be reached: it is not registered on this session bus (" + detail + ")";
    c.remedy = "register it once for your user: " + reg + " (the bus sees it at the next call)";
    return c;
  }
  if (StartsWith(name, std::string(kDbusError) + "Spawn.")) {
    c.error = "start-failed";
    // Any other Spawn error means the bus could not launch the executable at all, so the remedy is
    // to register it again.
    const bool ended = name.find("ChildExited") != std::string::npos ||
                       name.find("ChildSignaled") != std::string::npos;
    if (ended) {
      c.message = "the server cannot be reached: it ended while starting (" + detail + ")";
      c.remedy =
          "see what it wrote (journalctl --user, or the bus's own output) and ROZAzo.log beside "
          "the server executable";
    } else {
      c.message = "the server cannot be reached: the bus could not start it (" + detail + ")";
      c.remedy =
          "the registered executable is missing or cannot be run; register the server again from "
          "where it is installed: " +
          reg;
    }
    return c;
  }
  if (StartsWith(name, "org.freedesktop.systemd1.")) {
    c.error = "start-failed";
    c.message = "the server cannot be reached: systemd could not start its unit (" + detail + ")";
    c.remedy = std::string("check it with systemctl --user status ") + kUnit +
               "; after installing, run systemctl --user daemon-reload";
    return c;
  }
  if (name == std::string(kDbusError) + "NoReply" || name == std::string(kDbusError) + "Timeout") {
    c.error = "no-answer";
    c.exit_status = kExitNoAnswer;
    // sd-bus's own time-out fires at --timeout; an earlier NoReply comes from
    // the bus when the server left without answering.
    const bool timed_out = e.timeout > 0 && e.seconds >= e.timeout * 0.98 - 0.02;
    c.message = timed_out ? "the server did not answer within " + Seconds(e.timeout) + " s"
                          : "the server ended without answering (" + detail + ")";
    // When sending, a lost answer does not prove the message failed, so the user is warned against
    // sending a duplicate.
    if (sending) {
      c.message += "; the message may have gone out; see `tarvelsms messages`";
      c.remedy =
          "check before you send it again: `tarvelsms messages` lists what `tarvelsms send` "
          "queued, and ROZAzo.log beside the server shows each message the modem took";
    } else {
      c.remedy = "the call may have taken effect; ROZAzo.log beside the server shows what it did";
    }
    if (timed_out) c.remedy += "; a longer --timeout waits longer";
    return c;
  }
  if (name == std::string(kDbusError) + "TimedOut") {
    c.error = "start-failed";
    c.message = "the server cannot be reached: it did not start in time (" + detail + ")";
    c.remedy = "see what it wrote (journalctl --user, or the bus's own output)";
    return c;
  }
  if (name == std::string(kDbusError) + "UnknownObject" ||
      name == std::string(kDbusError) + "UnknownInterface" ||
      name == std::string(kDbusError) + "UnknownMethod") {
    c.message = std::string("the server cannot be reached: what owns ") + kBusName +
                " does not serve this call (" + detail + ")";
    c.remedy = "an older server may be registered; register this one: " + reg;
    return c;
  }
  // Any error name not matched above keeps the "unreachable" tag and exit status.
  c.message = "the server cannot be reached: " + detail;
  return c;
}

// For "/usr/bin/tarvelsms", dir is "/usr/bin" and prefix "/usr", so the installed layout is tried
// first, then "/usr/bin/TarvelSMSManager". A bare name gives dir and prefix ".". If neither path
// exists, the installed path is still returned.
std::string GuessServerPath(std::string_view client_path, bool (*exists)(const std::string&)) {
  const std::size_t slash = client_path.rfind('/');
  const std::string dir =
      slash == std::string_view::npos ? "." : std::string(client_path.substr(0, slash));
  const std::size_t up = dir.rfind('/');
  const std::string prefix = up == std::string::npos ? "." : dir.substr(0, up);
  const std::string installed =
      (prefix.empty() ? "" : prefix) + "/libexec/TarvelSMSManager/TarvelSMSManager";
  if (exists(installed)) return installed;
  const std::string beside = dir + "/TarvelSMSManager";
  if (exists(beside)) return beside;
  return installed;
}

// A port containing a slash is taken as a path; anything else is a name under /dev.
std::string DevicePathOf(std::string_view port) {
  if (port.find('/') != std::string_view::npos) return std::string(port);
  return "/dev/" + std::string(port);
}

std::string RemedyFor(HRESULT hr, const ResultContext& c) {
  // Each path falls back to a description when the server directory is unknown, so the remedy
  // still reads as a sentence.
  const std::string dir = c.server_dir.empty() ? "the server's directory" : Directory(c.server_dir);
  const std::string ini = c.server_dir.empty() ? "ROZAzo.ini beside the server"
                                               : Directory(c.server_dir) + "/ROZAzo.ini";
  const std::string log = c.server_dir.empty() ? "ROZAzo.log beside the server"
                                               : Directory(c.server_dir) + "/ROZAzo.log";
  const std::string port = c.port.empty() ? std::string("Port") : PortWithPath(c.port);
  const std::string list_devices =
      "tarvelsms-devices lists the modems and ports; then tarvelsms settings set --port PATH";
  // The member name decides between the two remedies for 0x80070057.
  const bool sending = StartsWith(c.member, "Send");
  // Each known code maps to fixed advice; any other code returns "", meaning there is no remedy to
  // show.
  switch (hr.Bits()) {
    case 0xE0000001:
      return "the port is not set up: " + port + " did not open; " + list_devices;
    case 0xE0000002:
      return ini + " can be neither read nor created: " + dir +
             " must be writable by the user who runs the server; install it per user "
             "(cmake --install build --prefix ~/.local, then "
             "~/.local/libexec/TarvelSMSManager/TarvelSMSManager -RegServer)";
    case 0xE0000003:
      return "the settings file cannot be written: " + ini + " (you must be able to write it and " +
             dir + ")";
    case 0xE0000004:
      return "the modem found no network: check the SIM, its PIN (tarvelsms settings set --init "
             "'AT+CPIN=\"1234\"'), the antenna and the signal";
    case 0x80071B63:
      return "the modem refused a command: check its init string (tarvelsms settings) and the AT "
             "lines in " +
             log;
    case 0x80071B64:
      return "no reply from the modem in time: check that Port is the modem's AT port, the baud "
             "rate, the terminator (--cr) and the handshaking (a line without RTS/CTS needs "
             "--handshaking none)";
    case 0x80070002:
      return "no such device: " + port + "; " + list_devices;
    case 0x80070005:
      return "access denied, or another program holds the device: join the dialout group (sudo "
             "usermod -aG dialout $USER, then log in again) and keep ModemManager off the modem "
             "(README: \"Using a real modem\")";
    case 0x8007048F:
      return "the modem was unplugged or hung up: plug it in again, then tarvelsms test-port";
    case 0x80070057:
      if (sending) {
        return "PDU mode carries any text: tarvelsms send-pdu (up to 70 UTF-16 units), or "
               "tarvelsms send (any length)";
      }
      return "a value was refused: 1.5 stop bits do not exist on Linux, and an init string may not "
             "hold line ends or commands that send or dial";
    case 0x8000FFFF:
      return "see " + log;
    default:
      return "";
  }
}

std::string TextModeRefusal(std::string_view text, bool xon_xoff) {
  std::size_t septets = 0;
  // Stops at the first code point text mode cannot carry and names it. Passing a code point counts
  // as one septet, so the length check only runs on text that is entirely in the default alphabet.
  for (const char32_t cp : CodePoints(text)) {
    const int code = GsmDefaultCode(cp);
    if (code < 0) {
      if (GsmExtensionCode(cp) >= 0) {
        return Named(cp) + " needs the GSM extension table, which text mode does not send";
      }
      return Named(cp) + " is not in the GSM default alphabet";
    }
    if (code == 0x1A) {
      return Named(cp) +
             " is code 0x1A in the GSM alphabet, Ctrl-Z on the wire, which would end "
             "the message there";
    }
    if (code == 0x08) {
      return Named(cp) + " is code 0x08 in the GSM alphabet, which the modem takes for a backspace";
    }
    if (code == 0x08) {
      return Named(cp) + " is code 0x08 in the GSM alphabet, which the modem takes for a backspace";
    }
    // These two codes are refused only when XON/XOFF handshaking is on.
    if (xon_xoff && (code == 0x11 || code == 0x13)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%02X", code);
      return Named(cp) + " is code " + hex +
             " in the GSM alphabet, which XON/XOFF handshaking takes as flow control";
    }
    ++septets;
  }
  // 160 passes and 161 is refused; text mode sends no multipart messages.
  if (septets > 160) {
    return "the text has " + std::to_string(septets) +
           " characters; text mode sends one message of at most 160";
  }
  return "";
}

std::string NumberRefusal(std::string_view number, bool pdu) {
  std::string left;
  // Separators are dropped and one leading + is removed: "+49 (170) 123-4567" leaves digits
  // "491701234567". A lone "+" leaves no digits. A second + fails the character check.
  for (char ch : number) {
    if (std::string_view(" -()./").find(ch) == std::string_view::npos) left += ch;
  }
  const std::string digits = !left.empty() && left[0] == '+' ? left.substr(1) : left;
  const std::string quoted = "\"" + std::string(number) + "\"";
  if (digits.empty()) return "the number " + quoted + " has no digits";
  if (digits.find_first_not_of(pdu ? "0123456789" : "0123456789*#") != std::string::npos) {
    return quoted +
           " is not a phone number: digits, with a + in front for the international "
           "form" +
           (pdu ? "" : " (text mode also takes * and #)");
  }
  // The 20-digit limit applies only to PDU mode.
  if (pdu && digits.size() > 20) return quoted + " has more than the 20 digits a PDU address holds";
  return "";
}

std::size_t Utf16Units(std::string_view text) {
  return ToUtf16(text).size();
}

// The text is cut at kPduUnits. If the last unit that fits is a high surrogate, it is dropped too
// so that a surrogate pair is never split.
std::size_t PduSentUnits(std::string_view text) {
  const std::u16string units = ToUtf16(text);
  if (units.size() <= kPduUnits) return units.size();
  const char16_t last = units[kPduUnits - 1];
  return last >= 0xD800 && last <= 0xDBFF ? kPduUnits - 1 : kPduUnits;
}

// Empty is true when no option was given; read_timeout and character_set belong to neither
// ChangesPort nor ChangesModem.
bool SettingsChange::Empty() const {
  return !modem && !port && !init && !baudrate && !data_bits && !parity && !stop_bits &&
         !handshaking && !read_timeout && !character_set && !cr;
}

bool SettingsChange::ChangesPort() const {
  return port || baudrate || data_bits || parity || stop_bits || handshaking;
}

bool SettingsChange::ChangesModem() const {
  return modem || init || cr;
}

// Checks run in order and the first failure is returned; "" means the change may be sent.
std::string CheckSettingsChange(const SettingsChange& c) {
  if (c.Empty()) return "settings set: nothing to change (see tarvelsms settings set --help)";
  if (c.cr && *c.cr != 1 && *c.cr != 2) {
    // SetSettings3 takes an index of 0 or less as "keep the current one".
    return "settings set: --cr takes 1 (CR) or 2 (CR LF); 0 (LF CR) can only be set in ROZAzo.ini";
  }
  if (c.data_bits && (*c.data_bits < 5 || *c.data_bits > 8))
    return "settings set: --data-bits takes 5, 6, 7 or 8";
  if (c.baudrate && *c.baudrate <= 0)
    return "settings set: --baudrate takes a positive number of bits per second";
  if (c.port && c.port->empty())
    return "settings set: --port takes a device path, a name under /dev, or a modem's name";
  if (c.modem && c.modem->empty()) return "settings set: --modem takes a modem section's name";
  if (c.init && c.init->find_first_of("\r\n\x1a\x1b") != std::string::npos) {
    return "settings set: --init cannot hold line ends, Ctrl-Z or ESC; separate commands with ;";
  }
  return "";
}

std::string CheckModemName(const SettingsChange& c, const std::vector<std::string>& modems,
                           std::string_view current) {
  // The check passes when no --modem is given, when --init comes with it (which defines a new
  // section), when it names the current modem, or when FindModem finds it in the list.
  if (!c.modem || c.init || *c.modem == current || FindModem(modems, *c.modem)) return "";
  std::string names;
  // Each list entry is reduced to its section name by SplitModemEntry for the list of choices.
  for (const std::string& element : modems) {
    names += (names.empty() ? "" : ", ") + SplitModemEntry(element).name;
  }
  return "settings set: --modem \"" + *c.modem + "\" names no modem section (" +
         (names.empty() ? std::string("there are none") : "the modems are: " + names) +
         "); to add one, give its init string too: --modem " + *c.modem +
         " --init 'AT...' [--cr 1|2]";
}

}  // namespace tarvel::cli
