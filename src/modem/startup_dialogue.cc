#include "modem/startup_dialogue.h"

#include <algorithm>

#include "common/text.h"

namespace tarvel {
namespace {

constexpr std::int32_t kCommandWaitMs = 500;
constexpr std::int32_t kCtrlZWaitMs = 10000;
constexpr std::int32_t kPinWaitMs = 5000;
constexpr std::int32_t kRegistrationWaitMs = 1000;
constexpr std::string_view kPinPrefix = "AT+CPIN=\"";

// Attempts alternate between the home state (even) and the roaming state
// (odd), so a roaming modem is recognised at attempt 1 at the earliest.
HRESULT WaitForRegistration(ModemLink& link, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const bool home = attempt % 2 == 0;
    bool reply_seen = false;
    const HRESULT hr = SendATCommand(link, "AT+CREG?", home ? "+CREG: 1,1" : "+CREG: 1,5",
                                     kRegistrationWaitMs, &reply_seen);
    if (hr == S_OK) {
      link.log.WriteLog(home ? "Info: GSM modem registered to home network."
                             : "Info: GSM modem registered to roaming network.");
      return S_OK;
    }
    // Another registration state: ask again. Silence or an error ends it.
    if (hr != E_MODEM_RESPONSE_TIMEOUT || !reply_seen) return hr;
  }
  link.log.WriteLog("Error: GSM modem failed to register to a network.");
  return E_SMS_NOT_REGISTERED;
}

}  // namespace

std::string FindInitString(const std::vector<ModemProfile>& profiles,
                           const std::u16string& current_modem) {
  const ModemProfile* found = nullptr;
  for (const ModemProfile& p : profiles) {
    if (p.Name == current_modem) found = &p;
  }
  return found != nullptr ? ToUtf8(found->Init) : std::string();
}

std::vector<std::string> SplitInitString(std::string_view init) {
  std::vector<std::string> commands;
  std::size_t start = 0;
  while (start < init.size()) {
    const std::size_t sep = init.find(';', start);
    if (sep == std::string_view::npos) {
      commands.emplace_back(init.substr(start));
      break;
    }
    commands.emplace_back(init.substr(start, sep - start));
    start = sep + 1;
  }
  return commands;
}

bool IsPinCommand(std::string_view command) {
  return command.size() >= kPinPrefix.size() &&
         UpperAscii(command.substr(0, kPinPrefix.size())) == kPinPrefix;
}

std::string MaskPinCommand(std::string_view command) {
  std::string out(command);
  const std::string upper = UpperAscii(command);
  // The commands that carry the SIM's PIN, PUK or a facility password.
  std::size_t at = std::string::npos;
  for (const char* name : {"+CPIN", "+CLCK", "+CPWD"}) at = std::min(at, upper.find(name));
  if (at == std::string::npos) return out;
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] >= '0' && out[i] <= '9') out[i] = '*';
  }
  return out;
}

namespace {

bool CarriesPin(std::string_view command) {
  return UpperAscii(command).find("+CPIN=") != std::string::npos;
}

// Sends an init command that may carry the PIN, unless the SIM rejected that
// very command before; remembers it when the SIM rejects it now.
HRESULT SendPinCarrier(ModemLink& link, const std::string& command, std::int32_t wait_ms,
                       std::string* rejected_pin) {
  const std::string shown = MaskPinCommand(command);
  if (rejected_pin != nullptr && !rejected_pin->empty() && *rejected_pin == command) {
    link.log.WriteLog("Error: Not sending '" + QuoteForLog(shown) +
                      "': the modem rejected this PIN before, and three wrong PINs lock the SIM. "
                      "Correct the init string or the SIM, then call Init.");
    return E_MODEM_RESPONSE_ERROR;
  }
  const HRESULT hr = SendATCommand(link, command, "OK", wait_ms, nullptr, shown);
  if (hr == E_MODEM_RESPONSE_ERROR && rejected_pin != nullptr && CarriesPin(command)) {
    *rejected_pin = command;
    link.log.WriteLog("Error: The modem rejected '" + QuoteForLog(shown) +
                      "': it is not sent again until the init string changes or Init reloads the "
                      "settings.");
  }
  return hr;
}

}  // namespace

HRESULT SendATCommandInitStrings(ModemLink& link, const std::vector<ModemProfile>& profiles,
                                 const std::u16string& current_modem, std::string* rejected_pin) {
  link.log.WriteLog("Info: SendATCommandInitStrings.");
  const std::vector<std::string> commands =
      SplitInitString(FindInitString(profiles, current_modem));

  // Echo off. A modem silent to ATE0 may still sit at the prompt of a send that
  // failed earlier: Ctrl-Z ends that message (its answer is not judged).
  HRESULT hr = SendATCommand(link, "ATE0", "OK", kCommandWaitMs);
  if (hr == E_MODEM_RESPONSE_TIMEOUT) {
    SendATCommand(link, "\x1A", "OK", kCtrlZWaitMs);
    hr = SendATCommand(link, "ATE0", "OK", kCommandWaitMs);
  }
  if (hr.Failed()) return hr;

  bool registered = false;
  for (const std::string& command : commands) {
    if (!IsPinCommand(command)) {
      // Not recognised as the PIN command (a blank before it, say), yet it may
      // carry the PIN all the same.
      hr = SendPinCarrier(link, command, kCommandWaitMs, rejected_pin);
      if (hr.Failed()) return hr;
      continue;
    }
    link.log.WriteLog(
        "Info: Identified AT+PIN command in init string -> inserting AT+PIN? request command.");
    bool reply_seen = false;
    hr = SendATCommand(link, "AT+CPIN?", "+CPIN: READY", kCommandWaitMs, &reply_seen);
    if (hr == S_OK) continue;  // unlocked already: the PIN is never entered twice
    if (hr != E_MODEM_RESPONSE_TIMEOUT || !reply_seen) return hr;
    hr = SendPinCarrier(link, command, kPinWaitMs, rejected_pin);
    if (hr.Failed()) return hr;
    hr = SendATCommand(link, "AT+CREG=1", "OK", kCommandWaitMs);
    if (hr.Failed()) return hr;
    link.log.WriteLog("Info: Waiting for network registration after SIM-PIN activation.");
    hr = WaitForRegistration(link, kRegistrationAttemptsAfterPin);
    if (hr.Failed()) return hr;
    registered = true;
  }
  if (registered) return S_OK;

  hr = SendATCommand(link, "AT+CREG=1", "OK", kCommandWaitMs);
  if (hr.Failed()) return hr;
  link.log.WriteLog("Info: Waiting for network registration.");
  return WaitForRegistration(link, kRegistrationAttemptsAtEnd);
}

}  // namespace tarvel
