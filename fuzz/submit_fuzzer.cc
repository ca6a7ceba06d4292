// Messages1.Submit's arguments as the bus object reads them: a "ssa{sv}" call
// built from the fuzzer's choices (any number and text, options with known and
// unknown names, each holding a value of the right type or of any other,
// nested variants included), read back by ReadSubmitArgs, the function Submit
// runs before anything is stored.
//
// Properties beyond "no crash, no undefined behaviour":
//   - a well-formed call always reads (never a negative errno);
//   - the refusal is one of InvalidArgs, InvalidNumber, InvalidText, TooLong,
//     and the class matches the fault: an unknown option, a known one of the
//     wrong type or out of range is InvalidArgs, whatever the number and
//     text; a number of 1..20 digits is never InvalidNumber;
//   - an accepted call holds the number normalised ("+"? and 1..20 digits),
//     the text as sent, the last key given, an encoding chosen (the one asked
//     for, unless "auto") and 1..max_parts parts, as many as the encoder then
//     makes from it.
#include <fuzzer/FuzzedDataProvider.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "message_bus.h"
#include "messages/encoder.h"
#include "server/submit_args.h"
#include "support/contract.h"

namespace {

using namespace tarvel;
using fuzz::MessageBus;
using fuzz::Printable;

bool Utf8Valid(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) return n == 0;
    char32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
    i += n + 1;
  }
  return true;
}

// A string sd-bus takes: valid UTF-8 without NUL or noncharacters (what it
// refuses never reaches the object). Otherwise a fixed stand-in.
std::string BusString(FuzzedDataProvider& in, std::size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  std::erase(s, '\0');
  return Utf8Valid(s) ? s : std::string("x\xC3\xA9");
}

int AppendArray(sd_bus_message* m, FuzzedDataProvider& in, bool dict, int depth);

// A variant holding a value of any type the fuzzer picks.
int AppendAnyVariant(sd_bus_message* m, FuzzedDataProvider& in, int depth) {
  static constexpr const char* kSigs[] = {"y", "n", "q", "i", "u", "x",  "t",     "s",
                                          "b", "d", "o", "g", "v", "as", "a{sv}", "(us)"};
  const char* sig = kSigs[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSigs) - 1)];
  if (depth > 3 && (sig[0] == 'v' || sig[0] == 'a' || sig[0] == '(')) sig = "s";
  int r = sd_bus_message_open_container(m, 'v', sig);
  if (r < 0) return r;
  switch (sig[0]) {
    case 'y':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'b': {
      std::uint64_t v = in.ConsumeIntegral<std::uint64_t>();
      if (sig[0] == 'b') v &= 1;
      r = sd_bus_message_append_basic(m, sig[0], &v);  // little-endian: the low bytes
      break;
    }
    case 'd': {
      const double v = in.ConsumeFloatingPoint<double>();
      r = sd_bus_message_append_basic(m, 'd', &v);
      break;
    }
    case 's':
      r = sd_bus_message_append_basic(m, 's', BusString(in, 40).c_str());
      break;
    case 'o':
      r = sd_bus_message_append_basic(m, 'o',
                                      in.ConsumeBool() ? "/" : tarvel::testing::kMessagesPath);
      break;
    case 'g':
      r = sd_bus_message_append_basic(m, 'g', in.ConsumeBool() ? "" : "ssa{sv}");
      break;
    case 'v':
      r = AppendAnyVariant(m, in, depth + 1);
      break;
    case '(':
      r = sd_bus_message_append(m, "(us)", in.ConsumeIntegral<std::uint32_t>(),
                                BusString(in, 10).c_str());
      break;
    default:
      r = AppendArray(m, in, sig[1] == '{', depth + 1);
      break;
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// "as" or "a{sv}" inside a variant.
int AppendArray(sd_bus_message* m, FuzzedDataProvider& in, bool dict, int depth) {
  int r = sd_bus_message_open_container(m, 'a', dict ? "{sv}" : "s");
  const int n = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n && r >= 0; ++i) {
    if (!dict) {
      r = sd_bus_message_append_basic(m, 's', BusString(in, 10).c_str());
      continue;
    }
    if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
    if ((r = sd_bus_message_append_basic(m, 's', BusString(in, 10).c_str())) < 0) return r;
    if ((r = AppendAnyVariant(m, in, depth)) < 0) return r;
    r = sd_bus_message_close_container(m);
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// What the options say once read, as far as the fuzzer knows it.
struct Expected {
  bool invalid_args = false;
  std::string key;
  std::uint32_t max_parts = 10;
  std::string encoding = "auto";
};

// One option entry. `uncertain`: a known name got a value of a type the
// fuzzer did not pick (it may still be the right one), so what it says is not
// known here.
int AppendOption(sd_bus_message* m, FuzzedDataProvider& in, Expected* want, bool* uncertain) {
  static constexpr const char* kNames[] = {"encoding", "delivery_report", "key", "max_parts",
                                           "validity_minutes"};
  static constexpr char kTypes[] = {'s', 'b', 's', 'u', 'u'};
  const bool known = in.ConsumeIntegralInRange(0, 7) != 0;
  const std::size_t which = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1);
  const std::string name = known ? kNames[which] : BusString(in, 20);
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', name.c_str());
  if (r < 0) return r;
  const bool is_known = std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
  if (!is_known || in.ConsumeIntegralInRange(0, 5) == 0) {
    if (is_known) {
      *uncertain = true;
    } else {
      want->invalid_args = true;
    }
    if ((r = AppendAnyVariant(m, in, 0)) < 0) return r;
    return sd_bus_message_close_container(m);
  }
  const std::size_t index =
      std::find(std::begin(kNames), std::end(kNames), name) - std::begin(kNames);
  (void)which;
  switch (kTypes[index]) {
    case 's': {
      std::string v;
      if (name == "encoding") {
        static constexpr const char* kEnc[] = {"auto", "gsm7", "ucs2", "GSM7", ""};
        v = in.ConsumeBool() ? kEnc[in.ConsumeIntegralInRange<std::size_t>(0, 4)]
                             : BusString(in, 8);
        want->encoding = v;
        if (v != "auto" && v != "gsm7" && v != "ucs2") want->invalid_args = true;
      } else {
        v = BusString(in, 30);
        want->key = v;
      }
      r = sd_bus_message_append(m, "v", "s", v.c_str());
      break;
    }
    case 'b':
      r = sd_bus_message_append(m, "v", "b", static_cast<int>(in.ConsumeBool()));
      break;
    case 'u': {
      std::uint32_t v = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 300)
                                         : in.ConsumeIntegral<std::uint32_t>();
      if (name == "max_parts") {
        want->max_parts = v;
        if (v < 1 || v > 255) want->invalid_args = true;
      } else if (v < 1 || v > server::kMaxValidityMinutes) {
        want->invalid_args = true;
      }
      r = sd_bus_message_append(m, "v", "u", v);
      break;
    }
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

bool PlainNumber(const std::string& s) {
  const std::size_t start = !s.empty() && s[0] == '+' ? 1 : 0;
  const std::size_t digits = s.size() - start;
  if (digits < 1 || digits > 20) return false;
  for (std::size_t i = start; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  sd_bus_message* m = nullptr;
  FUZZ_CHECK(sd_bus_message_new_method_call(MessageBus(), &m, tarvel::testing::kBusName,
                                            tarvel::testing::kMessagesPath,
                                            tarvel::testing::kMessages1, "Submit") >= 0,
             "cannot make a call");
  const std::string number = BusString(in, 30);
  const std::string text =
      in.ConsumeBool() ? BusString(in, 2000) : std::string(in.ConsumeIntegralInRange(0, 2000), 'a');
  Expected want;
  bool uncertain = false;
  int r = sd_bus_message_append(m, "ss", number.c_str(), text.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  const int options = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < options && r >= 0; ++i) r = AppendOption(m, in, &want, &uncertain);
  if (r >= 0) r = sd_bus_message_close_container(m);
  FUZZ_CHECK(r >= 0, "cannot build the call", std::to_string(r) + " " + Printable(number));
  FUZZ_CHECK(sd_bus_message_seal(m, 1, 0) >= 0, "cannot seal the call");
  FUZZ_CHECK(sd_bus_message_rewind(m, 1) >= 0, "cannot rewind the call");

  server::SubmitArgs args;
  server::SubmitRefusal refusal;
  r = server::ReadSubmitArgs(m, &args, &refusal);
  sd_bus_message_unref(m);
  FUZZ_CHECK(r >= 0, "a well-formed Submit did not read", Printable(number));

  const std::string& name = refusal.name;
  FUZZ_CHECK(name.empty() || name == "org.freedesktop.DBus.Error.InvalidArgs" ||
                 name == "InvalidNumber" || name == "InvalidText" || name == "TooLong",
             "an undocumented refusal", name);
  FUZZ_CHECK(name.empty() || !refusal.text.empty(), "a refusal without a reason", name);
  if (want.invalid_args) {
    FUZZ_CHECK(name == "org.freedesktop.DBus.Error.InvalidArgs",
               "bad options not refused as InvalidArgs", name + ": " + refusal.text);
  }
  if (name == "InvalidNumber") {
    FUZZ_CHECK(!PlainNumber(number), "a number of plain digits refused", Printable(number));
  }
  if (!name.empty()) return 0;

  FUZZ_CHECK(!want.invalid_args, "bad options accepted");
  FUZZ_CHECK(PlainNumber(args.number), "the stored number is not normalised",
             Printable(args.number));
  FUZZ_CHECK(args.text == text, "the text changed on the way in");
  if (!uncertain) FUZZ_CHECK(args.key == want.key, "not the last key given", Printable(args.key));
  FUZZ_CHECK(args.chosen != messages::Encoding::kAuto, "no encoding chosen");
  if (!uncertain && want.encoding == "gsm7")
    FUZZ_CHECK(args.chosen == messages::Encoding::kGsm7, "gsm7 asked, another chosen");
  if (!uncertain && want.encoding == "ucs2")
    FUZZ_CHECK(args.chosen == messages::Encoding::kUcs2, "ucs2 asked, another chosen");
  FUZZ_CHECK(args.parts >= 1 && args.parts <= args.codec.max_parts && args.parts <= 255,
             "part count out of bounds", std::to_string(args.parts));
  messages::EncodedMessage encoded;
  FUZZ_CHECK(messages::EncodeSubmit(args.number, args.text, args.codec, 1, &encoded) ==
                     messages::EncodeStatus::kOk &&
                 encoded.pdus.size() == args.parts,
             "the accepted call does not encode into the parts it was planned in",
             std::to_string(args.parts) + " planned, " + std::to_string(encoded.pdus.size()) +
                 " made: " + encoded.error);
  return 0;
}
