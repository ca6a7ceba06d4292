// Sending one SMS: text mode with the GSM character set, or a hand-built
// SMS-SUBMIT PDU in UCS2. Each is four exchanges (character set, message
// format, AT+CMGS, the message closed by Ctrl-Z); the first that fails ends the
// send with its result, and the modem is left in whatever mode the completed
// steps set.
//
// The phone number ends up inside the AT+CMGS command and the text is typed
// after the modem's prompt, so both are checked before anything is sent: a
// number carrying a quote, a line end or a Ctrl-Z, or a text carrying Ctrl-Z
// or ESC, would make the modem read the rest as new commands.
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
  std::string hex;  // uppercase hex, SMSC octet first
  int length = 0;   // octets without the SMSC octet, as AT+CMGS announces them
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

// The text path: AT+CSCS="GSM", AT+CMGF=1, AT+CMGS="<number>", text + Ctrl-Z.
// u_inFlags is accepted and ignored. Number and text end at their first NUL.
HRESULT SendTextMessage(ModemLink& link, const ManagerFlags& flags,
                        std::u16string_view u_bstrPhoneNr, std::u16string_view u_bstrMessage,
                        std::int32_t u_inFlags);

// The PDU path: AT+CSCS="UCS2", AT+CMGF=0, AT+CMGS=<length>, PDU + Ctrl-Z.
HRESULT SendPDUMessage(ModemLink& link, const ManagerFlags& flags,
                       std::u16string_view u_bstrPhoneNr, std::u16string_view u_bstrMessage);

}  // namespace tarvel
