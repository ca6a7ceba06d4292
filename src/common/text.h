// Text helpers. Wide strings (settings, paths, interface strings) are UTF-16;
// log lines and everything sent to the modem are UTF-8 bytes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel {

// Appends the UTF-8 form of one code point (a scalar value: no surrogate).
void AppendUtf8(char32_t cp, std::string* out);

// UTF-16 to UTF-8. A lone surrogate has no UTF-8 form and becomes '?', the
// default character, as a code page conversion would do.
std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. Bytes that are not valid UTF-8 become U+FFFD.
std::u16string ToUtf16(std::string_view text);

// ASCII letters upper-cased; every byte >= 0x80 is kept, so UTF-8 stays valid.
std::string UpperAscii(std::string_view text);
constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal but for the case of ASCII letters: names in the settings file, the
// registry store, the type library, and modem commands.
bool EqualAsciiNoCase(std::string_view a, std::string_view b);

// Which control bytes ShowControls makes visible.
enum class Shown {
  kLineEnds,          // CR as "<CR>", LF as "<LF>": modem replies in the log
  kLineEndsAndCtrlZ,  // and Ctrl-Z as "<CTRL-Z>": lines written to the modem
  kEveryControl,      // and ESC as "<ESC>", any other byte below 0x20 and DEL
                      // as "<0xNN>": a refused value quoted in an "Error: " line
};

// `text` with the control bytes `shown` names made visible, so that it stays
// one log line and shows what it held. Every other byte is kept.
std::string ShowControls(std::string_view text, Shown shown);

// How many characters of a client's string a log line quotes.
inline constexpr std::size_t kLogQuoteChars = 1000;

// A client's string (a number, a text, an init string, a port) as a log line
// quotes it: its first kLogQuoteChars characters with the control bytes
// `shown` names made visible, then "... (N more)" for the N characters left
// out. One client can neither forge a line nor, with one huge string, push
// the whole history out of the trimmed log.
std::string QuoteForLog(std::string_view text, Shown shown = Shown::kEveryControl);

// A file path through a wide string and back without loss: bytes that are not
// UTF-8 (an install directory named in another encoding) become U+DC80..U+DCFF
// and return as the same bytes. Valid UTF-8 converts as ToUtf16/ToUtf8 do.
std::u16string PathToWide(std::string_view bytes);
std::string PathToBytes(std::u16string_view wide);

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

}  // namespace tarvel
