#include "modem/at_exchange.h"

#include "common/text.h"

namespace tarvel {
namespace {

// The reply and the command are C strings to the modem dialogue: both end at
// their first NUL byte, for matching as for the log.
std::string_view UpToNul(std::string_view s) {
  const auto nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// The upper-cased reply as the log quotes it, with an echoed secret command
// replaced by what the caller wants shown.
std::string ShowReply(std::string_view reply, const std::string& echoed, const std::string& shown) {
  std::string out(reply);
  if (!echoed.empty() && echoed != shown) {
    for (auto at = out.find(echoed); at != std::string::npos;
         at = out.find(echoed, at + shown.size())) {
      out.replace(at, echoed.size(), shown);
    }
  }
  return ShowControls(out, Shown::kLineEnds);
}

// Checked before every pause: a stopping server must not wait out a dialogue
// of many seconds.
bool Cancelled(const ModemLink& link) {
  if (!link.cancel.Requested()) return false;
  link.log.WriteLog("Error: AT command exchange cancelled: the server is stopping");
  return true;
}

constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(win32::kOperationAborted);

std::string WithoutNul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch != '\0') out += ch;
  }
  return out;
}

// The exchange. `whole` writes all of `command` with its length; otherwise it
// is a C string, cut at its first NUL.
HRESULT Exchange(ModemLink& link, std::string_view command, std::string_view expected,
                 std::int32_t wait_ms, bool* reply_seen, std::string_view shown_command,
                 bool whole) {
  char buffer[kReadSize];
  std::uint32_t got = 0;

  // Clear the line: whatever the modem said before our command (late
  // replies, unsolicited reports) must not be taken for its answer.
  int empty_left = kClearingEmptyPolls;
  for (int polls = 0; empty_left > 0 && polls < kMaxClearingPolls; ++polls) {
    if (Cancelled(link)) return kCancelled;
    link.clock.SleepMs(kPollIntervalMs);
    got = 0;
    const Win32Code rc = link.port.Read(buffer, sizeof buffer, &got, nullptr, kInfinite);
    if (rc != win32::kSuccess) return HRESULT_FROM_WIN32(rc);
    empty_left = got > 0 ? kClearingEmptyPolls : empty_left - 1;
  }

  // Write the command with its terminator, and log it as sent.
  if (!whole) command = UpToNul(command);
  const std::string terminator = link.terminator != nullptr ? link.terminator : "";
  const std::string line = std::string(command) + terminator;
  const std::string shown =
      shown_command.empty() ? std::string(command) : std::string(shown_command);
  link.log.WriteLog("Info: sending AT command:" +
                    QuoteForLog(shown + terminator, Shown::kLineEndsAndCtrlZ));
  const Win32Code wrc = whole
                            ? link.port.Write(line.data(), static_cast<std::uint32_t>(line.size()),
                                              nullptr, nullptr, kInfinite)
                            : link.port.WriteString(line.c_str(), nullptr, nullptr, kInfinite);
  if (wrc != win32::kSuccess) return HRESULT_FROM_WIN32(wrc);

  // Log what the reply must hold, or how long the wait is when nothing is
  // expected.
  const std::string want = UpperAscii(UpToNul(expected));
  if (!want.empty()) {
    link.log.WriteLog(Format(
        "Info: AT command successfully written to port, waiting for response '%s'", want.c_str()));
  } else {
    link.log.WriteLog(
        Format("Info: AT command successfully written to port, just waiting %d ms", wait_ms));
  }

  // Poll for the reply. Only polls that bring nothing use up the wait; the cap bounds
  // the polls that do bring something. A negative wait gives no poll, like 0.
  // The reply is kept without NULs, so the echo to look for is too.
  const std::string echoed = UpperAscii(WithoutNul(command));
  const std::string echoed_shown = UpperAscii(shown);
  std::string reply;
  int polls_left = wait_ms / kPollIntervalMs;
  for (int budget = polls_left + kMaxExtraWaitPolls; polls_left > 0 && budget > 0; --budget) {
    if (Cancelled(link)) return kCancelled;
    link.clock.SleepMs(kPollIntervalMs);
    got = 0;
    const Win32Code rc = link.port.Read(buffer, sizeof buffer, &got, nullptr, kInfinite);
    if (rc != win32::kSuccess) return HRESULT_FROM_WIN32(rc);
    if (got > 0) {
      reply += UpperAscii(WithoutNul(std::string_view(buffer, got)));
      ++polls_left;
      const std::string_view text = reply;
      if (text.find("ERROR") != std::string_view::npos) {
        link.log.WriteLog("Error: Error response from modem: '" +
                          ShowReply(text, echoed, echoed_shown) + "'");
        return E_MODEM_RESPONSE_ERROR;
      }
      if (!want.empty() && text.find(want) != std::string_view::npos) {
        // "expted" is the contract's spelling: log readers match it as it is.
        link.log.WriteLog("Info: Modem responded as expted: '" +
                          ShowReply(text, echoed, echoed_shown) + "'");
        if (reply_seen != nullptr) *reply_seen = false;
        return S_OK;
      }
    }
    --polls_left;
  }

  // The wait is over (or capped) without the expected text.
  const std::string_view text = reply;
  if (text.empty()) {
    link.log.WriteLog(Format("Error: No response from modem for %d ms", wait_ms));
    if (reply_seen != nullptr) *reply_seen = false;
  } else {
    link.log.WriteLog(Format("Error: Unexpected response from modem after %d ms: ", wait_ms) +
                      ShowReply(text, echoed, echoed_shown));
    if (reply_seen != nullptr) *reply_seen = true;
  }
  return E_MODEM_RESPONSE_TIMEOUT;
}

}  // namespace

HRESULT SendATCommand(ModemLink& link, std::string_view command, std::string_view expected,
                      std::int32_t wait_ms, bool* reply_seen, std::string_view shown_command) {
  return Exchange(link, command, expected, wait_ms, reply_seen, shown_command, false);
}

HRESULT SendATData(ModemLink& link, std::string_view data, std::string_view expected,
                   std::int32_t wait_ms, std::string_view shown) {
  return Exchange(link, data, expected, wait_ms, nullptr, shown, true);
}

}  // namespace tarvel
