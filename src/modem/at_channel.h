// The event-driven AT exchange of the messages path: write a command, then
// wait on the port's descriptor and read until the modem's final result code
// (OK, ERROR, +CME ERROR: n, +CMS ERROR: n) or the "> " prompt, with one
// deadline per command. No fixed sleeps: an exchange with a modem that answers
// at once takes as long as the answer takes.
//
// Lines that are not part of the answer (unsolicited result codes such as
// +CDS:, +CMTI:, +CREG:, RING) are set aside in a queue for the caller, never
// taken for the answer. A +CDS: / +CMT: / +CBM: header and the PDU line that
// follows it are kept together as one entry.
//
// The automation methods keep their own timed exchange (at_exchange.h); both
// use the same CSerial, one after the other, on the server's one thread.
//
// A cancellation descriptor (optional) ends any wait as soon as it becomes
// readable; it is only polled, never read, so that its owner still sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/log_sink.h"
#include "serial/serial.h"

namespace tarvel {

// Deadlines of the messages path: a command, and the body of a message (the
// network's answer to Ctrl-Z can take this long).
inline constexpr std::chrono::milliseconds kCommandDeadline{10000};
inline constexpr std::chrono::milliseconds kBodyDeadline{60000};

enum class AtOutcome {
  kOk,
  kError,      // "ERROR"
  kCmeError,   // "+CME ERROR: n"
  kCmsError,   // "+CMS ERROR: n"
  kPrompt,     // "> ": the modem waits for the message
  kTimeout,    // the deadline passed without a final result code
  kCancelled,  // the cancellation descriptor became readable
  kPortError,  // Read or Write failed (a hang-up gives 1167)
};

struct AtReply {
  AtOutcome outcome = AtOutcome::kTimeout;
  int code = -1;                   // the n of +CME/+CMS ERROR; -1 when not a number
  std::string final_line;          // the final result line as received; "" for none
  std::vector<std::string> lines;  // information lines of the answer, in order
  Win32Code port_error = 0;        // kPortError: what Read or Write returned
  bool heard = false;              // anything at all arrived after the write

  bool ok() const { return outcome == AtOutcome::kOk; }
  // The first information line that starts with `prefix`, or "" (for "+CMGS:"
  // the text after the prefix, trimmed).
  std::string Field(std::string_view prefix) const;
  // For people and the record's error: "OK", "+CMS ERROR: 42", "no answer
  // within 10000 ms", "port error 1167".
  std::string Describe(std::chrono::milliseconds limit) const;
};

struct Unsolicited {
  std::string line;  // "+CDS: 25", "+CMTI: \"SM\",3", "RING"
  std::string pdu;   // the line after a +CDS:/+CMT:/+CBM: header; "" for one-line codes
};

class AtChannel {
 public:
  // `terminator`: the current modem's command terminator ("\r" by default).
  // `cancel_fd`: -1 for none.
  AtChannel(CSerial& port, LogSink& log, std::string terminator = "\r", int cancel_fd = -1);

  void set_terminator(std::string terminator) { terminator_ = std::move(terminator); }
  void set_cancel_fd(int fd) { cancel_fd_ = fd; }

  // Writes `command` and the terminator, then reads until a final result code
  // or, when `want_prompt`, the prompt. `shown` stands for the command in the
  // log (the SIM PIN never reaches it); empty: the command itself.
  AtReply Command(std::string_view command, std::chrono::milliseconds limit,
                  bool want_prompt = false, std::string_view shown = {});
  // Resynchronises after the modem's state was unknown: writes `query` (a
  // read command such as "AT+CMGF?") and takes a final result only after an
  // information line of that command; an OK before it belongs to something
  // earlier (an ESC, the command of a process that was killed) and is dropped.
  AtReply Sync(std::string_view query, std::chrono::milliseconds limit);
  // After the prompt: writes `body` and Ctrl-Z, then reads until a final
  // result code. The body is logged as it is written.
  AtReply Body(std::string_view body, std::chrono::milliseconds limit);
  // Ends a prompt without sending: ESC. Returns the result of the write.
  Win32Code Escape();
  // Reads what has already arrived, without waiting. Complete lines go to the
  // unsolicited queue; a stray final result code (the late answer to an
  // exchange that timed out) is logged and dropped.
  Win32Code Drain();

  // Lines set aside, oldest first; the caller takes them.
  std::deque<Unsolicited>& unsolicited() { return unsolicited_; }

 private:
  enum class Mode { kIdle, kCommand, kBody };
  AtReply Wait(Mode mode, std::string_view echo, std::string_view name, bool want_prompt,
               std::chrono::milliseconds limit);
  // Consumes the complete lines of pending_; true once the answer is complete.
  bool TakeLines(Mode mode, std::string_view echo, std::string_view name, bool want_prompt,
                 AtReply* reply);
  Win32Code ReadAvailable(bool* got_any);
  Win32Code WriteAll(std::string_view bytes);
  void LogAnswer(const AtReply& reply, std::chrono::milliseconds limit, std::string_view secret,
                 std::string_view shown);

  CSerial& port_;
  LogSink& log_;
  std::string terminator_;
  int cancel_fd_;
  std::string pending_;  // bytes read that do not form a whole line yet
  std::string raw_;      // everything read during the current exchange, for the log
  std::deque<Unsolicited> unsolicited_;
  bool want_pdu_line_ = false;  // the last unsolicited header has a PDU line to come
  bool late_cmgs_ = false;      // a late "+CMGS:" was seen: its OK is not an answer
  bool sync_ = false;           // Sync under way, its information line not seen yet
};

// The start of a line that is a final result code; exposed for tests.
bool IsFinalResult(std::string_view line, AtOutcome* outcome, int* code);

}  // namespace tarvel
