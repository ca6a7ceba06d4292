// The VARIANTs the interface hands out: an array of strings (VT_ARRAY|VT_BSTR,
// possibly of zero elements) or nothing at all (VT_EMPTY).
#pragma once

#include <string>
#include <vector>

namespace tarvel {

struct Variant {
  enum class Type { Empty, StringArray };
  Type type = Type::Empty;
  std::vector<std::u16string> strings;

  static Variant Strings(std::vector<std::u16string> items) {
    return Variant{Type::StringArray, std::move(items)};
  }
};

}  // namespace tarvel
