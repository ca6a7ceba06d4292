// The one exchange with the modem: clear the line, write one command line, poll
// for the reply. Every dialogue of the modem layer is a sequence of these.
//
// An exchange blocks its caller for its whole length (at least 200 ms of
// clearing plus 100 ms per poll); the caps below bound that length whatever the
// modem sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "common/clock.h"
#include "common/hresult.h"
#include "common/log_sink.h"
#include "serial/serial.h"

namespace tarvel {

// What an exchange needs of the manager. Borrowed references: the manager owns
// the port, the terminator buffer and the log, and outlives every exchange.
struct ModemLink {
  CSerial& port;
  const char* terminator;  // CommandTerminator: one or two characters
  LogSink& log;
  Clock& clock;
  // The server is stopping: every exchange ends at its next pause.
  Cancellation cancel{};
};

// Every read is preceded by a sleep of this length.
inline constexpr std::int32_t kPollIntervalMs = 100;
// Bytes asked for per read.
inline constexpr std::uint32_t kReadSize = 512;
// Empty polls in a row that end the clearing phase.
inline constexpr int kClearingEmptyPolls = 2;
// Caps. A modem that never falls silent (a flood of unsolicited lines, a line
// full of noise) would otherwise hold the exchange, and with it every client of
// the server, for ever. Clearing stops after 50 polls (5 s) and the command is
// written anyway; the waiting phase ends after at most wait/100 + 300 polls
// (30 s more than the wait allows) and then ends like any wait that did not
// see the expected text.
inline constexpr int kMaxClearingPolls = 50;
inline constexpr int kMaxExtraWaitPolls = 300;

// Exchanges one command. `command` is sent up to its first NUL, followed by
// link.terminator; `expected` (empty: none) is matched without regard to ASCII
// case. NUL bytes in the reply are dropped: they carry no text, and an echoed
// GSM "@" must not hide the reply that follows it. Results: S_OK when the reply holds `expected`
// and not "ERROR"; E_MODEM_RESPONSE_ERROR when it holds "ERROR"; E_MODEM_RESPONSE_TIMEOUT when the
// wait ended without `expected`, with *reply_seen telling whether anything arrived;
// HRESULT_FROM_WIN32 of a failed Read or WriteString, or of 995 when link.cancel
// was requested (logged once, then no more polls).
//
// `shown_command`, when not empty, stands in the log for `command`, both in the
// "sending" line and wherever the modem echoes the command in a quoted reply:
// the SIM PIN never reaches the log.
HRESULT SendATCommand(ModemLink& link, std::string_view command, std::string_view expected,
                      std::int32_t wait_ms, bool* reply_seen = nullptr,
                      std::string_view shown_command = {});

// Like SendATCommand, for message data that may hold NUL bytes (the GSM
// code of "@" is 0x00): all of `data` is written, with its length, through
// CSerial::Write, then the terminator. `shown` stands for the data in the log
// (the text as the user wrote it) and replaces its echo in a quoted reply.
HRESULT SendATData(ModemLink& link, std::string_view data, std::string_view expected,
                   std::int32_t wait_ms, std::string_view shown);

}  // namespace tarvel
