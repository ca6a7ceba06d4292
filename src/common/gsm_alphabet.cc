#include "common/gsm_alphabet.h"

namespace tarvel {

int GsmDefaultCode(char32_t) {
  return -1;
}
int GsmExtensionCode(char32_t) {
  return -1;
}
char32_t GsmDefaultChar(std::uint8_t) {
  return 0;
}
char32_t GsmExtensionChar(std::uint8_t) {
  return 0;
}

}  // namespace tarvel
