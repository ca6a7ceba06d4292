#include "modem/sms_send.h"

#include "common/text.h"

namespace tarvel {
namespace {

constexpr std::int32_t kCommandWaitMs = 500;
constexpr std::int32_t kMessageWaitMs = 10000;
constexpr char kCtrlZ = '\x1A';
constexpr char kEsc = '\x1B';

// Interface strings end at their first NUL, as the narrow strings built from
// them always did. Cutting here also keeps a NUL from stopping the write of the
// line before its Ctrl-Z, which would leave the modem waiting at its prompt.
std::u16string_view UpToNul(std::u16string_view s) {
  const auto nul = s.find(u'\0');
  return nul == std::u16string_view::npos ? s : s.substr(0, nul);
}

// People write numbers with blanks and separators ("0170-1234567",
// "+49 (170) 123 4567", "0170/123.4567"); the modem takes the bare number.
std::string WithoutSeparators(std::string_view number) {
  std::string out;
  for (char ch : number) {
    if (std::string_view(" \t-()./").find(ch) == std::string_view::npos) out += ch;
  }
  return out;
}

bool HasDigit(std::string_view s) {
  return s.find_first_of("0123456789") != std::string_view::npos;
}

// A refused value as an "Error: " line quotes it: every control character
// visible, so that the line stays one line and shows what was refused.
std::string ShowRefused(std::string_view value) {
  std::string out;
  for (char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\r') {
      out += "<CR>";
    } else if (ch == '\n') {
      out += "<LF>";
    } else if (ch == kCtrlZ) {
      out += "<CTRL-Z>";
    } else if (ch == kEsc) {
      out += "<ESC>";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += Format("<0x%02X>", byte);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

bool CheckInitialized(LogSink& log, const ManagerFlags& flags) {
  if (flags.IsINIFileLoad != 0 && flags.IsPortInit != 0) return true;
  log.WriteLog(Format("Error: RIZUruder not initialized (INI loaded:%d Interface opened:%d)",
                      flags.IsINIFileLoad, flags.IsPortInit));
  return false;
}

bool CleanTextModeNumber(std::string_view number, std::string* cleaned) {
  std::string n = WithoutSeparators(number);
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char ch = n[i];
    const bool ok = (ch >= '0' && ch <= '9') || ch == '*' || ch == '#' || (ch == '+' && i == 0);
    if (!ok) return false;
  }
  // "", "+" or "*#" alone would be sent to nobody.
  if (!HasDigit(n)) return false;
  *cleaned = std::move(n);
  return true;
}

bool CleanPduNumber(std::string_view number, std::string* digits) {
  std::string n = WithoutSeparators(number);
  // The type of address (91) already says "international": the "+" has no
  // place among the semi-octets.
  if (!n.empty() && n.front() == '+') n.erase(0, 1);
  for (char ch : n) {
    if (ch < '0' || ch > '9') return false;
  }
  if (n.empty()) return false;
  *digits = std::move(n);
  return true;
}

SubmitPdu BuildSubmitPdu(std::string_view digits, std::u16string_view text) {
  SubmitPdu pdu;
  std::string& hex = pdu.hex;
  hex = "002100";
  hex += Format("%02X", static_cast<unsigned>(digits.size()));
  hex += "91";
  std::string padded(digits);
  if (padded.size() % 2 != 0) padded += 'F';
  for (std::size_t i = 0; i + 1 < padded.size(); i += 2) {
    hex += padded[i + 1];
    hex += padded[i];
  }
  hex += "0008";
  if (text.size() > kMaxPduTextUnits) {
    text = text.substr(0, kMaxPduTextUnits);
    // Half a surrogate pair is no character: the modem would show garbage.
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.remove_suffix(1);
  }
  hex += Format("%02X", static_cast<unsigned>(2 * text.size()));
  for (char16_t unit : text) hex += Format("%04hX", static_cast<unsigned short>(unit));
  pdu.length = static_cast<int>(hex.size() / 2) - 1;
  return pdu;
}

HRESULT SendTextMessage(ModemLink& link, const ManagerFlags& flags,
                        std::u16string_view u_bstrPhoneNr, std::u16string_view u_bstrMessage,
                        std::int32_t /*u_inFlags*/) {
  // Text mode speaks UTF-8 only: both strings are converted here, once.
  const std::string given_number = ToUtf8(UpToNul(u_bstrPhoneNr));
  const std::string text = ToUtf8(UpToNul(u_bstrMessage));
  link.log.WriteLog("Info: SendTextMessage to Number:" + given_number + " Msg:" + text);
  if (!CheckInitialized(link.log, flags)) return E_SMS_NOT_INITIALIZED;

  std::string number;
  if (!CleanTextModeNumber(given_number, &number)) {
    link.log.WriteLog(
        "Error: Refused phone number '" + ShowRefused(given_number) +
        "': a number is an optional leading '+' and digits, '*' or '#', with blanks, '-', '(', "
        "')', '.' or '/' between them if you like; nothing sent");
    return E_INVALIDARG;
  }
  if (text.find_first_of("\x1A\x1B") != std::string::npos) {
    link.log.WriteLog(
        "Error: Refused message text: it contains Ctrl-Z or ESC, which end the message and make "
        "the "
        "modem read the rest as commands; nothing sent");
    return E_INVALIDARG;
  }

  HRESULT hr = SendATCommand(link, "AT+CSCS=\"GSM\"", "OK", kCommandWaitMs);
  if (hr.Failed()) return hr;
  hr = SendATCommand(link, "AT+CMGF=1", "OK", kCommandWaitMs);
  if (hr.Failed()) return hr;
  hr = SendATCommand(link, "AT+CMGS=\"" + number + "\"", ">", kCommandWaitMs);
  if (hr.Failed()) return hr;
  hr = SendATCommand(link, text + kCtrlZ, "+CMGS:", kMessageWaitMs);
  if (hr.Failed()) return hr;
  return S_OK;
}

HRESULT SendPDUMessage(ModemLink& link, const ManagerFlags& flags,
                       std::u16string_view u_bstrPhoneNr, std::u16string_view u_bstrMessage) {
  // The PDU carries the text as UTF-16 units; the number and the log line are
  // UTF-8, converted here, once.
  const std::string given_number = ToUtf8(UpToNul(u_bstrPhoneNr));
  const std::u16string_view text16 = UpToNul(u_bstrMessage);
  link.log.WriteLog("Info: SendPDUMessage to Number:" + given_number + " Msg:" + ToUtf8(text16));
  if (!CheckInitialized(link.log, flags)) return E_SMS_NOT_INITIALIZED;

  std::string digits;
  if (!CleanPduNumber(given_number, &digits)) {
    link.log.WriteLog("Error: Refused phone number '" + ShowRefused(given_number) +
                      "': PDU mode takes an optional leading '+' and digits, with blanks, '-', "
                      "'(', ')', '.' or '/' between them if you like; nothing sent");
    return E_INVALIDARG;
  }
  if (digits.size() > kMaxPduAddressDigits) {
    link.log.WriteLog("Error: Refused phone number '" + ShowRefused(given_number) +
                      "': a PDU address holds at most 20 digits; nothing sent");
    return E_INVALIDARG;
  }

  HRESULT hr = SendATCommand(link, "AT+CSCS=\"UCS2\"", "OK", kCommandWaitMs);
  if (hr.Failed()) return hr;
  hr = SendATCommand(link, "AT+CMGF=0", "OK", kCommandWaitMs);
  if (hr.Failed()) return hr;
  const SubmitPdu pdu = BuildSubmitPdu(digits, text16);
  hr = SendATCommand(link, Format("AT+CMGS=%d", pdu.length), ">", kCommandWaitMs);
  if (hr.Failed()) return hr;
  hr = SendATCommand(link, pdu.hex + kCtrlZ, "+CMGS:", kMessageWaitMs);
  if (hr.Failed()) return hr;
  return S_OK;
}

}  // namespace tarvel
