// The modem start-up dialogue.
//
// The dialogue switches the echo off, sends the current modem's init commands
// (unlocking the SIM when an init command carries the PIN and the SIM asks for
// it) and waits for a home or roaming registration. It keeps nothing between
// runs: every message sent through CROZAzo::SendMessage runs it from the start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/modem_profile.h"
#include "modem/at_exchange.h"

namespace tarvel {

// Registration attempts right after a PIN was entered, and at the end.
inline constexpr int kRegistrationAttemptsAfterPin = 10;
inline constexpr int kRegistrationAttemptsAtEnd = 11;

// The init string of the profile named `current_modem` (the last one when
// several match; empty when none does), as UTF-8.
std::string FindInitString(const std::vector<ModemProfile>& profiles,
                           const std::u16string& current_modem);

// Splits on ";" without trimming: "A;;B" gives A, "", B; "A;" gives A alone;
// ";A" gives "", A; "" gives nothing.
std::vector<std::string> SplitInitString(std::string_view init);

// True when the first nine characters, upper-cased, are AT+CPIN=" .
bool IsPinCommand(std::string_view command);

// An init command as the log shows it: every digit from "+CPIN", "+CLCK" or
// "+CPWD" on (any case, anywhere in the command) as "*", since these carry the
// PIN, the PUK and the SIM's passwords; other commands unchanged.
std::string MaskPinCommand(std::string_view command);

// Returns S_OK once the modem is registered, E_SMS_NOT_REGISTERED when the
// attempts ran out, otherwise the result of the exchange that failed. Does not
// catch exceptions (the caller's catch-all frame does).
//
// `rejected_pin` (null: nothing is remembered) keeps, between runs, the init
// command with "+CPIN=" that the modem answered with an error. Three wrong PINs
// lock the SIM, and the dialogue runs before every message: that command is
// not sent again while it stays the same, and the dialogue fails with
// E_MODEM_RESPONSE_ERROR where it would have been sent. The owner clears it
// when it reloads the settings.
HRESULT SendATCommandInitStrings(ModemLink& link, const std::vector<ModemProfile>& profiles,
                                 const std::u16string& current_modem,
                                 std::string* rejected_pin = nullptr);

}  // namespace tarvel
