/*
 * Implements the client's commands against the server's IROZAzo2 and IDispatch interfaces; each
 * Run function returns the process exit status. Most calls go through CallMethod, which checks
 * that the call reached the server, that its HRESULT succeeded and that it returned the expected
 * count of values, and otherwise reports the failure as text, and as JSON in JSON mode, with
 * advice from Remedy. Commands that need the loaded settings or a set-up port first run
 * EnsureInitialised, which reads the status flags and calls Init when needed. Failures are
 * explained with the settings read through PeekSettings or with the server's directory. call and
 * typelib work from the introspection XML instead, and call binds late through GetIDsOfNames and
 * Invoke.
 */
#include "commands.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "interface_xml.h"
#include "session.h"
#include "values.h"

namespace tarvel::cli {
namespace {

// Appended to every line that reports a failing result on stderr.
constexpr char kLogHint[] = "details in ROZAzo.log beside the server executable";

// Names of the enumerated settings, as `settings` shows them and `settings
// set` takes them.
std::string EnumText(std::int64_t v, std::initializer_list<const char*> names) {
  // Maps an index to its name, so ParityText(2) gives "even"; a negative or too-large value gives
  // "?", so an unexpected number from the server still prints.
  if (v >= 0 && static_cast<std::size_t>(v) < names.size()) return names.begin()[v];
  return "?";
}
std::string ParityText(std::int64_t v) {
  return EnumText(v, {"none", "odd", "even", "mark", "space"});
}
std::string StopBitsText(std::int64_t v) {
  return EnumText(v, {"1", "1.5", "2"});
}
std::string HandshakeText(std::int64_t v) {
  return EnumText(v, {"none", "rts-cts", "xon-xoff"});
}
std::string CharacterSetText(std::int64_t v) {
  return EnumText(v, {"text", "pdu"});
}
std::string CrText(std::int64_t v) {
  return EnumText(v, {"LF CR", "CR", "CR LF"});
}

// Code, name when known, then meaning; for 0x80070005 the top 16 bits 0x8007 mark a wrapped Win32
// code, so " (Win32 error 5)" is added from the low 16 bits.
std::string Describe(HRESULT hr) {
  const HResultInfo info = DescribeHResult(hr);
  std::string s = ToHex(hr);
  if (!info.name.empty()) s += " " + std::string(info.name);
  s += ": " + std::string(info.meaning);
  if ((hr.Bits() & 0xFFFF0000u) == 0x80070000u) {
    s += " (Win32 error " + std::to_string(hr.Bits() & 0xFFFFu) + ")";
  }
  return s;
}

// name is JSON null when DescribeHResult knows no name for the code.
Json ResultJson(HRESULT hr) {
  const HResultInfo info = DescribeHResult(hr);
  Json j;
  j["hr"] = ToHex(hr);
  j["code"] = hr.value;
  j["name"] = info.name.empty() ? Json() : Json(std::string(info.name));
  j["meaning"] = std::string(info.meaning);
  return j;
}

// Integers and booleans come back as one type; strings, doubles and null read as 0 instead of
// throwing.
std::int64_t Int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

// A non-string value is shown as its JSON text: 5 gives "5", null gives "null".
std::string Str(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Non-string items are dropped, and a value that is not an array gives an empty list.
std::vector<std::string> Strings(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const Json& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Produces a quoted, escaped JSON literal: an init string with a tab shows as "AT\tZ", and invalid
// UTF-8 is replaced instead of throwing.
std::string Quote(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The settings as GetSettings3 reports them, under the settings file's keys.
struct Settings {
  // The profile entries of the settings file, each split later by SplitModemEntry into name, init
  // string and CR.
  std::vector<std::string> modems;
  std::string modem, port, init;
  // The widths match the D-Bus types sent back by RunSettingsSet: i for the baud rate, n for the
  // six 16-bit numbers.
  std::int32_t baudrate = 0;
  std::int16_t data_bits = 0, parity = 0, stop_bits = 0, handshaking = 0, read_timeout = 0,
               character_set = 0, cr = 0;
};

// outs is indexed directly, so callers first check that there are exactly 12 values, in
// GetSettings3's order.
void ReadSettings(const Reply& r, Settings* s) {
  // VT_EMPTY arrives as an empty av, an array as as: both read as arrays.
  s->modems = Strings(r.outs[0]);
  s->modem = Str(r.outs[1]);
  s->port = Str(r.outs[2]);
  s->baudrate = static_cast<std::int32_t>(Int(r.outs[3]));
  s->data_bits = static_cast<std::int16_t>(Int(r.outs[4]));
  s->parity = static_cast<std::int16_t>(Int(r.outs[5]));
  s->stop_bits = static_cast<std::int16_t>(Int(r.outs[6]));
  s->handshaking = static_cast<std::int16_t>(Int(r.outs[7]));
  s->read_timeout = static_cast<std::int16_t>(Int(r.outs[8]));
  s->character_set = static_cast<std::int16_t>(Int(r.outs[9]));
  s->init = Str(r.outs[10]);
  s->cr = static_cast<std::int16_t>(Int(r.outs[11]));
}

// Reads the settings without reporting anything: for explaining a failure.
bool PeekSettings(Context& ctx, Settings* s) {
  // Uses only an existing connection and reports nothing of its own, so explaining a failure
  // neither connects nor adds messages; any problem just gives false.
  if (!ctx.bus) return false;
  const Reply r = ctx.bus->Call(kIROZAzo2, "GetSettings3", nullptr, Options(ctx, false));
  if (!r.reached || r.hr.Failed() || r.outs.size() != 12) return false;
  ReadSettings(r, s);
  return true;
}

// What to do about a failing result, with the settings and the server's
// directory fetched where the advice names them.
std::string Remedy(Context& ctx, const std::string& member, HRESULT hr) {
  ResultContext rc;
  rc.member = member;
  // The extra fact depends on the code: the first group gets the Port setting for its advice, the
  // second the server's directory, and every other code gets only the general advice.
  switch (hr.Bits()) {
    case 0xE0000001:
    case 0x80070002:
    case 0x80070005: {
      Settings s;
      // If the settings cannot be read, rc.port stays empty.
      if (PeekSettings(ctx, &s)) rc.port = s.port;
      break;
    }
    case 0xE0000002:
    case 0xE0000003:
    case 0x80071B63:
    case 0x8000FFFF:
      rc.server_dir = ServerDirectory(ctx);
      break;
    default:
      break;
  }
  return RemedyFor(hr, rc);
}

// Reports a failing result of `member`: the code and its meaning, and what
// to do (`remedy`, or the general advice for the code).
int ResultFailed(Context& ctx, const std::string& member, HRESULT hr, std::string message = "",
                 std::string remedy = "") {
  // Remedy, with its extra server calls, runs only when the caller gave no advice of its own.
  if (remedy.empty()) remedy = Remedy(ctx, member, hr);
  // The JSON object is emitted in JSON mode; the text line on stderr is written in both modes.
  if (ctx.json) {
    Json j;
    j["method"] = member;
    j.update(ResultJson(hr));
    if (!message.empty()) j["message"] = message;
    if (!remedy.empty()) j["remedy"] = remedy;
    Emit(j);
  }
  std::fprintf(stderr, "tarvelsms: %s failed: %s (%s)\n", member.c_str(), Describe(hr).c_str(),
               kLogHint);
  if (!message.empty()) Note(message);
  Advise(remedy);
  // Every reported failing result ends with kExitFailed.
  return kExitFailed;
}

// Calls `member` of IROZAzo2. True when the server answered S_OK with
// `outs` values after the result; otherwise the failure is reported and
// *status holds the exit status.
bool CallMethod(Context& ctx, const std::string& member, const BusClient::Appender& append,
                std::size_t outs, bool sending, Reply* reply, int* status) {
  // Bus may connect on first use; when it cannot, it has already set *status.
  BusClient* bus = Bus(ctx, status);
  if (bus == nullptr) return false;
  *reply = bus->Call(kIROZAzo2, member, append, Options(ctx, sending));
  // Not reached covers transport failures and D-Bus error replies alike.
  if (!reply->reached) {
    *status = CallFailed(ctx, *reply, sending);
    return false;
  }
  if (reply->hr.Failed()) {
    *status = ResultFailed(ctx, member, reply->hr);
    return false;
  }
  // A wrong count is treated as an unreachable server, so after a true result callers can index
  // outs[0] to outs[outs-1] without checks.
  if (reply->outs.size() != outs) {
    *status = Complain(
        ctx, {"unreachable",
              "the server cannot be reached: " + member + " answered with " +
                  std::to_string(reply->outs.size()) + " values instead of " + std::to_string(outs),
              "", kExitUnreachable});
    return false;
  }
  return true;
}

// The start of every success report: the method and the fields of S_OK.
Json Succeeded(const std::string& member) {
  Json j;
  j["method"] = member;
  j.update(ResultJson(S_OK));
  return j;
}

bool GetSettings(Context& ctx, Settings* s, int* status) {
  Reply r;
  if (!CallMethod(ctx, "GetSettings3", nullptr, 12, false, &r, status)) return false;
  ReadSettings(r, s);
  return true;
}

// The four values of GetSMSManagerStatus in reply order: settings file loaded, log file open, port
// open, port set up.
struct Flags {
  bool ini = false, log = false, open = false, port = false;
};

bool GetFlags(Context& ctx, Flags* f, int* status) {
  Reply r;
  // Any nonzero value counts as true.
  if (!CallMethod(ctx, "GetSMSManagerStatus", nullptr, 4, false, &r, status)) return false;
  f->ini = Int(r.outs[0]) != 0;
  f->log = Int(r.outs[1]) != 0;
  f->open = Int(r.outs[2]) != 0;
  f->port = Int(r.outs[3]) != 0;
  return true;
}

// Shows the Port value and, when DevicePathOf yields a different text, the path that was tried;
// when the settings cannot be read it says just "Port".
Complaint PortNotSetUp(Context& ctx) {
  Settings s;
  std::string port = "Port";
  if (PeekSettings(ctx, &s)) {
    port = "Port \"" + s.port + "\"";
    const std::string path = DevicePathOf(s.port);
    if (path != s.port) port += " (tried " + path + ", unless a modem has that name)";
  }
  return {"port-not-set-up", "the port is not set up: " + port + " was not found",
          "tarvelsms-devices lists the modems and ports; then tarvelsms settings set --port PATH",
          kExitFailed};
}

// The server forgets Init when it ends by itself (a few seconds after its
// last client); a command that needs it calls Init first, as a client of the
// automation interface would. `need_port`: the port must be set up too.
// *initialised tells whether Init was called.
bool EnsureInitialised(Context& ctx, bool need_port, bool* initialised, int* status) {
  *initialised = false;
  Flags f;
  if (!GetFlags(ctx, &f, status)) return false;
  // Nothing to do when the settings are loaded and the port is set up or not needed: loaded
  // settings with need_port false return here without calling Init.
  if (f.ini && (f.port || !need_port)) return true;
  if (ctx.verbose) {
    Note(std::string("the server is not initialised (settings loaded: ") + (f.ini ? "yes" : "no") +
         ", port set up: " + (f.port ? "yes" : "no") + "); calling Init first");
  }
  Reply r;
  // A failing Init is already reported by CallMethod.
  if (!CallMethod(ctx, "Init", nullptr, 0, false, &r, status)) return false;
  *initialised = true;
  // When the port matters the flags are read again, since Init can succeed without setting up the
  // port.
  if (!need_port) return true;
  if (!GetFlags(ctx, &f, status)) return false;
  if (f.port) return true;
  *status = Complain(ctx, PortNotSetUp(ctx));
  return false;
}

bool LoadTypeLib(Context& ctx, TypeLib* lib, int* status) {
  BusClient* bus = Bus(ctx, status);
  if (bus == nullptr) return false;
  const Reply r = bus->Introspect(Options(ctx, false));
  if (!r.reached) {
    *status = CallFailed(ctx, r, false);
    return false;
  }
  std::string error;
  // outs[0] is a string here, because Introspect turns any other reply into a failure.
  if (!ParseIntrospection(r.outs[0].get<std::string>(), lib, &error)) {
    *status = Complain(
        ctx, {"unreachable", "the server's introspection data: " + error, "", kExitUnreachable});
    return false;
  }
  return true;
}

// Any text except empty, "false" and "0" is true, so "true", "1" and "yes" all count.
bool IsTrue(const std::string& annotation) {
  return !annotation.empty() && annotation != "false" && annotation != "0";
}

// Text that parses as D-Bus type x becomes a JSON number; otherwise empty text gives null and
// other text stays a string.
Json NumberOrText(const std::string& text) {
  BasicValue v;
  std::string ignored;
  if (ParseBasicValue(text, "x", &v, &ignored)) return std::get<std::int64_t>(v.value);
  return text.empty() ? Json() : Json(text);
}

// The annotated automation type when there is one, else the D-Bus signature.
std::string AutomationType(const Arg& a) {
  const std::string t = a.annotations.Get(kAnnotationType);
  return t.empty() ? a.type : t;
}

// Byte-wise ASCII comparison through tolower; different lengths fail at once.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int RunInit(Context& ctx) {
  Reply r;
  int status = kExitOk;
  if (!CallMethod(ctx, "Init", nullptr, 0, false, &r, &status)) return status;
  // Init succeeds even when the device does not exist; that is a failure
  // for whoever called init, since nothing can be sent.
  Flags f;
  if (!GetFlags(ctx, &f, &status)) return status;
  // Init itself succeeded, so the JSON carries the success fields together with the complaint, and
  // the exit status is the complaint's.
  if (!f.port) {
    const Complaint c = PortNotSetUp(ctx);
    if (ctx.json) {
      Json j = Succeeded("Init");
      // IsPortOpen comes from the flag; IsPortInit is known to be 0 here.
      j["IsPortOpen"] = f.open ? 1 : 0;
      j["IsPortInit"] = 0;
      j["error"] = c.error;
      j["message"] = c.message;
      j["remedy"] = c.remedy;
      j["exit"] = c.exit_status;
      Emit(j);
    }
    Note(c.message);
    Advise(c.remedy);
    return c.exit_status;
  }
  if (ctx.json) {
    Json j = Succeeded("Init");
    j["IsPortOpen"] = 1;
    j["IsPortInit"] = 1;
    Emit(j);
  } else {
    Print("Initialised; the port is open and set up.\n");
  }
  return kExitOk;
}

int RunTestPort(Context& ctx) {
  int status = kExitOk;
  bool initialised = false;
  // need_port is false: a port that is not yet set up is left to TestPort's own result.
  if (!EnsureInitialised(ctx, false, &initialised, &status)) return status;
  Reply r;
  if (!CallMethod(ctx, "TestPort", nullptr, 0, false, &r, &status)) return status;
  if (ctx.json) {
    Json j = Succeeded("TestPort");
    j["initialised"] = initialised;
    Emit(j);
  } else {
    Print("The port is open and set up.\n");
  }
  return kExitOk;
}

int RunStatus(Context& ctx) {
  Reply r;
  int status = kExitOk;
  // No Init first: the flags are shown as the server has them, 0 or 1 in JSON and yes or no as
  // text.
  if (!CallMethod(ctx, "GetSMSManagerStatus", nullptr, 4, false, &r, &status)) return status;
  static constexpr const char* kNames[] = {"IsINIFileLoad", "IsLOGFileOpen", "IsPortOpen",
                                           "IsPortInit"};
  static constexpr const char* kLabels[] = {"Settings file loaded", "Log file open",
                                            "Serial port open", "Serial port set up"};
  if (ctx.json) {
    Json j = Succeeded("GetSMSManagerStatus");
    for (int i = 0; i < 4; ++i) j[kNames[i]] = Int(r.outs[i]);
    Emit(j);
  } else {
    for (int i = 0; i < 4; ++i) {
      std::printf("%-21s %s\n", kLabels[i], Int(r.outs[i]) != 0 ? "yes" : "no");
    }
  }
  return kExitOk;
}

int RunPorts(Context& ctx) {
  Reply r;
  int status = kExitOk;
  // outs[0] is the server's count, reported as given in JSON; outs[1] holds the names.
  if (!CallMethod(ctx, "GetDetectedCOMPortsOnHost", nullptr, 2, false, &r, &status)) return status;
  const std::vector<std::string> names = Strings(r.outs[1]);
  if (ctx.json) {
    Json j = Succeeded("GetDetectedCOMPortsOnHost");
    j["count"] = Int(r.outs[0]);
    j["ports"] = names;
    Emit(j);
  } else if (names.empty()) {
    Print("No modems or serial ports found.\n");
  } else {
    Print("Modems first, then serial ports; Port takes one of these:\n");
    for (const std::string& n : names) Print("  " + n + "\n");
  }
  return kExitOk;
}

int RunSend(Context& ctx, SendMode mode, const std::string& number, const std::string& text,
            int flags) {
  std::string member;
  BusClient::Appender append;
  switch (mode) {
    case SendMode::Dispatch:
      member = "SendMessage";
      // The appenders capture by reference; they run inside bus->Call below, while number, text
      // and flags are still alive.
      append = [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", number.c_str(), text.c_str());
      };
      break;
    case SendMode::Text:
      member = "SendTextMessage";
      append = [&](sd_bus_message* m) {
        // flags goes as a 32-bit int to match the 'i' of the signature.
        return sd_bus_message_append(m, "ssi", number.c_str(), text.c_str(),
                                     static_cast<std::int32_t>(flags));
      };
      break;
    case SendMode::Pdu:
      member = "SendPDUMessage";
      append = [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", number.c_str(), text.c_str());
      };
      break;
  }
  int status = kExitOk;
  bool initialised = false;
  // Sending needs the port set up, so need_port is true.
  if (!EnsureInitialised(ctx, true, &initialised, &status)) return status;

  BusClient* bus = Bus(ctx, &status);
  if (bus == nullptr) return status;
  // Called directly instead of through CallMethod, because a refused message gets its own
  // explanation below.
  const Reply r = bus->Call(kIROZAzo2, member, append, Options(ctx, true));
  if (!r.reached) return CallFailed(ctx, r, true);

  // Which mode the text went in: SendMessage follows SMSCharacterSet.
  bool pdu = mode == SendMode::Pdu;
  bool xon_xoff = false;
  const bool long_text = Utf16Units(text) > kPduUnits;
  // The settings are read only for a dispatched send, for a text send refused with E_INVALIDARG,
  // or for a successful long send that is not in text mode; if they cannot be read, pdu keeps the
  // mode's default and xon_xoff stays false.
  if (mode == SendMode::Dispatch || (r.hr == E_INVALIDARG && mode == SendMode::Text) ||
      (r.hr.Succeeded() && long_text && mode != SendMode::Text)) {
    Settings s;
    if (PeekSettings(ctx, &s)) {
      if (mode == SendMode::Dispatch) pdu = s.character_set == 1;
      xon_xoff = s.handshaking == 2;
    }
  }

  if (r.hr.Failed()) {
    // Any failure but E_INVALIDARG gets the standard report.
    if (r.hr != E_INVALIDARG) return ResultFailed(ctx, member, r.hr);
    // For E_INVALIDARG a reason is sought: the text-mode checks first, unless in PDU mode, then
    // the number; with no reason found the report carries no message.
    std::string why = pdu ? "" : TextModeRefusal(text, xon_xoff);
    if (why.empty()) why = NumberRefusal(number, pdu);
    return ResultFailed(ctx, member, r.hr, why.empty() ? "" : "the message was refused: " + why);
  }

  // PDU mode sends one message: the server cuts a longer text.
  const std::size_t units = Utf16Units(text);
  // Worked out on every success but reported only when the text was cut.
  const std::size_t sent = PduSentUnits(text);
  // Only a PDU send is cut: a text of more than kPduUnits UTF-16 units is reported with its length
  // and the PduSentUnits count that went out.
  const bool cut = pdu && units > kPduUnits;
  if (ctx.json) {
    Json j = Succeeded(member);
    j["seconds"] = r.seconds;
    j["initialised"] = initialised;
    if (cut) {
      j["text_units"] = units;
      j["sent_units"] = sent;
    }
    Emit(j);
  } else {
    std::printf("Sent in %.1f s.\n", r.seconds);
  }
  if (cut) {
    Note("the text has " + std::to_string(units) + " UTF-16 units; PDU mode sent its first " +
         std::to_string(sent) + " (one message)");
    Advise("tarvelsms send sends a text of any length as several messages");
  }
  return kExitOk;
}

int RunSettingsShow(Context& ctx) {
  Settings s;
  int status = kExitOk;
  // A server that has not loaded the file would show its built-in defaults.
  bool initialised = false;
  if (!EnsureInitialised(ctx, false, &initialised, &status)) return status;
  if (!GetSettings(ctx, &s, &status)) return status;
  if (ctx.json) {
    Json j = Succeeded("GetSettings3");
    j["Current Modem"] = s.modem;
    j["Port"] = s.port;
    j["Baudrate"] = s.baudrate;
    j["DataBits"] = s.data_bits;
    j["Parity"] = s.parity;
    j["StopBits"] = s.stop_bits;
    j["Handshaking"] = s.handshaking;
    j["ReadTimeout"] = s.read_timeout;
    j["SMSCharacterSet"] = s.character_set;
    j["Init"] = s.init;
    j["CR"] = s.cr;
    // Each profile entry is split into name, init string and CR, with CR as a number when it
    // parses as one.
    Json modems = Json::array();
    for (const std::string& element : s.modems) {
      const ModemEntry e = SplitModemEntry(element);
      modems.push_back(Json{{"Name", e.name}, {"Init", e.init}, {"CR", NumberOrText(e.cr)}});
    }
    j["Modems"] = modems;
    Emit(j);
    return kExitOk;
  }
  std::printf("Current Modem    %s\n", s.modem.c_str());
  std::printf("Port             %s\n", s.port.c_str());
  std::printf("Baudrate         %d\n", s.baudrate);
  std::printf("DataBits         %d\n", s.data_bits);
  std::printf("Parity           %d (%s)\n", s.parity, ParityText(s.parity).c_str());
  std::printf("StopBits         %d (%s)\n", s.stop_bits, StopBitsText(s.stop_bits).c_str());
  std::printf("Handshaking      %d (%s)\n", s.handshaking, HandshakeText(s.handshaking).c_str());
  std::printf("ReadTimeout      %d\n", s.read_timeout);
  std::printf("SMSCharacterSet  %d (%s)\n", s.character_set,
              CharacterSetText(s.character_set).c_str());
  std::printf("Init             %s\n", Quote(s.init).c_str());
  std::printf("CR               %d (%s)\n", s.cr, CrText(s.cr).c_str());
  // One profile per line; only the first line carries the label, and the rest are indented to
  // match.
  if (s.modems.empty()) {
    Print("Modems           none\n");
  } else {
    for (std::size_t i = 0; i < s.modems.size(); ++i) {
      const ModemEntry e = SplitModemEntry(s.modems[i]);
      std::printf("%s %s (Init %s, CR %s)\n", i == 0 ? "Modems          " : "                ",
                  e.name.c_str(), Quote(e.init).c_str(), e.cr.c_str());
    }
  }
  return kExitOk;
}

int RunSettingsSet(Context& ctx, const SettingsChange& change) {
  // The change is first checked on its own, before any server call; the modem name can be checked
  // only against the list GetSettings3 returns.
  if (const std::string wrong = CheckSettingsChange(change); !wrong.empty())
    return Usage(ctx, wrong);
  int status = kExitOk;
  // Before Init the server does not know where its settings file lies.
  bool initialised = false;
  if (!EnsureInitialised(ctx, false, &initialised, &status)) return status;
  Settings s;
  if (!GetSettings(ctx, &s, &status)) return status;
  if (const std::string wrong = CheckModemName(change, s.modems, s.modem); !wrong.empty())
    return Usage(ctx, wrong);

  // Values left unchanged are sent back as read, since both set methods take the full set.
  const std::string modem = change.modem.value_or(s.modem);
  const std::string port = change.port.value_or(s.port);
  const std::int32_t baudrate = change.baudrate.value_or(s.baudrate);
  // The order matches the six n of the signature: data bits, parity, stop bits, handshaking, read
  // time-out, character set.
  const std::int16_t numbers[6] = {
      change.data_bits.value_or(s.data_bits),       change.parity.value_or(s.parity),
      change.stop_bits.value_or(s.stop_bits),       change.handshaking.value_or(s.handshaking),
      change.read_timeout.value_or(s.read_timeout), change.character_set.value_or(s.character_set)};
  // SetSettings2 leaves every modem profile alone; only a change of the init
  // string or terminator needs SetSettings3, which rewrites the profile of
  // `modem`, so whatever is not being changed is carried over from it (the
  // newly selected modem's own values when --modem names another one).
  const bool profile = change.init.has_value() || change.cr.has_value();
  std::string member = profile ? "SetSettings3" : "SetSettings2";
  std::string init;
  if (profile) {
    // Precedence: the given init string, else the current one when the modem stays, else that of
    // the named modem's profile, else empty.
    if (change.init) {
      init = *change.init;
    } else if (modem == s.modem) {
      init = s.init;
    } else if (const auto entry = FindModem(s.modems, modem)) {
      init = entry->init;
    }
  }
  // The terminator is 0 unless --cr is given; it is appended only for SetSettings3.
  const std::int16_t cr = change.cr.value_or(0);
  auto append = [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "ssinnnnnn", modem.c_str(), port.c_str(), baudrate, numbers[0],
                                  numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]);
    // With a profile the signature becomes "ssinnnnnnsn".
    if (r >= 0 && profile) r = sd_bus_message_append(m, "sn", init.c_str(), cr);
    return r;
  };
  Reply r;
  // Both set methods answer only with the result code, so 0 values are expected.
  if (!CallMethod(ctx, member, append, 0, false, &r, &status)) return status;

  // Saved; now make the server use them: Init takes up a new modem profile
  // (terminator, init string), TestPort reopens the port with the new port
  // and line settings.
  std::vector<std::string> applied;
  if (!change.no_apply) {
    // Init always comes before TestPort, and each runs only when ChangesModem or ChangesPort holds
    // for it; with both, applied ends as Init then TestPort.
    for (const char* step : {"Init", "TestPort"}) {
      const bool needed =
          std::string_view(step) == "Init" ? change.ChangesModem() : change.ChangesPort();
      if (!needed) continue;
      Reply done;
      BusClient* bus = Bus(ctx, &status);
      if (bus == nullptr) return status;
      done = bus->Call(kIROZAzo2, step, nullptr, Options(ctx, false));
      if (!done.reached) return CallFailed(ctx, done, false);
      // The message makes clear that the settings were saved, even though applying them failed.
      if (done.hr.Failed()) {
        return ResultFailed(
            ctx, step, done.hr,
            std::string("the settings were saved, but ") + step + " could not apply them");
      }
      applied.push_back(step);
    }
  }
  if (ctx.json) {
    Json j = Succeeded(member);
    j["initialised"] = initialised;
    j["applied"] = applied;
    Emit(j);
  } else if (change.no_apply) {
    Print(
        "Settings saved. A new port or line setting takes effect with tarvelsms test-port; a new "
        "modem or terminator with tarvelsms init.\n");
  } else if (applied.empty()) {
    Print("Settings saved.\n");
  } else {
    std::string how;
    // Joined with " and ", giving "Init and TestPort" when both ran.
    for (const std::string& a : applied) how += (how.empty() ? "" : " and ") + a;
    Print("Settings saved and applied (" + how + ").\n");
  }
  return kExitOk;
}

// Checks name=value arguments against the introspected in-parameters, then resolves the DISPID and
// calls IDispatch Invoke with every value as a variant, in parameter order.
int RunCall(Context& ctx, const std::string& method, const std::vector<std::string>& args) {
  TypeLib lib;
  int status = kExitOk;
  if (!LoadTypeLib(ctx, &lib, &status)) return status;
  const Interface* iface = lib.FindInterface(kIROZAzo2);
  if (iface == nullptr)
    return Complain(
        ctx, {"unreachable", "the server's object has no interface " + std::string(kIROZAzo2), "",
              kExitUnreachable});
  const Method* m = iface->FindMethod(method);
  if (m == nullptr) {
    std::string names;
    for (const Method& each : iface->methods) names += " " + each.name;
    return Usage(ctx, "call: no method \"" + method + "\"; the methods are:" + names);
  }

  const std::vector<const Arg*> ins = m->InArgs();
  std::vector<std::optional<BasicValue>> values(ins.size());
  for (const std::string& a : args) {
    const std::size_t eq = a.find('=');
    if (eq == std::string::npos) return Usage(ctx, "call: \"" + a + "\" is not name=value");
    const std::string name = a.substr(0, eq);
    std::size_t index = ins.size();
    // An exact name match is tried first, and the last one wins; the case-insensitive pass runs
    // only without one, so "number=..." reaches a parameter "Number" when no "number" exists.
    for (std::size_t i = 0; i < ins.size(); ++i) {
      if (ins[i]->name == name) index = i;
    }
    for (std::size_t i = 0; index == ins.size() && i < ins.size(); ++i) {
      if (EqualsIgnoreCase(ins[i]->name, name)) index = i;
    }
    if (index == ins.size()) {
      std::string names;
      for (const Arg* in : ins) names += " " + in->name;
      return Usage(ctx, "call: " + m->name + " has no parameter \"" + name + "\"" +
                            (ins.empty() ? std::string("; it takes none")
                                         : "; its parameters are:" + names));
    }
    // Each parameter may be given only once.
    if (values[index]) return Usage(ctx, "call: " + ins[index]->name + " is given twice");
    BasicValue v;
    std::string error;
    // The value is parsed against the parameter's D-Bus type; the error names its automation type.
    if (!ParseBasicValue(std::string_view(a).substr(eq + 1), ins[index]->type, &v, &error)) {
      return Usage(
          ctx, "call: " + ins[index]->name + " (" + AutomationType(*ins[index]) + "): " + error);
    }
    values[index] = std::move(v);
  }
  // Every in-parameter is required; there are no defaults.
  for (std::size_t i = 0; i < ins.size(); ++i) {
    if (!values[i])
      return Usage(ctx,
                   "call: " + m->name + " needs " + ins[i]->name + "=" + AutomationType(*ins[i]));
  }

  BusClient* bus = Bus(ctx, &status);
  if (bus == nullptr) return status;
  // Late binding: the DISPID comes from the server, not from the annotations.
  const Reply ids = bus->Call(
      kIDispatch, "GetIDsOfNames",
      [&](sd_bus_message* msg) { return sd_bus_message_append(msg, "as", 1, m->name.c_str()); },
      Options(ctx, false));
  if (!ids.reached) return CallFailed(ctx, ids, false);
  // Any failure of the name lookup, or a reply that is not a non-empty array, ends with
  // kExitFailed; only the first DISPID is used.
  if (ids.hr.Failed() || ids.outs.size() != 1 || !ids.outs[0].is_array() || ids.outs[0].empty()) {
    std::fprintf(stderr, "tarvelsms: GetIDsOfNames(%s) failed: %s\n", m->name.c_str(),
                 Describe(ids.hr).c_str());
    return kExitFailed;
  }
  const std::int32_t dispid = static_cast<std::int32_t>(Int(ids.outs[0][0]));

  // Methods named Send... get the sending options.
  const bool sending = m->name.rfind("Send", 0) == 0;
  const Reply r = bus->Call(
      kIDispatch, "Invoke",
      [&](sd_bus_message* msg) {
        int rc = sd_bus_message_append(msg, "i", dispid);
        // The values go inside one av container, in parameter order.
        if (rc >= 0) rc = sd_bus_message_open_container(msg, SD_BUS_TYPE_ARRAY, "v");
        for (std::size_t i = 0; rc >= 0 && i < values.size(); ++i)
          rc = AppendBasicValue(msg, *values[i], true);
        if (rc >= 0) rc = sd_bus_message_close_container(msg);
        return rc;
      },
      Options(ctx, sending));
  if (!r.reached) return CallFailed(ctx, r, sending);

  const std::vector<const Arg*> names = m->OutValues();
  Json outs = Json::object();
  // The first value of the reply holds the out values; they are named from OutValues in order, and
  // any extra one becomes out<i>, so an unnamed third value is "out2".
  const Json& values_out = r.outs.empty() ? Json::array() : r.outs[0];
  for (std::size_t i = 0; values_out.is_array() && i < values_out.size(); ++i) {
    outs[i < names.size() ? names[i]->name : "out" + std::to_string(i)] = values_out[i];
  }
  if (ctx.json) {
    Json j;
    j["method"] = m->name;
    j["dispid"] = dispid;
    j.update(ResultJson(r.hr));
    j["outs"] = outs;
    Emit(j);
  } else {
    std::printf("%s (DISPID %d): %s\n", m->name.c_str(), dispid, Describe(r.hr).c_str());
    for (const auto& [name, value] : outs.items()) {
      std::printf("  %s = %s\n", name.c_str(),
                  value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }
  }
  // A failing Invoke result still prints the outs first, then the failure line and the advice.
  if (r.hr.Failed()) {
    std::fprintf(stderr, "tarvelsms: %s failed: %s (%s)\n", m->name.c_str(), Describe(r.hr).c_str(),
                 kLogHint);
    Advise(Remedy(ctx, m->name, r.hr));
    return kExitFailed;
  }
  return kExitOk;
}

int RunTypelib(Context& ctx) {
  TypeLib lib;
  int status = kExitOk;
  if (!LoadTypeLib(ctx, &lib, &status)) return status;
  Json interfaces = Json::array();
  for (const Interface& iface : lib.interfaces) {
    // The standard org.freedesktop.DBus.* interfaces are not part of the library.
    if (iface.name.rfind("TarvelSMSManagerLib.", 0) != 0) continue;
    Json ji;
    ji["name"] = iface.name;
    ji["iid"] = iface.annotations.Get(kAnnotationIID);
    ji["flags"] = iface.annotations.Get(kAnnotationFlags);
    Json methods = Json::array();
    if (!ctx.json) {
      std::printf("interface %s", iface.name.c_str());
      if (!ji["iid"].get<std::string>().empty())
        std::printf(" %s", ji["iid"].get<std::string>().c_str());
      if (!ji["flags"].get<std::string>().empty())
        std::printf(" [%s]", ji["flags"].get<std::string>().c_str());
      Print("\n");
    }
    for (const Method& m : iface.methods) {
      Json jm;
      jm["name"] = m.name;
      jm["dispid"] = NumberOrText(m.annotations.Get(kAnnotationDispId));
      jm["slot"] = NumberOrText(m.annotations.Get(kAnnotationSlot));
      jm["help"] = m.annotations.Get(kAnnotationHelpString);
      Json args = Json::array();
      std::string signature;
      for (const Arg& a : m.args) {
        const bool retval = IsTrue(a.annotations.Get(kAnnotationRetVal));
        args.push_back(Json{{"name", a.name},
                            {"direction", a.out ? "out" : "in"},
                            {"type", AutomationType(a)},
                            {"dbus_type", a.type},
                            {"retval", retval}});
        // The hr out-argument stays in the JSON args but is left out of the printed signature.
        if (a.out && a.name == "hr") continue;  // the method's own result
        if (!signature.empty()) signature += ", ";
        // An unannotated in-argument "number" of type s prints as "[in] s number".
        signature += std::string(a.out ? "[out" : "[in") + (retval ? ", retval] " : "] ") +
                     AutomationType(a) + " " + a.name;
      }
      jm["args"] = args;
      methods.push_back(jm);
      if (!ctx.json) {
        std::string id;
        // The line prefix reads like "[id 3, slot 7] ", or with only the part that has a value.
        if (!jm["dispid"].is_null()) id = "id " + jm["dispid"].dump();
        if (!jm["slot"].is_null())
          id += (id.empty() ? "" : ", ") + std::string("slot ") + jm["slot"].dump();
        std::printf("  %s%s(%s)\n", id.empty() ? "" : ("[" + id + "] ").c_str(), m.name.c_str(),
                    signature.c_str());
      }
    }
    ji["methods"] = methods;
    interfaces.push_back(ji);
  }
  // In JSON mode everything goes out as one object at the end; text mode printed as it went.
  if (ctx.json) Emit(Json{{"interfaces", interfaces}});
  return kExitOk;
}

int RunHResult(Context& ctx, const std::string& code) {
  const std::optional<HRESULT> hr = ParseHResult(code);
  // The accepted forms are the ones the message lists: hex with or without 0x, or a signed
  // decimal.
  if (!hr)
    return Usage(ctx, "hresult: \"" + code +
                          "\" is not a result code (0x80070002, 80070002 or -2147024894)");
  if (ctx.json) {
    Emit(ResultJson(*hr));
  } else {
    Print(Describe(*hr) + "\n");
  }
  return kExitOk;
}

}  // namespace tarvel::cli
