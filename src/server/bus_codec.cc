/*
 * Converts method arguments between sd-bus messages and type library Values, driven by each
 * method's parameter table. ReadInArguments and AppendOutArguments walk the parameters in table
 * order and hand each one, by its AutomationType, to WithTypeMap, which reads or appends one basic
 * value. AppendOutVariants wraps each out-value in a variant inside one `av`. ReadBusArguments
 * unpacks an Invoke `av` into BusArguments that keep only scalars and strings. Every function
 * stops at the first negative sd-bus result and returns it unchanged.
 */
#include "server/bus_codec.h"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "common/text.h"

namespace tarvel::bus {
namespace {

using typelib::AutomationType;
using typelib::Direction;

// WithTypeMap hands the lambda a map type for `type`: WireType is what sd-bus reads, kBus is its
// type character, and ValueType is what the Value holds.
int ReadValue(sd_bus_message* m, AutomationType type, typelib::Value* out) {
  return typelib::WithTypeMap(type, [&](auto map) -> int {
    using Map = decltype(map);
    using V = typename Map::ValueType;
    if constexpr (std::is_same_v<V, Variant>) {
      return -EINVAL;  // no method takes a VARIANT in
    } else {
      typename Map::WireType v{};
      const int r = sd_bus_message_read_basic(m, Map::kBus, &v);
      if (r == 0) return -ENXIO;  // fewer arguments than the signature promised
      if (r < 0) return r;
      // For a string the wire value is a C string that sd-bus points at, and it is copied into a
      // UTF-16 string here.
      if constexpr (std::is_same_v<V, std::u16string>) {
        *out = ToUtf16(v);
      } else {
        *out = static_cast<V>(v);
      }
      return 0;
    }
  });
}

// A VARIANT as the bus carries it: VT_ARRAY|VT_BSTR as `as`, VT_EMPTY as an
// empty `av`. Call with the variant container to be opened here.
int AppendVariant(sd_bus_message* m, const Variant& v) {
  // The containers are closed in reverse order of opening. The VT_EMPTY case still opens and
  // closes the inner array, so the variant holds a valid `av` with no elements.
  int r;
  if (v.type == Variant::Type::StringArray) {
    if ((r = sd_bus_message_open_container(m, 'v', "as")) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "s")) < 0) return r;
    for (const std::u16string& s : v.strings) {
      const std::string utf8 = ToBusString(s);
      if ((r = sd_bus_message_append_basic(m, 's', utf8.c_str())) < 0) return r;
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
  }
  if ((r = sd_bus_message_open_container(m, 'v', "av")) < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0) return r;
  if ((r = sd_bus_message_close_container(m)) < 0) return r;
  return sd_bus_message_close_container(m);
}

int AppendValue(sd_bus_message* m, AutomationType type, const typelib::Value& value) {
  return typelib::WithTypeMap(type, [&](auto map) -> int {
    using Map = decltype(map);
    using V = typename Map::ValueType;
    // This requires args[i] to hold the alternative that matches the parameter's type. Otherwise
    // std::get throws std::bad_variant_access.
    const V& v = std::get<V>(value);
    if constexpr (std::is_same_v<V, Variant>) {
      return AppendVariant(m, v);
    } else if constexpr (std::is_same_v<V, std::u16string>) {
      const std::string utf8 = ToBusString(v);
      return sd_bus_message_append_basic(m, Map::kBus, utf8.c_str());
    } else {
      const typename Map::WireType wire = static_cast<typename Map::WireType>(v);
      return sd_bus_message_append_basic(m, Map::kBus, &wire);
    }
  });
}

// The value is stored even when the read fails (then it is the zero from `v{}`), and the sd-bus
// result goes back to the caller.
template <class T>
int ReadInteger(sd_bus_message* m, char type, typelib::BusArgument* out) {
  T v{};
  const int r = sd_bus_message_read_basic(m, type, &v);
  out->integer = v;
  return r;
}

// The bus type character is recorded before reading, so the caller always learns what the variant
// held.
int ReadScalar(sd_bus_message* m, char type, typelib::BusArgument* out) {
  out->type = type;
  int r;
  switch (type) {
    case 's': {
      const char* s = nullptr;
      r = sd_bus_message_read_basic(m, 's', &s);
      if (r > 0) out->text = s;
      return r;
    }
    case 'y':
      return ReadInteger<std::uint8_t>(m, type, out);
    case 'n':
      return ReadInteger<std::int16_t>(m, type, out);
    case 'q':
      return ReadInteger<std::uint16_t>(m, type, out);
    case 'i':
      return ReadInteger<std::int32_t>(m, type, out);
    case 'u':
      return ReadInteger<std::uint32_t>(m, type, out);
    case 'x':
      return ReadInteger<std::int64_t>(m, type, out);
    case 't': {
      std::uint64_t v;
      r = sd_bus_message_read_basic(m, type, &v);
      // Values above INT64_MAX cannot be held in the signed integer field. For example, 2^63 is
      // marked '?' and its value is dropped.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out->type = '?';  // fits no parameter
      } else {
        out->integer = static_cast<std::int64_t>(v);
      }
      return r;
    }
    default:
      return -EINVAL;
  }
}

}  // namespace

std::string ToBusString(std::u16string_view text) {
  // sd-bus refuses a string holding a Unicode noncharacter (U+FDD0..U+FDEF,
  // U+xxFFFE, U+xxFFFF), and the whole reply with it: the client would get a
  // D-Bus error instead of the method's result. Such characters can come from
  // the settings file; they travel as U+FFFD instead.
  std::u16string safe(text);
  // Walks the UTF-16 text and joins a valid surrogate pair into one code point. A lone surrogate
  // is checked as a single unit and kept. Example: the pair D83F DFFE gives c = 0x10000 + (0x3F <<
  // 10) + 0x3FE = 0x1FFFE. Its low bits match 0xFFFE, so both units become one U+FFFD, and the
  // loop's ++i steps past it.
  for (std::size_t i = 0; i < safe.size(); ++i) {
    char32_t c = safe[i];
    std::size_t width = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < safe.size() && safe[i + 1] >= 0xDC00 &&
        safe[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (safe[i + 1] - 0xDC00);
      width = 2;
    }
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) {
      safe.replace(i, width, u"\uFFFD");
    } else {
      // Steps over the low surrogate of a pair that was kept.
      i += width - 1;
    }
  }
  return ToUtf8(safe);
}

// `args` must already hold one slot per parameter. Slot i belongs to parameter i, so out slots
// keep their defaults. On failure, the in-arguments read before it stay filled.
int ReadInArguments(sd_bus_message* m, const typelib::MethodInfo& method,
                    typelib::Arguments* args) {
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    if (method.params[i].direction != Direction::In) continue;
    const int r = ReadValue(m, method.params[i].type, &(*args)[i]);
    if (r < 0) return r;
  }
  return 0;
}

int AppendOutArguments(sd_bus_message* m, const typelib::MethodInfo& method,
                       const typelib::Arguments& args) {
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    if (method.params[i].direction != Direction::Out) continue;
    const int r = AppendValue(m, method.params[i].type, args[i]);
    if (r < 0) return r;
  }
  return 0;
}

// When `with_values` is false the loop condition fails at once, so the reply still carries a
// valid, empty `av`. A VARIANT opens its own `v` inside AppendVariant; every other type is wrapped
// in a `v` with its one-character signature.
int AppendOutVariants(sd_bus_message* m, const typelib::MethodInfo& method,
                      const typelib::Arguments& args, bool with_values) {
  int r = sd_bus_message_open_container(m, 'a', "v");
  if (r < 0) return r;
  for (std::size_t i = 0; with_values && i < method.params.size(); ++i) {
    const typelib::ParamInfo& p = method.params[i];
    if (p.direction != Direction::Out) continue;
    if (p.type == AutomationType::VARIANT) {
      r = AppendVariant(m, std::get<Variant>(args[i]));
    } else {
      const char sig[2] = {typelib::BusType(p.type), '\0'};
      if ((r = sd_bus_message_open_container(m, 'v', sig)) < 0) return r;
      if ((r = AppendValue(m, p.type, args[i])) < 0) return r;
      r = sd_bus_message_close_container(m);
    }
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

// peek_type returns 0 at the end of the array, and `contents` is the signature inside the variant.
int ReadBusArguments(sd_bus_message* m, std::vector<typelib::BusArgument>* out) {
  int r = sd_bus_message_enter_container(m, 'a', "v");
  if (r < 0) return r;
  for (;;) {
    const char* contents = nullptr;
    r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r < 0) return r;
    if (r == 0) break;  // end of the array
    r = sd_bus_message_enter_container(m, 'v', contents);
    if (r < 0) return r;
    typelib::BusArgument arg;
    // Only a one-character signature from this set is read. Booleans, doubles, arrays and
    // structures are skipped and marked '?', so the positions still line up with the caller's
    // argument order.
    static constexpr std::string_view kScalars = "synqiuxt";
    if (contents != nullptr && contents[0] != '\0' && contents[1] == '\0' &&
        kScalars.find(contents[0]) != std::string_view::npos) {
      r = ReadScalar(m, contents[0], &arg);
    } else {
      r = sd_bus_message_skip(m, contents);
      arg.type = '?';
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    out->push_back(std::move(arg));
  }
  return sd_bus_message_exit_container(m);
}

}  // namespace tarvel::bus
