// One modem section of the settings file. Shared by the manager, which loads and
// saves it, and the modem layer, which sends its init string.
#pragma once

#include <cstdint>
#include <string>

namespace tarvel {

struct ModemProfile {
  std::u16string Name;  // the section name
  std::u16string Init;  // commands separated by ";"
  std::int32_t CR = 0;  // terminator index: 0 "\n\r", 1 "\r", 2 "\r\n"
};

}  // namespace tarvel
