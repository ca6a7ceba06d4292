// The GSM 7-bit default alphabet and its extension table (3GPP TS 23.038,
// 6.2.1 and 6.2.1.1), as code points. Shared by the text-mode send and the
// PDU encoder of the messages layer.
#pragma once

#include <cstdint>

namespace tarvel {

// The default-alphabet code (0x00..0x7F) of a character, or -1 when the
// default alphabet has none. Never 0x1B: that code is the escape to the
// extension table, not a character.
int GsmDefaultCode(char32_t cp);

// The extension-table code of a character (the septet that follows 0x1B:
// 0x0A, 0x14, 0x28, 0x29, 0x2F, 0x3C, 0x3D, 0x3E, 0x40 or 0x65), or -1.
int GsmExtensionCode(char32_t cp);

// The character a default-alphabet code stands for; 0x1B (the escape) gives 0.
// Only the low seven bits of the code count.
char32_t GsmDefaultChar(std::uint8_t code);

// The character an extension code stands for, or 0 when the code has none.
char32_t GsmExtensionChar(std::uint8_t code);

}  // namespace tarvel
