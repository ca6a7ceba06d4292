#include "commands.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string_view>

#include "interface_xml.h"
#include "values.h"

namespace tarvel::cli {
namespace {

constexpr char kLogHint[] = "details in ROZAzo.log beside the server executable";

// Names of the enumerated settings, as `settings` shows them and `settings
// set` takes them.
std::string EnumText(std::int64_t v, std::initializer_list<const char*> names) {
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

Json ResultJson(HRESULT hr) {
  const HResultInfo info = DescribeHResult(hr);
  Json j;
  j["hr"] = ToHex(hr);
  j["code"] = hr.value;
  j["name"] = info.name.empty() ? Json() : Json(std::string(info.name));
  j["meaning"] = std::string(info.meaning);
  return j;
}

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
}

void Emit(const Json& j) {
  // Bytes that are not UTF-8 (a port name, say) must not abort the output.
  Print(j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "tarvelsms: %s\n", message.c_str());
  return kExitUsage;
}

int Unreachable(const std::string& message) {
  std::fprintf(stderr, "tarvelsms: the server cannot be reached: %s\n", message.c_str());
  return kExitUnreachable;
}

BusClient* Bus(Context& ctx, int* status) {
  if (!ctx.bus) {
    std::string error;
    ctx.bus = BusClient::Connect(&error);
    if (!ctx.bus) {
      *status = Unreachable(error);
      return nullptr;
    }
  }
  return ctx.bus.get();
}

CallOptions Options(const Context& ctx, bool sending) {
  CallOptions o;
  o.timeout_usec = static_cast<std::uint64_t>(ctx.timeout_seconds * 1e6);
  // A send takes seconds; on a terminal show that it is working.
  if (sending && isatty(STDERR_FILENO)) {
    o.progress_label = "Sending";
    o.progress_fd = STDERR_FILENO;
  }
  return o;
}

// Calls `member` of IROZAzo2. True when the server answered S_OK with
// `outs` values after the result; otherwise the failure is reported and
// *status holds the exit status.
bool CallMethod(Context& ctx, const std::string& member, const BusClient::Appender& append,
                std::size_t outs, bool sending, Reply* reply, int* status) {
  BusClient* bus = Bus(ctx, status);
  if (bus == nullptr) return false;
  *reply = bus->Call(kIROZAzo2, member, append, Options(ctx, sending));
  if (!reply->reached) {
    *status = Unreachable(reply->error);
    return false;
  }
  if (reply->hr.Failed()) {
    if (ctx.json) {
      Json j;
      j["method"] = member;
      j.update(ResultJson(reply->hr));
      Emit(j);
    }
    std::fprintf(stderr, "tarvelsms: %s failed: %s (%s)\n", member.c_str(),
                 Describe(reply->hr).c_str(), kLogHint);
    *status = kExitFailed;
    return false;
  }
  if (reply->outs.size() != outs) {
    *status = Unreachable(member + " answered with " + std::to_string(reply->outs.size()) +
                          " values instead of " + std::to_string(outs));
    return false;
  }
  return true;
}

Json Succeeded(const std::string& member) {
  Json j;
  j["method"] = member;
  j.update(ResultJson(S_OK));
  return j;
}

std::int64_t Int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

std::string Str(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::vector<std::string> Strings(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const Json& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string Quote(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The settings as GetSettings3 reports them, under the settings file's keys.
struct Settings {
  std::vector<std::string> modems;
  std::string modem, port, init;
  std::int32_t baudrate = 0;
  std::int16_t data_bits = 0, parity = 0, stop_bits = 0, handshaking = 0, read_timeout = 0,
               character_set = 0, cr = 0;
};

bool GetSettings(Context& ctx, Settings* s, int* status) {
  Reply r;
  if (!CallMethod(ctx, "GetSettings3", nullptr, 12, false, &r, status)) return false;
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
  return true;
}

int RunNoArgs(Context& ctx, const std::string& member, const std::string& done) {
  Reply r;
  int status = kExitOk;
  if (!CallMethod(ctx, member, nullptr, 0, false, &r, &status)) return status;
  if (ctx.json) {
    Emit(Succeeded(member));
  } else {
    Print(done + "\n");
  }
  return kExitOk;
}

bool LoadTypeLib(Context& ctx, TypeLib* lib, int* status) {
  BusClient* bus = Bus(ctx, status);
  if (bus == nullptr) return false;
  std::string xml, error;
  if (!bus->Introspect(&xml, &error)) {
    *status = Unreachable(error);
    return false;
  }
  if (!ParseIntrospection(xml, lib, &error)) {
    *status = Unreachable(error);
    return false;
  }
  return true;
}

bool IsTrue(const std::string& annotation) {
  return !annotation.empty() && annotation != "false" && annotation != "0";
}

Json NumberOrText(const std::string& text) {
  BasicValue v;
  std::string ignored;
  if (ParseBasicValue(text, "x", &v, &ignored)) return std::get<std::int64_t>(v.value);
  return text.empty() ? Json() : Json(text);
}

std::string AutomationType(const Arg& a) {
  const std::string t = a.annotations.Get(kAnnotationType);
  return t.empty() ? a.type : t;
}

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

bool SettingsChange::Empty() const {
  return !modem && !port && !init && !baudrate && !data_bits && !parity && !stop_bits &&
         !handshaking && !read_timeout && !character_set && !cr;
}

int RunInit(Context& ctx) {
  Reply r;
  int status = kExitOk;
  if (!CallMethod(ctx, "Init", nullptr, 0, false, &r, &status)) return status;
  // Init succeeds even when the device does not exist; say so rather than
  // let the first send fail with "not initialised".
  Reply flags;
  if (!CallMethod(ctx, "GetSMSManagerStatus", nullptr, 4, false, &flags, &status)) return status;
  const bool port_ready = Int(flags.outs[3]) != 0;
  if (ctx.json) {
    Json j = Succeeded("Init");
    j["IsPortOpen"] = Int(flags.outs[2]);
    j["IsPortInit"] = Int(flags.outs[3]);
    Emit(j);
  } else if (port_ready) {
    Print("Initialised; the port is open and set up.\n");
  } else {
    Print(
        "Initialised, but the port is not set up: the device named by Port was not found "
        "or rejected its settings.\nSet it with: tarvelsms settings set --port PATH, then run "
        "tarvelsms test-port (" +
        std::string(kLogHint) + ").\n");
  }
  return kExitOk;
}

int RunTestPort(Context& ctx) {
  return RunNoArgs(ctx, "TestPort", "The port is open and set up.");
}

int RunStatus(Context& ctx) {
  Reply r;
  int status = kExitOk;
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
      append = [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", number.c_str(), text.c_str());
      };
      break;
    case SendMode::Text:
      member = "SendTextMessage";
      append = [&](sd_bus_message* m) {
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
  Reply r;
  int status = kExitOk;
  if (!CallMethod(ctx, member, append, 0, true, &r, &status)) return status;
  if (ctx.json) {
    Json j = Succeeded(member);
    j["seconds"] = r.seconds;
    Emit(j);
  } else {
    std::printf("Sent in %.1f s.\n", r.seconds);
  }
  return kExitOk;
}

int RunSettingsShow(Context& ctx) {
  Settings s;
  int status = kExitOk;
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
  if (change.Empty())
    return Usage("settings set: nothing to change (see tarvelsms settings set --help)");
  if (change.cr && *change.cr <= 0) {
    // SetSettings3 takes an index of 0 or less as "keep the current one".
    return Usage(
        "settings set: --cr takes 1 (CR) or 2 (CR LF); 0 (LF CR) can only be set in ROZAzo.ini");
  }
  Settings s;
  int status = kExitOk;
  if (!GetSettings(ctx, &s, &status)) return status;

  const std::string modem = change.modem.value_or(s.modem);
  const std::string port = change.port.value_or(s.port);
  const std::int32_t baudrate = change.baudrate.value_or(s.baudrate);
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
    if (change.init) {
      init = *change.init;
    } else if (modem == s.modem) {
      init = s.init;
    } else if (const auto entry = FindModem(s.modems, modem)) {
      init = entry->init;
    }
  }
  const std::int16_t cr = change.cr.value_or(0);
  auto append = [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "ssinnnnnn", modem.c_str(), port.c_str(), baudrate, numbers[0],
                                  numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]);
    if (r >= 0 && profile) r = sd_bus_message_append(m, "sn", init.c_str(), cr);
    return r;
  };
  Reply r;
  if (!CallMethod(ctx, member, append, 0, false, &r, &status)) return status;
  if (ctx.json) {
    Emit(Succeeded(member));
  } else {
    Print(
        "Settings saved. A new port or line setting takes effect with tarvelsms test-port; a new "
        "modem or terminator with tarvelsms init.\n");
  }
  return kExitOk;
}

int RunCall(Context& ctx, const std::string& method, const std::vector<std::string>& args) {
  TypeLib lib;
  int status = kExitOk;
  if (!LoadTypeLib(ctx, &lib, &status)) return status;
  const Interface* iface = lib.FindInterface(kIROZAzo2);
  if (iface == nullptr)
    return Unreachable("the server's object has no interface " + std::string(kIROZAzo2));
  const Method* m = iface->FindMethod(method);
  if (m == nullptr) {
    std::string names;
    for (const Method& each : iface->methods) names += " " + each.name;
    return Usage("call: no method \"" + method + "\"; the methods are:" + names);
  }

  const std::vector<const Arg*> ins = m->InArgs();
  std::vector<std::optional<BasicValue>> values(ins.size());
  for (const std::string& a : args) {
    const std::size_t eq = a.find('=');
    if (eq == std::string::npos) return Usage("call: \"" + a + "\" is not name=value");
    const std::string name = a.substr(0, eq);
    std::size_t index = ins.size();
    for (std::size_t i = 0; i < ins.size(); ++i) {
      if (ins[i]->name == name) index = i;
    }
    for (std::size_t i = 0; index == ins.size() && i < ins.size(); ++i) {
      if (EqualsIgnoreCase(ins[i]->name, name)) index = i;
    }
    if (index == ins.size()) {
      std::string names;
      for (const Arg* in : ins) names += " " + in->name;
      return Usage(
          "call: " + m->name + " has no parameter \"" + name + "\"" +
          (ins.empty() ? std::string("; it takes none") : "; its parameters are:" + names));
    }
    if (values[index]) return Usage("call: " + ins[index]->name + " is given twice");
    BasicValue v;
    std::string error;
    if (!ParseBasicValue(std::string_view(a).substr(eq + 1), ins[index]->type, &v, &error)) {
      return Usage("call: " + ins[index]->name + " (" + AutomationType(*ins[index]) +
                   "): " + error);
    }
    values[index] = std::move(v);
  }
  for (std::size_t i = 0; i < ins.size(); ++i) {
    if (!values[i])
      return Usage("call: " + m->name + " needs " + ins[i]->name + "=" + AutomationType(*ins[i]));
  }

  BusClient* bus = Bus(ctx, &status);
  if (bus == nullptr) return status;
  // Late binding: the DISPID comes from the server, not from the annotations.
  const Reply ids = bus->Call(
      kIDispatch, "GetIDsOfNames",
      [&](sd_bus_message* msg) { return sd_bus_message_append(msg, "as", 1, m->name.c_str()); },
      Options(ctx, false));
  if (!ids.reached) return Unreachable(ids.error);
  if (ids.hr.Failed() || ids.outs.size() != 1 || !ids.outs[0].is_array() || ids.outs[0].empty()) {
    std::fprintf(stderr, "tarvelsms: GetIDsOfNames(%s) failed: %s\n", m->name.c_str(),
                 Describe(ids.hr).c_str());
    return kExitFailed;
  }
  const std::int32_t dispid = static_cast<std::int32_t>(Int(ids.outs[0][0]));

  const bool sending = m->name.rfind("Send", 0) == 0;
  const Reply r = bus->Call(
      kIDispatch, "Invoke",
      [&](sd_bus_message* msg) {
        int rc = sd_bus_message_append(msg, "i", dispid);
        if (rc >= 0) rc = sd_bus_message_open_container(msg, SD_BUS_TYPE_ARRAY, "v");
        for (std::size_t i = 0; rc >= 0 && i < values.size(); ++i)
          rc = AppendBasicValue(msg, *values[i], true);
        if (rc >= 0) rc = sd_bus_message_close_container(msg);
        return rc;
      },
      Options(ctx, sending));
  if (!r.reached) return Unreachable(r.error);

  const std::vector<const Arg*> names = m->OutValues();
  Json outs = Json::object();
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
  if (r.hr.Failed()) {
    std::fprintf(stderr, "tarvelsms: %s failed: %s (%s)\n", m->name.c_str(), Describe(r.hr).c_str(),
                 kLogHint);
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
        if (a.out && a.name == "hr") continue;  // the method's own result
        if (!signature.empty()) signature += ", ";
        signature += std::string(a.out ? "[out" : "[in") + (retval ? ", retval] " : "] ") +
                     AutomationType(a) + " " + a.name;
      }
      jm["args"] = args;
      methods.push_back(jm);
      if (!ctx.json) {
        std::string id;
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
  if (ctx.json) Emit(Json{{"interfaces", interfaces}});
  return kExitOk;
}

int RunHResult(Context& ctx, const std::string& code) {
  const std::optional<HRESULT> hr = ParseHResult(code);
  if (!hr)
    return Usage("hresult: \"" + code +
                 "\" is not a result code (0x80070002, 80070002 or -2147024894)");
  if (ctx.json) {
    Emit(ResultJson(*hr));
  } else {
    Print(Describe(*hr) + "\n");
  }
  return kExitOk;
}

}  // namespace tarvel::cli
