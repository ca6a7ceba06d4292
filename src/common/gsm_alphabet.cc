#include "common/gsm_alphabet.h"

#include <array>

namespace tarvel {
namespace {

// 3GPP TS 23.038, 6.2.1: the character of each default-alphabet code. 0x1B is
// the escape to the extension table and stands for no character.
constexpr std::array<char32_t, 128> kDefault = {
    U'@',      U'\u00A3', U'$',      U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC',
    U'\u00F2', U'\u00C7', U'\n',     U'\u00D8', U'\u00F8', U'\r',     U'\u00C5', U'\u00E5',
    U'\u0394', U'_',      U'\u03A6', U'\u0393', U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8',
    U'\u03A3', U'\u0398', U'\u039E', 0,         U'\u00C6', U'\u00E6', U'\u00DF', U'\u00C9',
    U' ',      U'!',      U'"',      U'#',      U'\u00A4', U'%',      U'&',      U'\'',
    U'(',      U')',      U'*',      U'+',      U',',      U'-',      U'.',      U'/',
    U'0',      U'1',      U'2',      U'3',      U'4',      U'5',      U'6',      U'7',
    U'8',      U'9',      U':',      U';',      U'<',      U'=',      U'>',      U'?',
    U'\u00A1', U'A',      U'B',      U'C',      U'D',      U'E',      U'F',      U'G',
    U'H',      U'I',      U'J',      U'K',      U'L',      U'M',      U'N',      U'O',
    U'P',      U'Q',      U'R',      U'S',      U'T',      U'U',      U'V',      U'W',
    U'X',      U'Y',      U'Z',      U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7',
    U'\u00BF', U'a',      U'b',      U'c',      U'd',      U'e',      U'f',      U'g',
    U'h',      U'i',      U'j',      U'k',      U'l',      U'm',      U'n',      U'o',
    U'p',      U'q',      U'r',      U's',      U't',      U'u',      U'v',      U'w',
    U'x',      U'y',      U'z',      U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',
};

// 6.2.1.1: the extension table's characters, each after an escape. The other
// codes of the table are reserved or national.
struct Extension {
  std::uint8_t code;
  char32_t cp;
};
constexpr std::array<Extension, 10> kExtension = {{
    {0x0A, U'\f'},
    {0x14, U'^'},
    {0x28, U'{'},
    {0x29, U'}'},
    {0x2F, U'\\'},
    {0x3C, U'['},
    {0x3D, U'~'},
    {0x3E, U']'},
    {0x40, U'|'},
    {0x65, U'\u20AC'},
}};

// Code point -> code for the first 256 code points, built once from kDefault,
// so the common case (ASCII and Latin-1 text) is one lookup.
struct LowTable {
  std::array<signed char, 256> code{};
  constexpr LowTable() {
    for (auto& c : code) c = -1;
    for (int i = 0; i < 128; ++i) {
      if (i != 0x1B && kDefault[i] < 256) code[kDefault[i]] = static_cast<signed char>(i);
    }
  }
};
constexpr LowTable kLow;

}  // namespace

int GsmDefaultCode(char32_t cp) {
  if (cp < 256) return kLow.code[cp];
  // Above Latin-1 only the Greek capitals 0x10..0x1A are in the table.
  for (int i = 0x10; i <= 0x1A; ++i) {
    if (kDefault[i] == cp) return i;
  }
  return -1;
}

int GsmExtensionCode(char32_t cp) {
  for (const Extension& e : kExtension) {
    if (e.cp == cp) return e.code;
  }
  return -1;
}

char32_t GsmDefaultChar(std::uint8_t code) {
  return kDefault[code & 0x7F];
}

char32_t GsmExtensionChar(std::uint8_t code) {
  for (const Extension& e : kExtension) {
    if (e.code == code) return e.cp;
  }
  return 0;
}

}  // namespace tarvel
