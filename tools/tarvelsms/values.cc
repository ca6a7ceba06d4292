/*
 * Turns command-line text into D-Bus basic values and writes them into sd-bus messages, and also
 * parses HRESULT codes and modem entries. ParseBasicValue checks the range for each type letter
 * and stores the value as a wide int64, uint64, double or string. AppendBasicValue then narrows it
 * to the width on the wire, so it depends on that range check having been done. The signed and
 * unsigned parsers share one rule: an optional sign, an optional 0x prefix, and no trailing text.
 */
#include "values.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace tarvel::cli {
namespace {

// The magnitude is parsed unsigned and the sign is applied afterwards, so INT64_MIN fits: a
// magnitude of 2^63 is allowed only with a minus sign.
bool ParseSigned(std::string_view text, std::int64_t* out) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The size > 2 test leaves a bare "0x" whole; from_chars then stops at 'x' and the end check
  // rejects it.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return false;
    *out = static_cast<std::int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
    *out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

bool ParseUnsigned(std::string_view text, std::uint64_t* out) {
  // Only '+' is stripped, so "-1" reaches from_chars, which rejects a minus sign for an unsigned
  // type.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  // The end check rejects trailing text: "12abc" stops at 'a' and fails.
  return ec == std::errc() && end == text.data() + text.size();
}

bool InRange(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v >= lo && v <= hi;
}

}  // namespace

bool ParseBasicValue(std::string_view text, std::string_view type, BasicValue* out,
                     std::string* error) {
  // Only single-letter basic types are accepted; containers such as "as" are refused here.
  if (type.size() != 1) {
    *error = "type \"" + std::string(type) + "\" cannot be given on the command line";
    return false;
  }
  const char t = type[0];
  out->type = t;
  const std::string quoted = "\"" + std::string(text) + "\"";
  switch (t) {
    case 's':
    case 'o':
    case 'g':
      out->value = std::string(text);
      return true;
    case 'b': {
      if (text == "true" || text == "1") {
        // Booleans are kept as int64 0 or 1 and become an int only when appended.
        out->value = std::int64_t{1};
      } else if (text == "false" || text == "0") {
        out->value = std::int64_t{0};
      } else {
        *error = quoted + " is not true or false";
        return false;
      }
      return true;
    }
    case 'd': {
      std::string s(text);
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      // strtod sets end to the start of an empty string, which is also its end, so empty input is
      // tested separately; the end check rejects "1.5x".
      if (s.empty() || end != s.c_str() + s.size()) {
        *error = quoted + " is not a number";
        return false;
      }
      out->value = d;
      return true;
    }
    case 'q':
    case 'u':
    case 't': {
      std::uint64_t v = 0;
      // The upper bound by letter: q 65535, u 4294967295, t every bit set.
      const std::uint64_t hi = t == 'q' ? 0xFFFF : t == 'u' ? 0xFFFFFFFF : ~std::uint64_t{0};
      if (!ParseUnsigned(text, &v) || v > hi) {
        *error = quoted + " is not an unsigned number in 0.." + std::to_string(hi);
        return false;
      }
      out->value = v;
      return true;
    }
    case 'y':
    case 'n':
    case 'i':
    case 'x': {
      std::int64_t v = 0;
      std::int64_t lo = 0, hi = 0;
      switch (t) {
        case 'y':  // CHAR is signed on the automation side, a byte on the bus
          lo = -128, hi = 255;
          break;
        case 'n':
          lo = -32768, hi = 32767;
          break;
        case 'i':
          lo = std::numeric_limits<std::int32_t>::min(),
          hi = std::numeric_limits<std::int32_t>::max();
          break;
        default:
          lo = std::numeric_limits<std::int64_t>::min(),
          hi = std::numeric_limits<std::int64_t>::max();
      }
      // A parse failure and a value outside the range give the same message, naming the range,
      // e.g. "300" as 'n' reads "is not a number in -32768..32767".
      if (!ParseSigned(text, &v) || !InRange(v, lo, hi)) {
        *error = quoted + " is not a number in " + std::to_string(lo) + ".." + std::to_string(hi);
        return false;
      }
      out->value = v;
      return true;
    }
    default:
      *error = "type \"" + std::string(type) + "\" cannot be given on the command line";
      return false;
  }
}

int AppendBasicValue(sd_bus_message* m, const BasicValue& v, bool in_variant) {
  const char signature[2] = {v.type, '\0'};
  int r = 0;
  // With in_variant the value is wrapped in a variant of its own one-letter type; the container is
  // closed at the end.
  if (in_variant && (r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, signature)) < 0) {
    return r;
  }
  switch (v.type) {
    case 's':
    case 'o':
    case 'g':
      r = sd_bus_message_append_basic(m, v.type, std::get<std::string>(v.value).c_str());
      break;
    case 'b': {
      // sd-bus takes a 'b' value as an int, so any nonzero stored value is sent as 1.
      const int b = std::get<std::int64_t>(v.value) != 0;
      r = sd_bus_message_append_basic(m, v.type, &b);
      break;
    }
    case 'd': {
      const double d = std::get<double>(v.value);
      r = sd_bus_message_append_basic(m, v.type, &d);
      break;
    }
    case 'y': {
      // Because 'y' accepts -128..255, a negative byte goes out as its bit pattern: -1 becomes
      // 255.
      const auto b = static_cast<std::uint8_t>(std::get<std::int64_t>(v.value));
      r = sd_bus_message_append_basic(m, v.type, &b);
      break;
    }
    case 'n': {
      const auto n = static_cast<std::int16_t>(std::get<std::int64_t>(v.value));
      r = sd_bus_message_append_basic(m, v.type, &n);
      break;
    }
    case 'i': {
      const auto i = static_cast<std::int32_t>(std::get<std::int64_t>(v.value));
      r = sd_bus_message_append_basic(m, v.type, &i);
      break;
    }
    case 'x': {
      const std::int64_t x = std::get<std::int64_t>(v.value);
      r = sd_bus_message_append_basic(m, v.type, &x);
      break;
    }
    case 'q': {
      const auto q = static_cast<std::uint16_t>(std::get<std::uint64_t>(v.value));
      r = sd_bus_message_append_basic(m, v.type, &q);
      break;
    }
    case 'u': {
      const auto u = static_cast<std::uint32_t>(std::get<std::uint64_t>(v.value));
      r = sd_bus_message_append_basic(m, v.type, &u);
      break;
    }
    case 't': {
      const std::uint64_t t = std::get<std::uint64_t>(v.value);
      r = sd_bus_message_append_basic(m, v.type, &t);
      break;
    }
    default:
      return -EINVAL;
  }
  if (r < 0) return r;
  return in_variant ? sd_bus_message_close_container(m) : r;
}

std::optional<HRESULT> ParseHResult(std::string_view text) {
  std::int64_t v = 0;
  // Exactly eight hex digits are read as hex by adding "0x"; anything else goes through
  // ParseSigned as decimal or as 0x-prefixed hex.
  const bool bare_hex = text.size() == 8 &&
                        text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (bare_hex) {
    // Codes are written as eight hex digits; a decimal code of a failure has
    // ten digits or a sign, so "80070002" is never meant as decimal.
    return ParseHResult("0x" + std::string(text));
  }
  // Both signed and unsigned 32-bit forms are accepted, so "-2147024894" and "0x80070002" give the
  // same bits.
  if (!ParseSigned(text, &v) || v < std::numeric_limits<std::int32_t>::min() || v > 0xFFFFFFFFll) {
    return std::nullopt;
  }
  return HRESULT::FromBits(static_cast<std::uint32_t>(v));
}

// Splits at the first and last '#': "a#b#c#d" gives name a, init "b#c", cr d; "a#b" gives init b
// and an empty cr; no '#' leaves the whole text as the name.
ModemEntry SplitModemEntry(std::string_view element) {
  ModemEntry e;
  const std::size_t first = element.find('#');
  const std::size_t last = element.rfind('#');
  if (first == std::string_view::npos) {
    e.name = std::string(element);
    return e;
  }
  e.name = std::string(element.substr(0, first));
  if (last == first) {
    e.init = std::string(element.substr(first + 1));
    return e;
  }
  e.init = std::string(element.substr(first + 1, last - first - 1));
  e.cr = std::string(element.substr(last + 1));
  return e;
}

// Returns the first element that starts with "name#" and has one more '#' after that prefix; the
// cr is the text after the last '#'. Unlike SplitModemEntry, an entry with only one '#' is
// skipped.
std::optional<ModemEntry> FindModem(const std::vector<std::string>& elements,
                                    std::string_view name) {
  const std::string prefix = std::string(name) + "#";
  for (const std::string& element : elements) {
    // For an element shorter than the prefix, compare checks only the characters present and does
    // not return 0, so that element is skipped.
    if (element.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = std::string_view(element).substr(prefix.size());
    const std::size_t last = rest.rfind('#');
    if (last == std::string_view::npos) continue;
    return ModemEntry{std::string(name), std::string(rest.substr(0, last)),
                      std::string(rest.substr(last + 1))};
  }
  return std::nullopt;
}

}  // namespace tarvel::cli
