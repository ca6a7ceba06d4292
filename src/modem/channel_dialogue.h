// The start-up dialogue of the messages path, on the event-driven channel:
// echo off, the current modem's init commands (the SIM PIN entered only when
// the SIM asks for it, and masked in the log, as in the automation dialogue),
// the registration check (home or roaming) and PDU mode (AT+CMGF=0).
//
// It never waits for the network: a modem that is not registered yet fails the
// dialogue at once with E_SMS_NOT_REGISTERED, and the caller tries again later
// (the sender's back-off), so that no call of another client waits behind a
// registration that may take minutes.
#pragma once

#include <string>
#include <string_view>

#include "common/hresult.h"
#include "modem/at_channel.h"

namespace tarvel {

// The exchange was cancelled through the channel's cancellation descriptor.
inline constexpr HRESULT E_CHANNEL_CANCELLED = HRESULT::FromBits(0x80004004);  // E_ABORT

struct ChannelDialogueState {
  // Set when the SIM refused the PIN of the init string: it is not entered
  // again by this process (three wrong PINs would lock the SIM).
  bool pin_refused = false;
  // The modem may sit at the "> " prompt (a new process does not know; an
  // earlier exchange timed out): ESC first, so that the dialogue is not typed
  // into a message. Set again when ATE0 gets no answer.
  bool maybe_at_prompt = true;
};

// Returns S_OK when the modem is ready to take PDUs. Failures: the HRESULT of
// the step that failed (E_MODEM_RESPONSE_ERROR for ERROR / +CME / +CMS,
// E_MODEM_RESPONSE_TIMEOUT for silence, E_SMS_NOT_REGISTERED,
// HRESULT_FROM_WIN32 of a port error, E_CHANNEL_CANCELLED), with *error
// saying which command got which answer.
// `limit`: the deadline of each command.
HRESULT RunChannelDialogue(AtChannel& channel, std::string_view init_string,
                           ChannelDialogueState* state, std::string* error,
                           std::chrono::milliseconds limit = kCommandDeadline);

// When the modem may sit at the prompt: ESC, then a query whose answer
// brings the exchange back in step (AT+CMGF?, see AtChannel::Sync). S_OK when
// nothing was needed or it worked; the flag stays set on failure.
HRESULT LeavePrompt(AtChannel& channel, ChannelDialogueState* state, std::string* error,
                    std::chrono::milliseconds limit = kCommandDeadline);

// The stat of a "+CREG: [n,]stat[,...]" line, or -1.
int RegistrationStat(std::string_view creg_line);

// An AtReply that is not what was wanted, as an HRESULT.
HRESULT ChannelFailure(const AtReply& reply);

}  // namespace tarvel
