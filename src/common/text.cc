/*
 * Converts between UTF-16 and UTF-8, carries file paths through wide strings without loss, and
 * prepares text for log lines. DecodeUtf8 serves both ToUtf16 and PathToWide. PathToBytes pulls
 * out the escape units that DecodeUtf8 made and hands the runs between them to ToUtf8. QuoteForLog
 * trims a string, then passes it to ShowControls and Format.
 */
#include "common/text.h"

#include <cstdio>
#include <vector>

namespace tarvel {

// The length is chosen by range. U+00E9, for example, gives 0xC3 (0xC0 | 0xE9>>6) and then 0xA9
// (0x80 | 0x29). No surrogate or range check is made here.
void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, and the low unit is skipped.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back('?');
      continue;
    }
    AppendUtf8(c, &out);
  }
  return out;
}

namespace {

// `escape`: a byte that starts no valid sequence becomes U+DC00 + byte (a lone
// low surrogate, which valid UTF-8 never yields) instead of U+FFFD.
std::u16string DecodeUtf8(std::string_view text, bool escape) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t c = 0xFFFD;
    std::size_t len = 1;
    auto cont = [&](std::size_t k) {
      return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    };
    auto at = [&](std::size_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F);
    };
    // Only 0xC2 and above can start a two-byte sequence, which rules out overlong forms. Three-
    // and four-byte values are checked for overlong, surrogate and out-of-range results.
    if (b0 < 0x80) {
      c = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
      c = ((b0 & 0x1F) << 6) | at(1);
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
      char32_t v = ((b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        c = v;
        len = 3;
      }
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      char32_t v = ((b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        c = v;
        len = 4;
      }
    }
    // On any failure, len stays 1, so only the lead byte is consumed. In "\xE9A", the 0xE9 becomes
    // U+FFFD (or U+DCE9 when escaping), and 'A' is decoded next.
    if (escape && len == 1 && b0 >= 0x80) c = 0xDC00 + b0;
    // Code points above the BMP are split back into a surrogate pair.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::u16string ToUtf16(std::string_view text) {
  return DecodeUtf8(text, false);
}

std::u16string PathToWide(std::string_view bytes) {
  return DecodeUtf8(bytes, true);
}

std::string PathToBytes(std::u16string_view wide) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t c = wide[i];
    // A unit in U+DC80..U+DCFF right after a high surrogate is the second half of a real pair, so
    // it is left to ToUtf8.
    const bool paired_low = i > 0 && wide[i - 1] >= 0xD800 && wide[i - 1] <= 0xDBFF;
    if (c >= 0xDC80 && c <= 0xDCFF && !paired_low) {
      out += ToUtf8(wide.substr(start, i - start));
      // U+DCE9 returns the raw byte 0xE9.
      out.push_back(static_cast<char>(c - 0xDC00));
      start = i + 1;
    }
  }
  out += ToUtf8(wide.substr(start));
  return out;
}

// Counts characters as the bytes that are not 10xxxxxx continuations. The cut falls on the lead
// byte of character 1001, so no character is split. With 1003 ASCII bytes, the cut is at 1000 and
// the suffix reads "... (3 more)". At exactly 1000 there is no suffix.
std::string QuoteForLog(std::string_view text, Shown shown) {
  std::size_t chars = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars == kLogQuoteChars) cut = i;
    ++chars;
  }
  std::string out = ShowControls(text.substr(0, cut), shown);
  if (cut < text.size()) out += Format("... (%zu more)", chars - kLogQuoteChars);
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = UpperAscii(ch);
  return out;
}

// CR and LF are always shown. Ctrl-Z is shown unless only line ends are asked for. ESC, other
// bytes below 0x20 and DEL are shown only under kEveryControl, so kLineEndsAndCtrlZ keeps ESC raw.
// Bytes from 0x80 up pass unchanged, so UTF-8 stays valid. Under kEveryControl, 0x07 becomes
// "<0x07>".
std::string ShowControls(std::string_view text, Shown shown) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\r') {
      out += "<CR>";
    } else if (ch == '\n') {
      out += "<LF>";
    } else if (ch == '\x1A' && shown != Shown::kLineEnds) {
      out += "<CTRL-Z>";
    } else if (shown != Shown::kEveryControl || (byte >= 0x20 && byte != 0x7F)) {
      out += ch;
    } else if (ch == '\x1B') {
      out += "<ESC>";
    } else {
      out += Format("<0x%02X>", byte);
    }
  }
  return out;
}

// Sizes are compared first, so a shorter prefix never counts as equal.
bool EqualAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// vsnprintf consumes the va_list, so the first try uses a copy and the second uses the original.
// Its result is the length needed without the terminator: a 300-char result gives n=300, a
// 301-byte string, then a resize to 300. A negative n, meaning an encoding failure, yields an
// empty string.
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small)
    return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Only the va_start/va_end bracket around FormatV, which does the sizing and formatting.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace tarvel
