// What tarvelsms tells a user when something goes wrong: what happened and,
// above all, what to do about it. Pure functions of what the client knows, so
// that each text is tested without a bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"

namespace tarvel::cli {

enum ExitStatus : int {
  kExitOk = 0,           // S_OK
  kExitFailed = 1,       // the server answered with a failing result code, or refused
  kExitUsage = 2,        // the command line is wrong
  kExitUnreachable = 3,  // the call did not reach the server's object
  kExitNoAnswer = 4,     // the call was sent and no answer came: it may have taken effect
};

// A failure of the client's own making or on the way to the server.
struct Complaint {
  std::string error;    // a short name for scripts (JSON "error"): "no-bus", "usage", ...
  std::string message;  // what happened, one sentence
  std::string remedy;   // what to do; empty when there is nothing to suggest
  int exit_status = kExitUnreachable;
};

Complaint UsageComplaint(std::string message);

// No connection to the session bus could be had. `address` is
// DBUS_SESSION_BUS_ADDRESS, `runtime_dir` XDG_RUNTIME_DIR (each empty when not
// set), `reason` the system's word for the failure.
Complaint NoSessionBus(std::string_view address, std::string_view runtime_dir,
                       std::string_view reason);

// A call that came back with a D-Bus error instead of the server's reply.
struct CallError {
  std::string name;     // the D-Bus error name; empty: the connection itself failed
  std::string message;  // its text
  double seconds = 0;   // how long the call had waited
  double timeout = 0;   // the client's --timeout, in seconds
};
// `sending`: the call asked the server to send a message, so an unanswered
// call may have sent it. `register_command`: the command line that registers
// the server ("<path> -RegServer").
Complaint ExplainCallError(const CallError& e, bool sending, std::string_view register_command);

// The server executable a user most likely means, seen from the client at
// `client_path`: <prefix>/libexec/TarvelSMSManager/TarvelSMSManager beside
// <prefix>/bin, or the server next to the client (a build tree). `exists`
// tells whether a path is an executable file.
std::string GuessServerPath(std::string_view client_path, bool (*exists)(const std::string&));

// The device a Port value names on this host, as the server resolves it when
// no modem carries that name: a path as it is, a bare name under /dev.
std::string DevicePathOf(std::string_view port);

// What the client knows when it explains a failing result code.
struct ResultContext {
  std::string member;      // the method that failed
  std::string port;        // the Port setting, when known
  std::string server_dir;  // the server executable's directory (ROZAzo.ini's), when known
};
// What to do about `hr` from `member`; empty when the code needs no advice
// beyond its meaning.
std::string RemedyFor(HRESULT hr, const ResultContext& c);

// Why the server's text mode refuses `text` (0x80070057), as the client can
// tell: a character the GSM default alphabet lacks, one that needs its
// extension table, one whose code is Ctrl-Z or backspace on the wire, the
// length beyond one message, or (with XON/XOFF handshaking) a character whose
// code is a flow control byte. Empty when the text fits.
std::string TextModeRefusal(std::string_view text, bool xon_xoff);

// Why the server refuses a number (0x80070057), or empty: with blanks, "-",
// "(", ")", "." and "/" removed, what is left must be digits after an
// optional leading "+" (text mode also takes "*" and "#"), at least one, and
// in PDU mode at most 20.
std::string NumberRefusal(std::string_view number, bool pdu);

// UTF-16 code units of a UTF-8 text: what PDU mode counts.
std::size_t Utf16Units(std::string_view text);
inline constexpr std::size_t kPduUnits = 70;
// The units SendPDUMessage sends of a text: the first 70, one fewer when the
// 70th is the first half of a surrogate pair.
std::size_t PduSentUnits(std::string_view text);

// The options of `settings set`; an unset optional keeps the server's value.
struct SettingsChange {
  std::optional<std::string> modem, port, init;
  std::optional<std::int32_t> baudrate;
  std::optional<std::int16_t> data_bits, parity, stop_bits, handshaking, read_timeout,
      character_set, cr;
  bool no_apply = false;
  bool Empty() const;
  // The port or a line setting: TestPort applies these.
  bool ChangesPort() const;
  // The current modem, its init string or terminator: Init applies these.
  bool ChangesModem() const;
};

// What is wrong with the change before any call: empty when nothing is.
std::string CheckSettingsChange(const SettingsChange& c);
// Whether --modem names a modem section the server has (`modems` as
// GetSettings3 lists them, "Name#Init#CR") or is the current one. A new
// section can be made only together with its init string. Empty when fine.
std::string CheckModemName(const SettingsChange& c, const std::vector<std::string>& modems,
                           std::string_view current);

}  // namespace tarvel::cli
