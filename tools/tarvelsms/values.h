// Text to bus values and back: what the user types on the command line, and
// the few compound strings the server hands out.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/hresult.h"

namespace tarvel::cli {

// One value of a D-Bus basic type, checked against that type's range.
struct BasicValue {
  char type = 's';
  std::variant<std::int64_t, std::uint64_t, double, std::string> value;
};

// Parses `text` as a value of the basic type `type` ("y", "b", "n", "q", "i",
// "u", "x", "t", "d", "s", "o", "g"). Integers are decimal or 0x-hex; a "y"
// (CHAR) also takes a negative number down to -128, kept as its byte. False
// with a reason when the text does not fit.
bool ParseBasicValue(std::string_view text, std::string_view type, BasicValue* out,
                     std::string* error);

// Appends the value as it stands; with `in_variant` wrapped in a variant of
// its own type (the av of IDispatch.Invoke).
int AppendBasicValue(sd_bus_message* m, const BasicValue& v, bool in_variant);

// "0x80070002", "80070002" (exactly eight digits are always hex),
// "-2147024894" or "2147942402". Nothing else.
std::optional<HRESULT> ParseHResult(std::string_view text);

// One element of a modem list: "Name#Init#CR", not escaped.
struct ModemEntry {
  std::string name;
  std::string init;
  std::string cr;  // as the server wrote it (a signed decimal)
};

// Splits at the first and the last "#". A "#" inside a name or an init
// string makes the split ambiguous; FindModem avoids that for a known name.
ModemEntry SplitModemEntry(std::string_view element);

// The element whose name is exactly `name` (case included), if any.
std::optional<ModemEntry> FindModem(const std::vector<std::string>& elements,
                                    std::string_view name);

}  // namespace tarvel::cli
