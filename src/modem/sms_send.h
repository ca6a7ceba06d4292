// Sending one SMS: text mode with the GSM character set, or a hand-built
// SMS-SUBMIT PDU in UCS2. Each is four exchanges (character set, message
// format, AT+CMGS, the message closed by Ctrl-Z); the first that fails ends the
// send with its result, and the modem is left in whatever mode the completed
// steps set.
//
// The phone number ends up inside the AT+CMGS command and the text is typed
// after the modem's prompt, so both are checked before anything is sent: a
// number carrying a quote, a line end or a Ctrl-Z would make the modem read
// the rest as new commands. Under AT+CSCS="GSM" the modem reads every byte of
// the text as a GSM 7-bit code, so the text is sent as those codes, and a text
// they cannot carry is refused rather than sent garbled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/hresult.h"
#include "modem/at_exchange.h"

namespace tarvel {

// The manager's status flags that every send checks first.
struct ManagerFlags {
  std::int32_t IsINIFileLoad = 0;
  std::int32_t IsPortInit = 0;
};

// Logs "Error: RIZUruder not initialized (...)" and returns false unless both
// flags are set.
bool CheckInitialized(LogSink& log, const ManagerFlags& flags);

// The most UTF-16 code units of text one UCS2 message carries.
inline constexpr std::size_t kMaxPduTextUnits = 70;
// An address field holds at most 20 digits (10 octets); a longer number could
// never be delivered, and past 255 digits its length no longer fits one octet.
inline constexpr std::size_t kMaxPduAddressDigits = 20;

struct SubmitPdu {
  std::string hex;        // uppercase hex, SMSC octet first
  int length = 0;         // octets without the SMSC octet, as AT+CMGS announces them
  std::size_t units = 0;  // UTF-16 units of the text it carries
};

// Builds the SMS-SUBMIT PDU: no SMSC address, status report requested, type
// of address 91, UCS2. `digits` is packed as given (the caller has checked
// it). The text is cut to 70 code units, or 69 when unit 70 would be the first
// half of a surrogate pair.
SubmitPdu BuildSubmitPdu(std::string_view digits, std::u16string_view text);

// Both cleanings first remove what people write between the digits: blanks,
// tabs, "-", "(", ")", "." and "/".
// Cleans a number (UTF-8) for text mode: then an optional leading "+" and the
// characters 0-9, "*" and "#", at least one digit among them. False otherwise.
bool CleanTextModeNumber(std::string_view number, std::string* cleaned);
// Cleans a number (UTF-8) for PDU mode: then one leading "+" removed and at
// least one digit, digits only. False otherwise.
bool CleanPduNumber(std::string_view number, std::string* digits);

// The most characters one text-mode message carries.
inline constexpr std::size_t kMaxTextModeCodes = 160;

// A text as text mode types it under AT+CSCS="GSM": one GSM default-alphabet
// code (0x00..0x7F) per character. `fault` is empty when the text can go;
// otherwise it says why not, as the end of an "Error: " line, and `codes` is
// to be ignored. Refused: a character outside the default alphabet; one of the
// extension table (its escape, ESC, cancels the message); "Ξ" (0x1A, Ctrl-Z,
// ends it) and "ò" (0x08, which the modem takes for a backspace, 27.005
// 3.5.1); with `xon_xoff`, "_" (0x11, XON) and "Γ" (0x13, XOFF); more than 160
// characters.
struct TextModeCoding {
  std::string codes;
  std::string fault;
};
TextModeCoding CodeForTextMode(std::u16string_view text, bool xon_xoff);

// The text path: AT+CSCS="GSM", AT+CMGF=1, AT+CMGS="<number>", the text's GSM
// codes + Ctrl-Z, written with their length (0x00 is "@"). XON/XOFF is taken
// from the port's own handshake. u_inFlags is accepted and ignored. Number and
// text end at their first NUL.
HRESULT SendTextMessage(ModemLink& link, const ManagerFlags& flags,
                        std::u16string_view u_bstrPhoneNr, std::u16string_view u_bstrMessage,
                        std::int32_t u_inFlags);

// The PDU path: AT+CSCS="UCS2", AT+CMGF=0, AT+CMGS=<length>, PDU + Ctrl-Z. A
// text longer than one message is cut (BuildSubmitPdu) and the result kept; a
// "Warning: " line after the send says what was left out.
HRESULT SendPDUMessage(ModemLink& link, const ManagerFlags& flags,
                       std::u16string_view u_bstrPhoneNr, std::u16string_view u_bstrMessage);

}  // namespace tarvel
