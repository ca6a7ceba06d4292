// Invoke's argument handling, as the server runs it for IDispatch.Invoke:
// a message "iav" built from the fuzzer's choices (DISPIDs valid and not,
// argument counts, variants of every D-Bus type, nested and empty), read
// back with ReadBusArguments, checked and converted by PrepareInvoke, the
// method called on a manager (test seams for clock and devices, nothing
// opened), and the out-values packed into a reply. Up to four calls share one
// manager, so that a set method's values reach the get methods.
//
// Properties beyond "no crash, no undefined behaviour":
//   - every well-formed message reads back, each argument with its type, or
//     '?' for what cannot hold a scalar;
//   - Invoke answers with S_OK or one of its documented failures, and a
//     method called never ends in its catch-all (0x8000FFFF);
//   - every reply can be sent: its out-values encode as D-Bus values, one
//     variant per out-parameter.
// Init and TestPort are checked but not called: they would open whatever
// device the fuzzer wrote into Port.
#include <fuzzer/FuzzedDataProvider.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz_support.h"
#include "manager/rozazo.h"
#include "message_bus.h"
#include "serial/fixed_device_source.h"
#include "server/bus_codec.h"
#include "server/type_library.h"
#include "support/contract.h"

namespace {

using namespace tarvel;
using fuzz::MessageBus;
using fuzz::Printable;
using testing::kBusName;
using testing::kIDispatch;
using testing::kObject;

// Code points sd-bus refuses in a string, though UTF-8 can carry them.
bool IsNoncharacter(char32_t c) {
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

std::u16string WithoutNoncharacters(std::u16string s) {
  // Lone surrogates first become '?' (as they would on the way out), so that
  // taking a noncharacter out cannot join two halves into a new one.
  s = ToUtf16(ToUtf8(s));
  std::u16string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    const bool pair =
        c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
    if (pair) c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
    if (!IsNoncharacter(c)) {
      out += s[i];
      if (pair) out += s[i + 1];
    }
    if (pair) ++i;
  }
  return out;
}

// A string as a client can send it: valid UTF-8, no NUL, no noncharacter.
std::string BusString(FuzzedDataProvider& in) {
  std::string s = ToUtf8(WithoutNoncharacters(ToUtf16(in.ConsumeRandomLengthString(40))));
  std::erase(s, '\0');
  return s;
}

// A string as the manager may hold it after reading a settings file or the
// device lists: any UTF-16 units, lone surrogates and NUL included.
//
// Noncharacters are kept: sd-bus refuses them in a message, so the bus codec
// must hand them out as U+FFFD for every reply to encode.
constexpr bool kStateMayHoldNoncharacters = true;

std::u16string StateString(FuzzedDataProvider& in) {
  const std::string raw = in.ConsumeRandomLengthString(24);
  std::u16string s;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    s += static_cast<char16_t>((static_cast<unsigned char>(raw[i]) << 8) |
                               static_cast<unsigned char>(raw[i + 1]));
  }
  return kStateMayHoldNoncharacters ? s : WithoutNoncharacters(s);
}

// What Init and the device detection could have left in the manager.
void FillState(FuzzedDataProvider& in, CROZAzo& m, FixedDeviceSource& devices) {
  m.Port = StateString(in);
  m.CurrentModem = StateString(in);
  m.DevicePath = StateString(in);
  m.Baudrate = in.ConsumeIntegral<std::int32_t>();
  m.DataBits = in.ConsumeIntegral<std::int32_t>();
  m.Parity = in.ConsumeIntegral<std::int32_t>();
  m.StopBits = in.ConsumeIntegral<std::int32_t>();
  m.Handshaking = in.ConsumeIntegral<std::int32_t>();
  m.ReadTimeout = in.ConsumeIntegral<std::int32_t>();
  m.SMSCharacterSet = in.ConsumeIntegral<std::int32_t>();
  m.IsINIFileLoad = in.ConsumeBool();
  const int profiles = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < profiles; ++i) {
    ModemProfile p;
    p.Name = in.ConsumeBool() ? m.CurrentModem : StateString(in);
    p.Init = StateString(in);
    p.CR = in.ConsumeIntegral<std::int32_t>();
    m.ModemProfiles.push_back(std::move(p));
  }
  const int modems = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < modems; ++i) {
    ModemDevice d;
    d.FriendlyName = in.ConsumeBool() ? m.Port : StateString(in);
    d.DevicePath = StateString(in);
    devices.modems.Modems.push_back(std::move(d));
  }
  const int ports = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < ports; ++i)
    devices.ports.Ports.push_back(PortEntry{in.ConsumeBool(), StateString(in)});
}

struct Appended {
  char type = '?';  // what ReadBusArguments should report
  std::int64_t integer = 0;
  std::string text;
};

int AppendValue(sd_bus_message* m, FuzzedDataProvider& in, const char* sig, int depth,
                Appended* top);

// One variant with a value of a type the fuzzer picks.
int AppendVariant(sd_bus_message* m, FuzzedDataProvider& in, int depth, Appended* top) {
  static constexpr char kTypes[] = "ynqiuxtsbdogvaer";
  const char type = kTypes[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kTypes - 2)];
  const char one[2] = {type, '\0'};
  const char* sig = one;
  switch (type) {
    case 'a':
      sig = in.ConsumeBool() ? "as" : "ai";
      break;
    case 'e':
      sig = "a{sv}";
      break;
    case 'r':
      sig = "(is)";
      break;
    default:
      break;
  }
  if (depth > 3 && (type == 'v' || sig[0] == 'a' || sig[0] == '(')) sig = "s";
  int r = sd_bus_message_open_container(m, 'v', sig);
  if (r < 0) return r;
  Appended unused;
  r = AppendValue(m, in, sig, depth, top != nullptr ? top : &unused);
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// A value of the complete type `sig` (one of those AppendVariant picks).
int AppendValue(sd_bus_message* m, FuzzedDataProvider& in, const char* sig, int depth,
                Appended* top) {
  int r = 0;
  switch (sig[0]) {
    case 'y': {
      const auto v = in.ConsumeIntegral<std::uint8_t>();
      *top = {'y', v, {}};
      return sd_bus_message_append_basic(m, 'y', &v);
    }
    case 'n': {
      const auto v = in.ConsumeIntegral<std::int16_t>();
      *top = {'n', v, {}};
      return sd_bus_message_append_basic(m, 'n', &v);
    }
    case 'q': {
      const auto v = in.ConsumeIntegral<std::uint16_t>();
      *top = {'q', v, {}};
      return sd_bus_message_append_basic(m, 'q', &v);
    }
    case 'i': {
      const auto v = in.ConsumeIntegral<std::int32_t>();
      *top = {'i', v, {}};
      return sd_bus_message_append_basic(m, 'i', &v);
    }
    case 'u': {
      const auto v = in.ConsumeIntegral<std::uint32_t>();
      *top = {'u', v, {}};
      return sd_bus_message_append_basic(m, 'u', &v);
    }
    case 'x': {
      const auto v = in.ConsumeIntegral<std::int64_t>();
      *top = {'x', v, {}};
      return sd_bus_message_append_basic(m, 'x', &v);
    }
    case 't': {
      const auto v = in.ConsumeIntegral<std::uint64_t>();
      // Beyond the signed range a 't' holds no integer the methods could take.
      *top = v > static_cast<std::uint64_t>(INT64_MAX)
                 ? Appended{'?', 0, {}}
                 : Appended{'t', static_cast<std::int64_t>(v), {}};
      return sd_bus_message_append_basic(m, 't', &v);
    }
    case 's': {
      const std::string s = BusString(in);
      *top = {'s', 0, s};
      return sd_bus_message_append_basic(m, 's', s.c_str());
    }
    case 'b': {
      const int v = in.ConsumeBool();
      return sd_bus_message_append_basic(m, 'b', &v);
    }
    case 'd': {
      const double v = in.ConsumeFloatingPoint<double>();
      return sd_bus_message_append_basic(m, 'd', &v);
    }
    case 'o':
      return sd_bus_message_append_basic(m, 'o', in.ConsumeBool() ? "/" : kObject);
    case 'g':
      return sd_bus_message_append_basic(m, 'g', in.ConsumeBool() ? "" : "iav");
    case 'v':
      return AppendVariant(m, in, depth + 1, nullptr);
    case '(': {
      if ((r = sd_bus_message_open_container(m, 'r', "is")) < 0) return r;
      const auto v = in.ConsumeIntegral<std::int32_t>();
      const std::string s = BusString(in);
      if ((r = sd_bus_message_append(m, "is", v, s.c_str())) < 0) return r;
      return sd_bus_message_close_container(m);
    }
    case 'a': {
      const int n = in.ConsumeIntegralInRange(0, 3);
      if (std::strcmp(sig, "as") == 0) {
        if ((r = sd_bus_message_open_container(m, 'a', "s")) < 0) return r;
        for (int i = 0; i < n && r >= 0; ++i)
          r = sd_bus_message_append_basic(m, 's', BusString(in).c_str());
      } else if (std::strcmp(sig, "ai") == 0) {
        if ((r = sd_bus_message_open_container(m, 'a', "i")) < 0) return r;
        for (int i = 0; i < n && r >= 0; ++i) {
          const auto v = in.ConsumeIntegral<std::int32_t>();
          r = sd_bus_message_append_basic(m, 'i', &v);
        }
      } else {
        if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return r;
        for (int i = 0; i < n && r >= 0; ++i) {
          if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
          if ((r = sd_bus_message_append_basic(m, 's', BusString(in).c_str())) < 0) return r;
          if ((r = AppendVariant(m, in, depth + 1, nullptr)) < 0) return r;
          r = sd_bus_message_close_container(m);
        }
      }
      if (r < 0) return r;
      return sd_bus_message_close_container(m);
    }
  }
  return -EINVAL;
}

std::size_t OutCount(const typelib::MethodInfo& method) {
  std::size_t n = 0;
  for (const typelib::ParamInfo& p : method.params)
    n += p.direction == typelib::Direction::Out ? 1 : 0;
  return n;
}

const std::int32_t kDispIds[] = {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 7, 0, -1, 15};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  sd_bus* bus = MessageBus();
  FixedDeviceSource devices;
  fuzz::CountingClock clock;
  ManagerEnvironment env;
  env.clock = &clock;
  env.devices = &devices;
  env.executable_dir = "/nonexistent-fuzz-dir/";  // never written: Init is not called
  CROZAzo manager(env);
  if (in.ConsumeBool()) FillState(in, manager, devices);

  const int calls = in.ConsumeIntegralInRange(1, 4);
  for (int call = 0; call < calls && in.remaining_bytes() > 0; ++call) {
    const std::int32_t dispid = in.ConsumeBool()
                                    ? kDispIds[in.ConsumeIntegralInRange<std::size_t>(0, 16)]
                                    : in.ConsumeIntegral<std::int32_t>();
    const int count = in.ConsumeIntegralInRange(0, 14);

    sd_bus_message* m = nullptr;
    FUZZ_CHECK(
        sd_bus_message_new_method_call(bus, &m, kBusName, kObject, kIDispatch, "Invoke") >= 0,
        "cannot make a message");
    std::vector<Appended> appended;
    int r = sd_bus_message_append_basic(m, 'i', &dispid);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    for (int k = 0; k < count && r >= 0; ++k) {
      appended.emplace_back();
      r = AppendVariant(m, in, 0, &appended.back());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    FUZZ_CHECK(r >= 0, "cannot build the call", std::to_string(r));
    FUZZ_CHECK(sd_bus_message_seal(m, 1 + call, 0) >= 0, "cannot seal the call");
    FUZZ_CHECK(sd_bus_message_rewind(m, 1) >= 0, "cannot rewind the call");

    // As CallInvoke reads it.
    std::int32_t read_dispid = 0;
    FUZZ_CHECK(sd_bus_message_read_basic(m, 'i', &read_dispid) > 0 && read_dispid == dispid,
               "DISPID lost");
    std::vector<typelib::BusArgument> args_in;
    r = bus::ReadBusArguments(m, &args_in);
    FUZZ_CHECK(r >= 0, "a well-formed call did not read back", std::to_string(r));
    FUZZ_CHECK(args_in.size() == appended.size(), "arguments lost or added");
    for (std::size_t k = 0; k < args_in.size(); ++k) {
      const Appended& want = appended[k];
      const typelib::BusArgument& got = args_in[k];
      FUZZ_CHECK(got.type == want.type, "argument read with another type",
                 std::string(1, got.type) + " for " + std::string(1, want.type));
      if (want.type == 's')
        FUZZ_CHECK(got.text == want.text, "string argument changed", Printable(got.text));
      if (want.type != 's' && want.type != '?') {
        FUZZ_CHECK(got.integer == want.integer, "integer argument changed",
                   std::to_string(got.integer));
      }
    }

    const typelib::MethodInfo* method = typelib::FindByDispId(dispid);
    HRESULT hr = DISP_E_MEMBERNOTFOUND;
    typelib::Arguments args;
    bool called = false;
    if (method != nullptr) {
      hr = typelib::PrepareInvoke(*method, args_in, &args);
      FUZZ_CHECK(hr == S_OK || hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_TYPEMISMATCH,
                 "PrepareInvoke result not documented", ToHex(hr));
      if (hr == S_OK) {
        FUZZ_CHECK(args.size() == method->params.size(), "arguments not one per parameter");
        if (method->name != "Init" && method->name != "TestPort") {
          hr = method->invoke(manager, args);
          called = true;
          FUZZ_CHECK(hr != E_UNEXPECTED, "a method ended in its catch-all",
                     std::string(method->name));
        }
      }
    }

    // For looking at what an input does: INVOKE_FUZZER_VERBOSE=1.
    if (std::getenv("INVOKE_FUZZER_VERBOSE") != nullptr) {
      std::fprintf(stderr, "Invoke %d (%s) with %zu arguments: %s\n", dispid,
                   method != nullptr ? std::string(method->name).c_str() : "no method",
                   args_in.size(), ToHex(hr).c_str());
    }

    // The reply, as the server sends it.
    sd_bus_message* reply = nullptr;
    FUZZ_CHECK(sd_bus_message_new_method_return(m, &reply) >= 0, "cannot make a reply");
    r = sd_bus_message_append_basic(reply, 'i', &hr.value);
    if (r >= 0) {
      if (called) {
        r = bus::AppendOutVariants(reply, *method, args, true);
      } else {
        r = sd_bus_message_open_container(reply, 'a', "v");
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
    }
    FUZZ_CHECK(r >= 0, "out-values do not encode",
               method != nullptr ? std::string(method->name) : "");
    FUZZ_CHECK(
        sd_bus_message_seal(reply, 100 + call, 0) >= 0 && sd_bus_message_rewind(reply, 1) >= 0,
        "cannot seal the reply");
    std::int32_t reply_hr = 0;
    FUZZ_CHECK(sd_bus_message_read_basic(reply, 'i', &reply_hr) > 0 && reply_hr == hr.value,
               "HRESULT lost");
    FUZZ_CHECK(sd_bus_message_enter_container(reply, 'a', "v") > 0, "reply without its array");
    std::size_t outs = 0;
    while ((r = sd_bus_message_skip(reply, "v")) > 0) ++outs;
    FUZZ_CHECK(r >= 0, "reply does not read back");
    FUZZ_CHECK(outs == (called ? OutCount(*method) : 0), "not one variant per out-parameter",
               std::to_string(outs));
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
  }
  return 0;
}
