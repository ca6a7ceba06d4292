#include "modem/sms_send.h"

#include "common/gsm_alphabet.h"
#include "common/text.h"

namespace tarvel {
namespace {

constexpr std::int32_t kCommandWaitMs = 500;
constexpr std::int32_t kMessageWaitMs = 10000;
constexpr char kCtrlZ = '\x1A';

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

// A character as a refusal names it: itself where it prints, and its code point.
std::string NameCharacter(char32_t cp) {
  const std::string code = Format("U+%04X", static_cast<unsigned>(cp));
  const bool prints = cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F) && !(cp >= 0xD800 && cp <= 0xDFFF);
  if (!prints) return code;
  std::u16string unit;
  if (cp > 0xFFFF) {
    unit += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    unit += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    unit += static_cast<char16_t>(cp);
  }
  return "'" + ToUtf8(unit) + "' (" + code + ")";
}

// Why text mode cannot carry `cp`, or empty; sets *code when it can.
std::string TextModeFault(char32_t cp, bool xon_xoff, int* code) {
  *code = GsmDefaultCode(cp);
  const std::string name = NameCharacter(cp);
  if (*code < 0) {
    if (GsmExtensionCode(cp) >= 0) {
      return name +
             " needs the escape (0x1B) of the GSM extension table, and ESC cancels a text-mode "
             "message";
    }
    return name + " is not in the GSM default alphabet that text mode sends";
  }
  if (*code == 0x1A) return name + " is GSM code 0x1A, Ctrl-Z on the wire, which ends the message";
  if (*code == 0x08) return name + " is GSM code 0x08, which the modem takes for a backspace";
  if (xon_xoff && (*code == 0x11 || *code == 0x13)) {
    return name + Format(" is GSM code 0x%02X, %s of the XON/XOFF handshake this port uses", *code,
                         *code == 0x11 ? "XON" : "XOFF");
  }
  return {};
}

}  // namespace

TextModeCoding CodeForTextMode(std::u16string_view text, bool xon_xoff) {
  TextModeCoding out;
  out.codes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    int code = -1;
    if (std::string fault = TextModeFault(cp, xon_xoff, &code); !fault.empty()) {
      out.fault = std::move(fault) + "; PDU mode carries any text";
      return out;
    }
    out.codes += static_cast<char>(code);
  }
  if (out.codes.size() > kMaxTextModeCodes) {
    out.fault = Format(
        "it has %zu characters and a text-mode message holds %zu (long messages come with the "
        "messages API)",
        out.codes.size(), kMaxTextModeCodes);
  }
  return out;
}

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
  pdu.units = text.size();
  hex += Format("%02X", static_cast<unsigned>(2 * text.size()));
  for (char16_t unit : text) hex += Format("%04hX", static_cast<unsigned short>(unit));
  pdu.length = static_cast<int>(hex.size() / 2) - 1;
  return pdu;
}

HRESULT SendTextMessage(ModemLink& link, const ManagerFlags& flags,
                        std::u16string_view u_bstrPhoneNr, std::u16string_view u_bstrMessage,
                        std::int32_t /*u_inFlags*/) {
  // The number and the log line are UTF-8; the text goes out as GSM codes.
  const std::string given_number = ToUtf8(UpToNul(u_bstrPhoneNr));
  const std::u16string_view text16 = UpToNul(u_bstrMessage);
  const std::string text = ToUtf8(text16);
  link.log.WriteLog("Info: SendTextMessage to Number:" + QuoteForLog(given_number) +
                    " Msg:" + QuoteForLog(text));
  if (!CheckInitialized(link.log, flags)) return E_SMS_NOT_INITIALIZED;

  std::string number;
  if (!CleanTextModeNumber(given_number, &number)) {
    link.log.WriteLog(
        "Error: Refused phone number '" + QuoteForLog(given_number) +
        "': a number is an optional leading '+' and digits, '*' or '#', with blanks, '-', '(', "
        "')', '.' or '/' between them if you like; nothing sent");
    return E_INVALIDARG;
  }
  // The address field holds 20 digits in text mode as in PDU mode; a longer
  // number could never be delivered, and a huge one would hold the line (and
  // every client) for as long as its command takes to write.
  if (number.size() - (number.front() == '+' ? 1 : 0) > kMaxPduAddressDigits) {
    link.log.WriteLog("Error: Refused phone number '" + QuoteForLog(given_number) +
                      "': an address holds at most 20 digits; nothing sent");
    return E_INVALIDARG;
  }
  // Nothing the modem would read as another character, as a line end or as
  // the end of the message goes out: a text that cannot go whole goes not at all.
  const TextModeCoding coded =
      CodeForTextMode(text16, link.port.GetHandshake() == HandshakeXonXoff);
  if (!coded.fault.empty()) {
    link.log.WriteLog("Error: Refused message text: " + coded.fault + "; nothing sent");
    return E_INVALIDARG;
  }

  HRESULT hr = SendATCommand(link, "AT+CSCS=\"GSM\"", "OK", kCommandWaitMs);
  if (hr.Failed()) return hr;
  hr = SendATCommand(link, "AT+CMGF=1", "OK", kCommandWaitMs);
  if (hr.Failed()) return hr;
  hr = SendATCommand(link, "AT+CMGS=\"" + number + "\"", ">", kCommandWaitMs);
  if (hr.Failed()) return hr;
  hr = SendATData(link, coded.codes + kCtrlZ, "+CMGS:", kMessageWaitMs, text + kCtrlZ);
  if (hr.Failed()) return hr;
  return S_OK;
}

HRESULT SendPDUMessage(ModemLink& link, const ManagerFlags& flags,
                       std::u16string_view u_bstrPhoneNr, std::u16string_view u_bstrMessage) {
  // The PDU carries the text as UTF-16 units; the number and the log line are
  // UTF-8, converted here, once.
  const std::string given_number = ToUtf8(UpToNul(u_bstrPhoneNr));
  const std::u16string_view text16 = UpToNul(u_bstrMessage);
  link.log.WriteLog("Info: SendPDUMessage to Number:" + QuoteForLog(given_number) +
                    " Msg:" + QuoteForLog(ToUtf8(text16)));
  if (!CheckInitialized(link.log, flags)) return E_SMS_NOT_INITIALIZED;

  std::string digits;
  if (!CleanPduNumber(given_number, &digits)) {
    link.log.WriteLog("Error: Refused phone number '" + QuoteForLog(given_number) +
                      "': PDU mode takes an optional leading '+' and digits, with blanks, '-', "
                      "'(', ')', '.' or '/' between them if you like; nothing sent");
    return E_INVALIDARG;
  }
  if (digits.size() > kMaxPduAddressDigits) {
    link.log.WriteLog("Error: Refused phone number '" + QuoteForLog(given_number) +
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
  if (pdu.units < text16.size()) {
    link.log.WriteLog(Format(
        "Warning: The text has %zu UTF-16 units and one PDU-mode message carries 70: only the "
        "first %zu were sent (long messages come with the messages API)",
        text16.size(), pdu.units));
  }
  return S_OK;
}

}  // namespace tarvel
