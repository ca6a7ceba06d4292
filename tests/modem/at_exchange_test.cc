/*
 * Exercises SendATCommand against a scripted port and clock. It first polls away bytes already
 * pending, then writes the command with the link's terminator, then polls every 100 ms until the
 * reply holds the expected text or an ERROR, or until the wait runs out. Replies are upper-cased
 * before they are matched and logged. A flag is set only when a reply came that never held the
 * expected text, and every step is logged with line breaks and Ctrl-Z spelled out. Further tests
 * pin the caps on both polling phases, port failures in each phase, cancellation through the
 * start-up dialogue, and a command cut at its first NUL.
 */
#include "modem/at_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cancellation.h"
#include "modem/startup_dialogue.h"
#include "scripted_port.h"

namespace tarvel {
namespace {

using testing::ScriptedLink;

struct ExchangeCase {
  const char* name;
  std::vector<std::string> before;  // polls before the command is written
  std::vector<std::string> answer;  // polls after it
  // The text looked for, case-insensitively; an empty one never matches, so the exchange then only
  // waits.
  const char* expected;
  // The wait in ms. Each full 100 ms is one counted poll, rounded down, so 99 or a negative value
  // gives none.
  std::int32_t wait_ms;
  HRESULT want;
  // The flag starts out as the opposite; an ERROR leaves it alone, so there it
  // starts out as want_seen.
  bool want_seen;
  const char* want_last_log;
  // Total sleeps, written in the table as clearing polls plus wait polls; for example, 2 + 5 for a
  // silent 500 ms wait.
  int want_sleeps;
};

class Exchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(Exchange, ResultFlagLogAndPolls) {
  const ExchangeCase& c = GetParam();
  ScriptedLink s;
  // Polls already queued before the write, consumed by the clearing phase.
  s.port.incoming.assign(c.before.begin(), c.before.end());
  // The polls the port queues once the command has been written.
  s.port.respond = [&](const std::string&) { return c.answer; };
  bool seen = c.want == E_MODEM_RESPONSE_ERROR ? c.want_seen : !c.want_seen;
  EXPECT_EQ(SendATCommand(s.link, "AT", c.expected, c.wait_ms, &seen), c.want);
  EXPECT_EQ(seen, c.want_seen);
  // Exactly one write: the command plus the default CR.
  ASSERT_EQ(s.port.written, std::vector<std::string>{"AT\r"});
  ASSERT_FALSE(s.log.lines.empty());
  EXPECT_EQ(s.log.lines.back(), c.want_last_log);
  EXPECT_EQ(s.clock.sleeps, c.want_sleeps);
  // Each sleep is one 100 ms poll interval.
  EXPECT_EQ(s.clock.slept_ms, 100 * c.want_sleeps);
}

// Clearing ends after two empty polls in a row, which is the 2 in most rows. In the wait, a poll
// that brought bytes does not count against wait_ms, so 500 ms with one noisy poll takes 1 + 5. A
// NUL-only poll is likewise not counted, yet it leaves the flag false: 200 ms then takes 1 + 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Exchange,
    ::testing::Values(
        ExchangeCase{"SilenceTimesOutWithFlagFalse",
                     {},
                     {},
                     "OK",
                     500,
                     E_MODEM_RESPONSE_TIMEOUT,
                     false,
                     "Error: No response from modem for 500 ms",
                     2 + 5},
        ExchangeCase{
            "OtherAnswerTimesOutWithFlagTrue",
            {},
            {"\r\n+CPIN: SIM PIN\r\n"},
            "+CPIN: READY",
            500,
            E_MODEM_RESPONSE_TIMEOUT,
            true,
            "Error: Unexpected response from modem after 500 ms: <CR><LF>+CPIN: SIM PIN<CR><LF>",
            2 + 6},
        // ERROR is looked for first: the OK in the same reply does not save it,
        // and the flag is left as it was.
        ExchangeCase{"ErrorBeatsExpectedTextInTheSameReply",
                     {},
                     {"\r\n+CME ERROR: 10\r\nOK\r\n"},
                     "OK",
                     500,
                     E_MODEM_RESPONSE_ERROR,
                     true,
                     "Error: Error response from modem: '<CR><LF>+CME ERROR: 10<CR><LF>OK<CR><LF>'",
                     2 + 1},
        ExchangeCase{"LowerCaseErrorIsAnError",
                     {},
                     {"error\r\n"},
                     "OK",
                     500,
                     E_MODEM_RESPONSE_ERROR,
                     false,
                     "Error: Error response from modem: 'ERROR<CR><LF>'",
                     2 + 1},
        ExchangeCase{"LowerCaseOkMatches",
                     {},
                     {"\r\nok\r\n"},
                     "OK",
                     500,
                     S_OK,
                     false,
                     "Info: Modem responded as expted: '<CR><LF>OK<CR><LF>'",
                     2 + 1},
        ExchangeCase{"LowerCaseExpectationMatches",
                     {},
                     {"\r\n+CMGS: 4\r\n"},
                     "+cmgs:",
                     500,
                     S_OK,
                     false,
                     "Info: Modem responded as expted: '<CR><LF>+CMGS: 4<CR><LF>'",
                     2 + 1},
        ExchangeCase{"ReplySplitOverPollsIsMatchedWhole",
                     {},
                     {"\r\nO", "", "K\r\n"},
                     "OK",
                     500,
                     S_OK,
                     false,
                     "Info: Modem responded as expted: '<CR><LF>OK<CR><LF>'",
                     2 + 3},
        // 99 ms gives no poll at all, whatever the modem answers.
        ExchangeCase{"WaitBelowOnePollNeverReads",
                     {},
                     {"OK\r\n"},
                     "OK",
                     99,
                     E_MODEM_RESPONSE_TIMEOUT,
                     false,
                     "Error: No response from modem for 99 ms",
                     2},
        ExchangeCase{"NegativeWaitNeverReads",
                     {},
                     {"OK\r\n"},
                     "OK",
                     -100,
                     E_MODEM_RESPONSE_TIMEOUT,
                     false,
                     "Error: No response from modem for -100 ms",
                     2},
        // The OK from before the command is cleared away; a gap of one empty
        // poll does not end the clearing, two do.
        ExchangeCase{"BytesBeforeTheCommandAreDiscarded",
                     {"\r\nOK\r\n", "", "RING\r\n"},
                     {},
                     "OK",
                     200,
                     E_MODEM_RESPONSE_TIMEOUT,
                     false,
                     "Error: No response from modem for 200 ms",
                     5 + 2},
        // Three polls of wait, but polls that bring bytes do not count.
        ExchangeCase{"ChattyModemProlongsTheWait",
                     {},
                     {"+CREG: 0\r\n", "+CREG: 0\r\n", "+CREG: 0\r\n", "+CREG: 0\r\n",
                      "+CREG: 0\r\n", "OK\r\n"},
                     "OK",
                     300,
                     S_OK,
                     false,
                     "Info: Modem responded as expted: "
                     "'+CREG: 0<CR><LF>+CREG: 0<CR><LF>+CREG: 0<CR><LF>+CREG: 0<CR><LF>+CREG: "
                     "0<CR><LF>OK<CR><LF>'",
                     2 + 6},
        ExchangeCase{"NoExpectationNeverSucceeds",
                     {},
                     {"OK\r\n"},
                     "",
                     200,
                     E_MODEM_RESPONSE_TIMEOUT,
                     true,
                     "Error: Unexpected response from modem after 200 ms: OK<CR><LF>",
                     2 + 3},
        // NUL bytes carry no text: they neither count as a reply nor hide
        // what follows them (an echoed GSM "@" before the modem's answer).
        ExchangeCase{"NulInsideReplyHidesNothing",
                     {},
                     {std::string("@\0\r\nOK\r\n", 8)},
                     "OK",
                     200,
                     S_OK,
                     false,
                     "Info: Modem responded as expted: '@<CR><LF>OK<CR><LF>'",
                     2 + 1},
        ExchangeCase{"NulOnlyReplyCountsAsSilence",
                     {},
                     {std::string("\0", 1)},
                     "OK",
                     200,
                     E_MODEM_RESPONSE_TIMEOUT,
                     false,
                     "Error: No response from modem for 200 ms",
                     2 + 3}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) {
      return std::string(info.param.name);
    });

TEST(ExchangeLog, EveryStepIsLoggedWithLineBreaksShown) {
  ScriptedLink s;
  // The terminator is a C string on the link; here it is LF then CR, which both the written
  // command and the first log line carry.
  std::strcpy(s.terminator, "\n\r");
  s.port.respond = [](const std::string&) { return std::vector<std::string>{"\r\nOK\r\n"}; };
  EXPECT_EQ(SendATCommand(s.link, "ATE0", "OK", 500), S_OK);
  EXPECT_EQ(s.port.written, std::vector<std::string>{"ATE0\n\r"});
  // Three log lines: what is sent, that it was written and what is awaited, and the matched reply.
  EXPECT_EQ(s.log.lines,
            (std::vector<std::string>{
                "Info: sending AT command:ATE0<LF><CR>",
                "Info: AT command successfully written to port, waiting for response 'OK'",
                "Info: Modem responded as expted: '<CR><LF>OK<CR><LF>'",
            }));
}

TEST(ExchangeLog, CtrlZIsShownAndNoExpectationSaysHowLong) {
  ScriptedLink s;
  // With an empty expectation the exchange can only time out, and the log says how long it waits
  // instead of naming a text.
  EXPECT_EQ(SendATCommand(s.link, "hello\x1A", "", 100), E_MODEM_RESPONSE_TIMEOUT);
  EXPECT_EQ(s.port.written, std::vector<std::string>{"hello\x1A\r"});
  EXPECT_EQ(s.log.lines, (std::vector<std::string>{
                             "Info: sending AT command:hello<CTRL-Z><CR>",
                             "Info: AT command successfully written to port, just waiting 100 ms",
                             "Error: No response from modem for 100 ms",
                         }));
}

TEST(ExchangeLog, ShownCommandHidesTheSecretInLineAndEcho) {
  ScriptedLink s;
  // Echoes the written line back before the OK, as a modem with echo on does.
  s.port.respond = [](const std::string& line) {
    return std::vector<std::string>{line + "\r\nOK\r\n"};
  };
  // The sixth argument is the command as logged; nullptr leaves out the flag.
  EXPECT_EQ(SendATCommand(s.link, "at+cpin=\"1234\"", "OK", 500, nullptr, "at+cpin=\"****\""),
            S_OK);
  EXPECT_EQ(s.port.written, std::vector<std::string>{"at+cpin=\"1234\"\r"});
  for (const std::string& line : s.log.lines)
    EXPECT_EQ(line.find("1234"), std::string::npos) << line;
  EXPECT_EQ(s.log.lines.front(), "Info: sending AT command:at+cpin=\"****\"<CR>");
  // The echo inside the reply is logged masked and upper-cased.
  EXPECT_EQ(s.log.lines.back(),
            "Info: Modem responded as expted: 'AT+CPIN=\"****\"<CR><CR><LF>OK<CR><LF>'");
}

// A modem that never falls silent must not hold the exchange (and the server)
// for ever: clearing gives up after its cap and writes the command anyway, and
// the wait ends after its cap like a wait without the expected text.
TEST(ExchangeCaps, FloodingModemIsCutOffInBothPhases) {
  ScriptedLink s;
  // Every poll, before and after the write, returns this line.
  s.port.endless = "+CSQ: 5,99\r\n";
  bool seen = false;
  // Clearing never sees two empty polls and the wait never sees an empty one, so both phases end
  // only at their caps.
  EXPECT_EQ(SendATCommand(s.link, "AT", "OK", 500, &seen), E_MODEM_RESPONSE_TIMEOUT);
  EXPECT_TRUE(seen);
  EXPECT_EQ(s.port.written.size(), 1u);
  // The sleeps add up to the clearing cap, the five polls of a 500 ms wait, and the cap on extra
  // polls that brought bytes.
  EXPECT_EQ(s.clock.sleeps, kMaxClearingPolls + 5 + kMaxExtraWaitPolls);
  EXPECT_EQ(kMaxClearingPolls, 50);
  EXPECT_EQ(kMaxExtraWaitPolls, 300);
  // An rfind at position 0 checks the log line only as a prefix.
  EXPECT_EQ(s.log.lines.back().rfind(
                "Error: Unexpected response from modem after 500 ms: +CSQ: 5,99<CR><LF>", 0),
            0u);
}

TEST(ExchangeCaps, CommandGoesOutAfterFiftyNoisyClearingPolls) {
  ScriptedLink s;
  // Sixty one-byte polls, more than the clearing cap.
  s.port.incoming.assign(60, "x");
  int reads_at_write = -1;
  s.port.respond = [&](const std::string&) {
    // Records how many reads had happened when the command went out.
    reads_at_write = s.port.reads;
    return std::vector<std::string>{};
  };
  EXPECT_EQ(SendATCommand(s.link, "AT", "OK", 100), E_MODEM_RESPONSE_TIMEOUT);
  // The write comes after exactly the clearing cap of reads, although noise is still pending.
  EXPECT_EQ(reads_at_write, kMaxClearingPolls);
  // The ten noisy polls left keep the one-poll wait going, then one is empty.
  EXPECT_EQ(s.port.reads, kMaxClearingPolls + 10 + 1);
}

struct PortFailureCase {
  const char* name;
  int reads_before_error;  // -1: the write fails instead
  // Writes that reached the port; a failed write is not counted.
  std::size_t want_written;
  // Log lines written before the error is returned.
  std::size_t want_log_lines;
};

class ExchangePortFailure : public ::testing::TestWithParam<PortFailureCase> {};

TEST_P(ExchangePortFailure, ErrorIsReturnedAtOnceAndFlagKept) {
  const PortFailureCase& c = GetParam();
  ScriptedLink s;
  if (c.reads_before_error < 0) {
    s.port.write_error = win32::kDeviceNotConnected;
  } else {
    s.port.read_error = win32::kDeviceNotConnected;
    s.port.reads_before_error = c.reads_before_error;
  }
  // Three empty polls after the write, so a read failure in the wait comes before any timeout.
  s.port.respond = [](const std::string&) { return std::vector<std::string>{"", "", ""}; };
  bool seen = true;
  // Every row returns the same code for the port error, whichever phase hit it.
  EXPECT_EQ(SendATCommand(s.link, "AT", "OK", 1000, &seen), HRESULT::FromBits(0x8007048F));
  // The flag keeps its starting value, since no reply was judged.
  EXPECT_TRUE(seen);
  EXPECT_EQ(s.port.written.size(), c.want_written);
  EXPECT_EQ(s.log.lines.size(), c.want_log_lines);
}

// ReadWhileClearing fails on the second read, before anything is written or logged. Write fails
// after only the "sending" line. ReadWhileWaiting lets the two clearing reads and two wait reads
// through, then fails on the fifth, after both pre-wait log lines.
INSTANTIATE_TEST_SUITE_P(Table, ExchangePortFailure,
                         ::testing::Values(PortFailureCase{"ReadWhileClearing", 1, 0, 0},
                                           PortFailureCase{"Write", -1, 0, 1},
                                           PortFailureCase{"ReadWhileWaiting", 4, 1, 2}),
                         [](const ::testing::TestParamInfo<PortFailureCase>& info) {
                           return std::string(info.param.name);
                         });

// A stopping server must not wait out a dialogue of many seconds: the request
// ends the exchange at its next poll, and the dialogue with it (no Ctrl-Z, no
// second ATE0 as after a silent modem).
TEST(ExchangeStop, StopRequestedWhileWaitingEndsTheDialogueAtTheNextPoll) {
  ScriptedLink s;
  CancellationSource stop;
  // The link carries the token the exchange checks at each poll.
  s.link.cancel = stop.token();
  s.port.respond = [&](const std::string&) {
    // The stop is requested the moment the first command is written.
    stop.Request();
    return std::vector<std::string>{};
  };
  // With no init commands, the dialogue still begins with ATE0; the stop makes it return the
  // aborted-operation result.
  EXPECT_EQ(SendATCommandInitStrings(s.link, {}, u""),
            HRESULT_FROM_WIN32(win32::kOperationAborted));
  EXPECT_EQ(s.port.written, std::vector<std::string>{"ATE0\r"});
  EXPECT_EQ(s.clock.sleeps, 2);  // the clearing polls before the write
  // The last log line names the stop as the reason.
  EXPECT_EQ(s.log.lines.back(), "Error: AT command exchange cancelled: the server is stopping");
}

TEST(ExchangeCommand, EndsAtItsFirstNul) {
  ScriptedLink s;
  // A reply without a line end still matches.
  s.port.respond = [](const std::string&) { return std::vector<std::string>{"OK"}; };
  // The five-byte string holds a NUL after "AT"; only the part before it is written and logged.
  EXPECT_EQ(SendATCommand(s.link, std::string("AT\0+X", 5), "OK", 100), S_OK);
  EXPECT_EQ(s.port.written, std::vector<std::string>{"AT\r"});
  EXPECT_EQ(s.log.lines.front(), "Info: sending AT command:AT<CR>");
}

}  // namespace
}  // namespace tarvel
