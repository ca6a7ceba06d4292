/*
 * Runs AT exchanges over a CSerial: a command or message body is written, then Wait polls the port
 * (and an optional cancellation descriptor) and ReadAvailable appends the bytes to pending_ and
 * raw_. TakeLines splits pending_ into lines and sorts each one into echo, final result, an
 * information line of the reply, or the unsolicited queue, which keeps a two-line header together
 * with its PDU. The flags want_pdu_line_, late_cmgs_ and sync_ carry state from one exchange to
 * the next. Command and Body clear raw_ before writing, so LogAnswer logs only what arrived during
 * that exchange.
 */
#include "modem/at_channel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/text.h"
#include "modem/at_exchange.h"

namespace tarvel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Size of one read; ReadAvailable keeps reading while a read fills the whole buffer.
constexpr std::uint32_t kChunk = 512;

// Result codes a modem sends on its own. A line that starts with one of these
// is set aside unless the command under way is the one that asks for it
// (AT+CREG? is answered by "+CREG: n,stat").
constexpr std::string_view kUnsolicitedPrefixes[] = {
    "+CDS:",   "+CDSI:", "+CMTI:",  "+CMT:",  "+CBM:",  "+CBMI:",     "+CREG:", "+CGREG:",
    "+CEREG:", "RING",   "+CRING:", "+CLIP:", "+CUSD:", "NO CARRIER", "+CIEV:", "^"};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "+CREG" of "AT+CREG?", "+CMGS" of "AT+CMGS=23"; "" for basic commands.
std::string CommandName(std::string_view command) {
  // Needs at least three characters, so front() after removing "AT" is valid; "ATE0" gives "" and
  // "AT+CMGS=23" gives "+CMGS". With none of "=?;" present, npos takes the rest.
  if (command.size() < 3 || !EqualAsciiNoCase(command.substr(0, 2), "AT")) return {};
  command.remove_prefix(2);
  if (command.front() != '+' && command.front() != '^') return {};
  const std::size_t end = command.find_first_of("=?;");
  return UpperAscii(command.substr(0, end));
}

// Whether a header of a two-line unsolicited code has its data on the next
// line: +CMT: and +CBM: always, +CDS: in PDU mode (a bare length).
bool HasSecondLine(std::string_view line) {
  if (StartsWith(line, "+CMT:") || StartsWith(line, "+CBM:")) return true;
  // In text mode +CDS: carries its fields on the same line, so only a bare number means a PDU line
  // follows: "+CDS: 25" is true, "+CDS: 6,12,..." is false.
  return StartsWith(line, "+CDS:") && AllDigits(Trim(line.substr(5)));
}

// Replaces every occurrence of `secret` with `shown`; the search resumes after the inserted text,
// so a `shown` that contains `secret` cannot loop. An empty secret would match at every position,
// hence the guard.
std::string Masked(std::string text, std::string_view secret, std::string_view shown) {
  if (secret.empty() || secret == shown) return text;
  for (auto at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + shown.size())) {
    text.replace(at, secret.size(), shown);
  }
  return text;
}

}  // namespace

bool IsFinalResult(std::string_view line, AtOutcome* outcome, int* code) {
  *code = -1;
  auto number = [&](std::string_view rest) {
    rest = Trim(rest);
    // The code stays -1 unless the rest is all digits and at most five of them, which keeps
    // std::atoi within int.
    if (AllDigits(rest) && rest.size() < 6) *code = std::atoi(std::string(rest).c_str());
  };
  if (line == "OK") {
    *outcome = AtOutcome::kOk;
  } else if (line == "ERROR") {
    *outcome = AtOutcome::kError;
  } else if (StartsWith(line, "+CME ERROR:")) {
    *outcome = AtOutcome::kCmeError;
    number(line.substr(11));
  } else if (StartsWith(line, "+CMS ERROR:")) {
    *outcome = AtOutcome::kCmsError;
    number(line.substr(11));
  } else {
    return false;
  }
  return true;
}

// Only the first matching line counts; later lines with the same prefix are ignored.
std::string AtReply::Field(std::string_view prefix) const {
  for (const std::string& line : lines) {
    if (StartsWith(line, prefix))
      return std::string(Trim(std::string_view(line).substr(prefix.size())));
  }
  return {};
}

std::string AtReply::Describe(std::chrono::milliseconds limit) const {
  switch (outcome) {
    case AtOutcome::kOk:
      return "OK";
    case AtOutcome::kPrompt:
      return "prompt";
    case AtOutcome::kError:
    case AtOutcome::kCmeError:
    case AtOutcome::kCmsError:
      return final_line;
    case AtOutcome::kTimeout:
      // `heard` separates a modem that said something but never finished from one that stayed
      // silent.
      return heard ? Format("no final result within %lld ms", static_cast<long long>(limit.count()))
                   : Format("no answer within %lld ms", static_cast<long long>(limit.count()));
    case AtOutcome::kCancelled:
      return "cancelled";
    case AtOutcome::kPortError:
      return Format("port error %d", port_error);
  }
  return {};
}

AtChannel::AtChannel(CSerial& port, LogSink& log, std::string terminator, int cancel_fd)
    : port_(port), log_(log), terminator_(std::move(terminator)), cancel_fd_(cancel_fd) {}

// Only the result code is returned; the byte count written is not checked.
Win32Code AtChannel::WriteAll(std::string_view bytes) {
  std::uint32_t written = 0;
  return port_.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written, nullptr,
                     kInfinite);
}

// Bytes go to pending_ for line splitting and to raw_ for the log. The loop stops on an error, a
// zero-length read or a short read.
Win32Code AtChannel::ReadAvailable(bool* got_any) {
  *got_any = false;
  char buffer[kChunk];
  for (;;) {
    std::uint32_t got = 0;
    const Win32Code rc = port_.Read(buffer, sizeof buffer, &got, nullptr, kInfinite);
    if (rc != win32::kSuccess) return rc;
    if (got == 0) return win32::kSuccess;
    *got_any = true;
    pending_.append(buffer, got);
    raw_.append(buffer, got);
    // A full buffer means more bytes may already be waiting, so it reads again.
    if (got < sizeof buffer) return win32::kSuccess;
  }
}

Win32Code AtChannel::Drain() {
  raw_.clear();
  bool got_any = false;
  const Win32Code rc = ReadAvailable(&got_any);
  AtReply ignored;
  // Idle mode: every complete line goes to the unsolicited queue and any final result code is
  // logged and dropped.
  TakeLines(Mode::kIdle, {}, {}, false, &ignored);
  // A prompt nobody waits for is stale (its command's process is gone, or
  // the ESC that ended it is on its way).
  if (!pending_.empty() && pending_.front() == '>') pending_.clear();
  return rc;
}

Win32Code AtChannel::Escape() {
  log_.WriteLog("Info: sending <ESC>: the prompt ends without a message");
  return WriteAll("\x1B");
}

AtReply AtChannel::Command(std::string_view command, std::chrono::milliseconds limit,
                           bool want_prompt, std::string_view shown) {
  // Whatever came before the command is not its answer.
  Drain();
  // Drain filled raw_ with earlier bytes; clearing it again keeps them out of this command's log.
  raw_.clear();
  const std::string shown_text(shown.empty() ? command : shown);
  log_.WriteLog("Info: sending AT command:" +
                ShowControls(shown_text + terminator_, Shown::kLineEndsAndCtrlZ));
  AtReply reply;
  const std::string line = std::string(command) + terminator_;
  if (const Win32Code rc = WriteAll(line); rc != win32::kSuccess) {
    reply.outcome = AtOutcome::kPortError;
    reply.port_error = rc;
    // The command is passed as the secret, so its echo in raw_ is logged as shown_text, which
    // keeps a PIN out of the log.
    LogAnswer(reply, limit, command, shown_text);
    return reply;
  }
  reply = Wait(Mode::kCommand, command, CommandName(command), want_prompt, limit);
  LogAnswer(reply, limit, command, shown_text);
  return reply;
}

AtReply AtChannel::Sync(std::string_view query, std::chrono::milliseconds limit) {
  // While sync_ is set, TakeLines drops OK until an information line of this command's name clears
  // the flag; it is reset afterwards in case no such line came.
  sync_ = true;
  AtReply reply = Command(query, limit);
  sync_ = false;
  return reply;
}

AtReply AtChannel::Body(std::string_view body, std::chrono::milliseconds limit) {
  raw_.clear();
  log_.WriteLog("Info: sending message:" +
                ShowControls(std::string(body) + "\x1A", Shown::kLineEndsAndCtrlZ));
  AtReply reply;
  const std::string bytes = std::string(body) + "\x1A";
  if (const Win32Code rc = WriteAll(bytes); rc != win32::kSuccess) {
    reply.outcome = AtOutcome::kPortError;
    reply.port_error = rc;
    LogAnswer(reply, limit, {}, {});
    return reply;
  }
  // The echo to drop is the body itself; "+CMGS" makes "+CMGS: <mr>" an information line of this
  // reply instead of a late answer.
  reply = Wait(Mode::kBody, body, "+CMGS", false, limit);
  LogAnswer(reply, limit, {}, {});
  return reply;
}

AtReply AtChannel::Wait(Mode mode, std::string_view echo, std::string_view name, bool want_prompt,
                        std::chrono::milliseconds limit) {
  AtReply reply;
  const SteadyClock::time_point deadline = SteadyClock::now() + limit;
  for (;;) {
    // Lines already buffered are checked before polling, so an answer that came with an earlier
    // read needs no wait.
    if (TakeLines(mode, echo, name, want_prompt, &reply)) return reply;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      reply.outcome = AtOutcome::kTimeout;
      return reply;
    }
    pollfd fds[2] = {{port_.PortHandle, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
    // Rounded up: a wait of 0.4 ms must not spin with a zero timeout.
    const int n = ::poll(fds, cancel_fd_ >= 0 ? 2 : 1,
                         static_cast<int>(std::min<long long>(left.count() + 1, 0x7FFFFFFF)));
    if (n < 0) {
      if (errno == EINTR) continue;
      reply.outcome = AtOutcome::kPortError;
      reply.port_error = Win32CodeFromErrno(errno);
      return reply;
    }
    // A poll timeout just loops; the deadline check then ends the wait.
    if (n == 0) continue;  // the deadline check above ends it
    // Cancellation is checked before port data, so a readable cancel descriptor wins even when the
    // modem has answered too.
    if (cancel_fd_ >= 0 && (fds[1].revents & POLLIN)) {
      reply.outcome = AtOutcome::kCancelled;
      return reply;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      bool got_any = false;
      const Win32Code rc = ReadAvailable(&got_any);
      if (got_any) reply.heard = true;
      if (rc != win32::kSuccess) {
        // Lines that arrived before the failing read are still sorted into the reply and queue
        // before the port error is returned.
        TakeLines(mode, echo, name, want_prompt, &reply);
        reply.outcome = AtOutcome::kPortError;
        reply.port_error = rc;
        return reply;
      }
      // POLLNVAL with nothing read means the descriptor itself is bad.
      if (!got_any && (fds[0].revents & POLLNVAL)) {
        reply.outcome = AtOutcome::kPortError;
        reply.port_error = win32::kInvalidHandle;
        return reply;
      }
    }
  }
}

bool AtChannel::TakeLines(Mode mode, std::string_view echo, std::string_view name, bool want_prompt,
                          AtReply* reply) {
  for (;;) {
    // CR and LF each end a line; the empty line between them in CRLF is skipped below.
    const std::size_t end = pending_.find_first_of("\r\n");
    if (end == std::string::npos) break;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    // A body echoed by the modem may carry the Ctrl-Z.
    line.erase(std::remove(line.begin(), line.end(), '\x1A'), line.end());
    const std::string_view text = Trim(line);
    if (text.empty()) continue;

    // The next non-empty line after a two-line header is attached as its PDU whatever it says. If
    // the caller already took the header from the queue, the line goes through the normal checks.
    if (want_pdu_line_) {
      want_pdu_line_ = false;
      if (!unsolicited_.empty()) {
        unsolicited_.back().pdu = std::string(text);
        continue;
      }
    }
    // The echo is compared without regard to case and only outside idle mode.
    if (mode != Mode::kIdle && EqualAsciiNoCase(text, echo)) continue;  // echo

    AtOutcome outcome;
    int code = -1;
    if (IsFinalResult(text, &outcome, &code)) {
      // Only the first OK after a late +CMGS is dropped, even in the middle of another command.
      if (late_cmgs_ && outcome == AtOutcome::kOk) {
        late_cmgs_ = false;
        log_.WriteLog("Info: OK of a late +CMGS answer dropped");
        continue;
      }
      // During Sync, an OK before the information line is dropped, but ERROR and +CME/+CMS errors
      // are still returned as the answer.
      if (mode == Mode::kIdle || (sync_ && outcome == AtOutcome::kOk)) {
        log_.WriteLog("Info: late answer from modem dropped: '" + std::string(text) + "'");
        continue;
      }
      reply->outcome = outcome;
      reply->code = code;
      reply->final_line = std::string(text);
      return true;
    }

    // "+CMGS: <mr>" outside the wait for a body: the answer to a body whose
    // deadline passed. It is set aside for the caller, with its OK dropped.
    if (StartsWith(text, "+CMGS:") && mode != Mode::kBody) {
      late_cmgs_ = true;
      unsolicited_.push_back({std::string(text), {}});
      continue;
    }
    // The colon must follow the name directly, so a reply named "+CMGS" does not claim a "+CMGSX:"
    // line.
    const bool belongs = !name.empty() && StartsWith(text, name) && text.size() > name.size() &&
                         text[name.size()] == ':';
    bool unsolicited = mode == Mode::kIdle;
    // A line that neither belongs to the command nor starts with a known prefix becomes an
    // information line, such as the bare text answer of a basic command.
    if (!belongs && !unsolicited) {
      for (std::string_view prefix : kUnsolicitedPrefixes) {
        if (StartsWith(text, prefix)) {
          unsolicited = true;
          break;
        }
      }
    }
    if (unsolicited) {
      unsolicited_.push_back({std::string(text), {}});
      want_pdu_line_ = HasSecondLine(text);
      continue;
    }
    if (belongs) sync_ = false;
    reply->lines.emplace_back(text);
  }
  // The prompt has no line end: "> " (or a bare ">") at the start of a line.
  if (want_prompt && !pending_.empty() && pending_.front() == '>') {
    pending_.clear();
    reply->outcome = AtOutcome::kPrompt;
    reply->final_line = ">";
    return true;
  }
  return false;
}

void AtChannel::LogAnswer(const AtReply& reply, std::chrono::milliseconds limit,
                          std::string_view secret, std::string_view shown) {
  const std::string seen = ShowControls(Masked(raw_, secret, shown), Shown::kLineEndsAndCtrlZ);
  switch (reply.outcome) {
    case AtOutcome::kOk:
    case AtOutcome::kPrompt:
      log_.WriteLog("Info: modem answered: '" + seen + "'");
      break;
    case AtOutcome::kError:
    case AtOutcome::kCmeError:
    case AtOutcome::kCmsError:
      log_.WriteLog("Error: modem answered: '" + seen + "'");
      break;
    case AtOutcome::kTimeout:
      // When nothing was heard, raw_ holds nothing from after the write, so only the description
      // is logged.
      log_.WriteLog(reply.heard ? "Error: " + reply.Describe(limit) + ": '" + seen + "'"
                                : "Error: " + reply.Describe(limit));
      break;
    case AtOutcome::kCancelled:
      log_.WriteLog("Info: exchange cancelled");
      break;
    case AtOutcome::kPortError:
      log_.WriteLog(Format("Error: port error %d during the exchange", reply.port_error));
      break;
  }
}

}  // namespace tarvel
