#include "modem/init_string.h"

#include "common/text.h"
#include "modem/startup_dialogue.h"

namespace tarvel {
namespace {

bool IsLetter(char ch) {
  return ch >= 'A' && ch <= 'Z';
}
bool IsDigit(char ch) {
  return ch >= '0' && ch <= '9';
}

// The command of `line` that would send a message or dial, or empty. `line` is
// one command line as the modem reads it: V.250 skips anything before the
// "AT" prefix and ignores blanks outside strings, so the check does too.
std::string SendingCommand(std::string_view line) {
  std::string u;
  bool quoted = false;
  for (char ch : UpperAscii(line)) {
    if (ch == '"') quoted = !quoted;
    if (ch != ' ' || quoted) u += ch;
  }
  // Wherever they stand, strings included: no PIN or setting holds these.
  for (const char* name : {"+CMGS", "+CMSS", "+CMGW", "+CMGC"}) {
    if (u.find(name) != std::string::npos) return name;
  }
  const std::size_t at = u.find("AT");
  if (at == std::string::npos) return {};
  // Basic commands are a letter (or "&", "\" or "%" and a letter) with a
  // number; they run until the first extended or vendor command ("+CREG",
  // "^SYSCFG"), which lasts to the end of the line.
  for (std::size_t i = at + 2; i < u.size(); ++i) {
    const char ch = u[i];
    if (ch == '&' || ch == '\\' || ch == '%') {
      ++i;  // the letter after the prefix names a setting, not a command of its own
    } else if (ch == 'D') {
      return "D";
    } else if (!IsLetter(ch) && !IsDigit(ch) && ch != '=' && ch != '?') {
      break;
    }
  }
  return {};
}

}  // namespace

std::string InitStringFault(std::u16string_view init) {
  for (char16_t unit : init) {
    if (unit < 0x20 || unit == 0x7F) {
      return "it holds " +
             ShowControls(std::string(1, static_cast<char>(unit)), Shown::kEveryControl) +
             ", which ends or cancels a command line: the modem would read the rest as something "
             "else";
    }
  }
  for (const std::string& command : SplitInitString(ToUtf8(init))) {
    const std::string sending = SendingCommand(command);
    if (!sending.empty()) {
      return "its command '" + QuoteForLog(MaskPinCommand(command)) + "' " +
             (sending == "D" ? "dials a number" : "sends a message (" + sending + ")") +
             ", which an init string must not do";
    }
  }
  return {};
}

}  // namespace tarvel
