#include "modem/channel_dialogue.h"

#include <cstdlib>
#include <vector>

#include "common/text.h"
#include "modem/startup_dialogue.h"

namespace tarvel {
namespace {

// One command that must end in OK; false with *hr and *error set otherwise.
bool Expect(AtChannel& channel, std::string_view command, std::string_view shown,
            std::chrono::milliseconds limit, AtReply* reply, HRESULT* hr, std::string* error) {
  *reply = channel.Command(command, limit, false, shown);
  if (reply->ok()) return true;
  *hr = ChannelFailure(*reply);
  *error = std::string(shown.empty() ? command : shown) + ": " + reply->Describe(limit);
  return false;
}

}  // namespace

HRESULT ChannelFailure(const AtReply& reply) {
  switch (reply.outcome) {
    case AtOutcome::kOk:
    case AtOutcome::kPrompt:
      return S_OK;
    case AtOutcome::kError:
    case AtOutcome::kCmeError:
    case AtOutcome::kCmsError:
      return E_MODEM_RESPONSE_ERROR;
    case AtOutcome::kTimeout:
      return E_MODEM_RESPONSE_TIMEOUT;
    case AtOutcome::kCancelled:
      return E_CHANNEL_CANCELLED;
    case AtOutcome::kPortError:
      return HRESULT_FROM_WIN32(reply.port_error);
  }
  return E_FAIL;
}

int RegistrationStat(std::string_view line) {
  if (line.rfind("+CREG:", 0) == 0) line.remove_prefix(6);
  std::vector<std::string> fields;
  std::string field;
  for (char c : line) {
    if (c == ',') {
      fields.push_back(field);
      field.clear();
    } else if (c != ' ') {
      field += c;
    }
  }
  fields.push_back(field);
  // "+CREG: n,stat[,lac,ci]" answers the read command; the unsolicited form
  // "+CREG: stat[,lac,ci]" is never taken for it (the channel sets it aside),
  // but a modem that drops n answers with stat alone.
  const std::string& stat =
      fields.size() >= 2 && !fields[1].empty() && fields[1][0] != '"' ? fields[1] : fields[0];
  if (stat.empty() || stat.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(stat.c_str());
}

HRESULT LeavePrompt(AtChannel& channel, ChannelDialogueState* state, std::string* error,
                    std::chrono::milliseconds limit) {
  if (!state->maybe_at_prompt) return S_OK;
  const Win32Code rc = channel.Escape();
  if (rc != win32::kSuccess) {
    *error = Format("port error %d", rc);
    return HRESULT_FROM_WIN32(rc);
  }
  // The ESC's own OK (and whatever else was on its way) must not answer the
  // commands that follow.
  const AtReply reply = channel.Sync("AT+CMGF?", limit);
  if (!reply.ok()) {
    *error = "AT+CMGF?: " + reply.Describe(limit);
    return ChannelFailure(reply);
  }
  state->maybe_at_prompt = false;
  return S_OK;
}

HRESULT RunChannelDialogue(AtChannel& channel, std::string_view init_string,
                           ChannelDialogueState* state, std::string* error,
                           std::chrono::milliseconds limit) {
  HRESULT hr = LeavePrompt(channel, state, error, limit);
  if (hr.Failed()) return hr;
  AtReply reply;
  if (!Expect(channel, "ATE0", {}, limit, &reply, &hr, error)) {
    // Silent to ATE0: it may be waiting for a message we never typed.
    if (reply.outcome == AtOutcome::kTimeout) state->maybe_at_prompt = true;
    return hr;
  }

  for (const std::string& command : SplitInitString(init_string)) {
    const std::string shown = MaskPinCommand(command);
    if (!IsPinCommand(command)) {
      if (command.empty()) continue;
      if (!Expect(channel, command, shown, limit, &reply, &hr, error)) return hr;
      continue;
    }
    if (!Expect(channel, "AT+CPIN?", {}, limit, &reply, &hr, error)) return hr;
    const std::string sim = UpperAscii(reply.Field("+CPIN:"));
    if (sim == "READY") continue;  // unlocked already: the PIN is never entered twice
    if (sim != "SIM PIN") {
      *error = "SIM not ready: +CPIN: " + (sim.empty() ? std::string("(no answer)") : sim);
      return E_MODEM_RESPONSE_ERROR;
    }
    if (state->pin_refused) {
      *error = "SIM PIN refused earlier: not entered again";
      return E_MODEM_RESPONSE_ERROR;
    }
    if (!Expect(channel, command, shown, limit, &reply, &hr, error)) {
      if (reply.outcome == AtOutcome::kCmeError || reply.outcome == AtOutcome::kError) {
        state->pin_refused = true;
      }
      return hr;
    }
  }

  if (!Expect(channel, "AT+CREG?", {}, limit, &reply, &hr, error)) return hr;
  const std::string creg = reply.Field("+CREG:");
  const int stat = RegistrationStat(creg);
  if (stat != 1 && stat != 5) {
    *error = "not registered: +CREG: " + creg;
    return E_SMS_NOT_REGISTERED;
  }
  if (!Expect(channel, "AT+CMGF=0", {}, limit, &reply, &hr, error)) return hr;
  return S_OK;
}

}  // namespace tarvel
