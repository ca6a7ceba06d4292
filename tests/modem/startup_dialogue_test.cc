// The start-up dialogue and the dispatch over a scripted modem on a FakeClock:
// the cases that take many seconds of polling in real time (a registration
// that never comes) or need a modem to misbehave in one precise place.
#include "modem/startup_dialogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.h"
#include "scripted_port.h"

namespace tarvel {
namespace {

using testing::ScriptedLink;

// A modem that answers the dialogue's commands. Lines end with "\r".
struct ScriptedGsm {
  // Decides whether AT+CPIN? reports SIM PIN or READY. The right PIN clears it.
  bool pin_required = false;
  // Accepted either quoted or bare after AT+CPIN=.
  std::string pin = "1234";
  // What each AT+CREG? reports ("1" home, "5" roaming, "3" denied); the last
  // entry repeats. "silent" answers nothing, "error" answers ERROR.
  std::vector<std::string> creg = {"1"};
  // Counts down once per unanswered ATE0. Once it reaches 0, ate0_error chooses between ERROR and
  // OK.
  int ate0_silent = 0;  // how many ATE0 go unanswered
  bool ate0_error = false;
  std::string cpin_query = "";  // "silent" or "error" to misbehave on AT+CPIN?
  // The number of AT+CREG? answered so far, which is also the next index into creg.
  std::size_t creg_queries = 0;

  // Drops the final "\r" and upper-cases, so lower-case commands match. Any command without its
  // own rule, a correct PIN and an ATE0 with no fault set all fall through to a bare OK.
  std::vector<std::string> Answer(const std::string& line) {
    const std::string cmd = UpperAscii(line.substr(0, line.size() - 1));
    auto final_ok = [](const std::string& info) {
      return std::vector<std::string>{"\r\n" + info + "\r\n\r\nOK\r\n"};
    };
    if (cmd == "ATE0") {
      if (ate0_silent > 0) {
        --ate0_silent;
        return {};
      }
      if (ate0_error) return {"\r\nERROR\r\n"};
    }
    // Ctrl-Z is never answered, so the echo-off retry always sees silence after it.
    if (cmd == "\x1A") return {};
    if (cmd == "AT+CPIN?") {
      if (cpin_query == "silent") return {};
      if (cpin_query == "error") return {"\r\n+CME ERROR: 10\r\n"};
      return final_ok(pin_required ? "+CPIN: SIM PIN" : "+CPIN: READY");
    }
    if (cmd.rfind("AT+CPIN=", 0) == 0) {
      // A wrong PIN gets +CME ERROR: 16 and leaves pin_required set.
      if (cmd != "AT+CPIN=\"" + pin + "\"" && cmd != "AT+CPIN=" + pin) {
        return {"\r\n+CME ERROR: 16\r\n"};
      }
      pin_required = false;
    }
    if (cmd == "AT+CREG?") {
      // The index is clamped so the last entry repeats: with {"2", "silent"}, the first query
      // reports 2 and every later one is silent.
      const std::string& state = creg[std::min(creg_queries++, creg.size() - 1)];
      if (state == "silent") return {};
      if (state == "error") return {"\r\nERROR\r\n"};
      return final_ok("+CREG: 1," + state);
    }
    return {"\r\nOK\r\n"};
  }
};

// An "Other" profile comes before "GSM", so the run must pick the init string by the current name.
struct Rig {
  explicit Rig(std::u16string init) {
    profiles = {{u"Other", u"AT+NOPE"}, {u"GSM", std::move(init)}};
  }
  HRESULT Run() {
    // The responder is installed at each Run and answers through gsm, so the scripted state
    // carries over between lines of one dialogue.
    s.port.respond = [this](const std::string& line) { return gsm.Answer(line); };
    return SendATCommandInitStrings(s.link, profiles, current);
  }
  // Counts exact matches, so the trailing "\r" must be part of line.
  std::size_t Count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(s.port.written.begin(), s.port.written.end(), line));
  }
  bool Logged(const std::string& line) const {
    return std::find(s.log.lines.begin(), s.log.lines.end(), line) != s.log.lines.end();
  }
  ScriptedLink s;
  ScriptedGsm gsm;
  std::vector<ModemProfile> profiles;
  std::u16string current = u"GSM";
};

// ';' separates commands. Empty commands between separators are kept, a trailing ';' adds none,
// ";" alone gives one empty command, and blanks are not trimmed.
TEST(InitString, SplitKeepsEmptyCommandsButNotATrailingOne) {
  const struct {
    const char* init;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},          {"A;B", {"A", "B"}}, {"A;;B", {"A", "", "B"}},  {"A;", {"A"}},
      {";A", {"", "A"}}, {";", {""}},         {" A ; B", {" A ", " B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitInitString(c.init), c.want) << c.init;
}

// Names match exactly and case-sensitively, and the last matching profile wins. With no match the
// result is an empty string.
TEST(InitString, ProfileIsMatchedExactlyAndTheLastMatchWins) {
  const std::vector<ModemProfile> profiles = {{u"GSM", u"A"}, {u"gsm", u"B"}, {u"GSM", u"C"}};
  EXPECT_EQ(FindInitString(profiles, u"GSM"), "C");
  EXPECT_EQ(FindInitString(profiles, u"gsm"), "B");
  EXPECT_EQ(FindInitString(profiles, u"GSM "), "");
}

// A PIN command is recognised only when its first nine characters are 'AT+CPIN="' in any case. A
// leading blank or an unquoted PIN is not one. MaskPinCommand turns each quoted character into
// '*', keeping the length, in every quoted argument. It also masks the form with a leading blank,
// while other commands pass unchanged.
TEST(InitString, PinCommandIsRecognisedByItsFirstNineCharacters) {
  EXPECT_TRUE(IsPinCommand("AT+CPIN=\"1234\""));
  EXPECT_TRUE(IsPinCommand("at+cPin=\""));
  EXPECT_FALSE(IsPinCommand(" AT+CPIN=\"1234\""));
  EXPECT_FALSE(IsPinCommand("AT+CPIN=1234"));
  EXPECT_FALSE(IsPinCommand("AT+CPIN?"));
  EXPECT_EQ(MaskPinCommand("at+cpin=\"1234\""), "at+cpin=\"****\"");
  EXPECT_EQ(MaskPinCommand(" AT+CPIN=\"12345678\",\"0000\""), " AT+CPIN=\"********\",\"****\"");
  EXPECT_EQ(MaskPinCommand("AT+CSCA=\"+491710760000\""), "AT+CSCA=\"+491710760000\"");
}

// The SIM PIN answer to the inserted AT+CPIN? is logged as an error, yet the dialogue goes on to
// send the PIN and then waits for registration.
TEST(StartupDialogue, PinPathLogsEveryStepWithThePinMasked) {
  Rig r(u"AT+CPIN=\"1234\"");
  r.gsm.pin_required = true;
  EXPECT_EQ(r.Run(), S_OK);
  const std::string ok = "Info: Modem responded as expted: '<CR><LF>OK<CR><LF>'";
  const std::string wait_ok =
      "Info: AT command successfully written to port, waiting for response 'OK'";
  EXPECT_EQ(
      r.s.log.lines,
      (std::vector<std::string>{
          "Info: SendATCommandInitStrings.",
          "Info: sending AT command:ATE0<CR>",
          wait_ok,
          ok,
          "Info: Identified AT+PIN command in init string -> inserting AT+PIN? request command.",
          "Info: sending AT command:AT+CPIN?<CR>",
          "Info: AT command successfully written to port, waiting for response '+CPIN: READY'",
          "Error: Unexpected response from modem after 500 ms: <CR><LF>+CPIN: SIM "
          "PIN<CR><LF><CR><LF>OK<CR><LF>",
          "Info: sending AT command:AT+CPIN=\"****\"<CR>",
          wait_ok,
          ok,
          "Info: sending AT command:AT+CREG=1<CR>",
          wait_ok,
          ok,
          "Info: Waiting for network registration after SIM-PIN activation.",
          "Info: sending AT command:AT+CREG?<CR>",
          "Info: AT command successfully written to port, waiting for response '+CREG: 1,1'",
          "Info: Modem responded as expted: '<CR><LF>+CREG: 1,1<CR><LF><CR><LF>OK<CR><LF>'",
          "Info: GSM modem registered to home network.",
      }));
  // Only the log is masked; the modem receives the PIN itself.
  EXPECT_EQ(r.s.port.written[2], "AT+CPIN=\"1234\"\r");
}

TEST(StartupDialogue, InitCommandsAreSentAsWrittenEmptyOnesIncluded) {
  Rig r(u";AT+CMGF=1;;at+cpin=\"1234\"; AT+CPIN=\"1234\";AT+CSQ;");
  r.gsm.pin_required = true;
  EXPECT_EQ(r.Run(), S_OK);
  // The lower-case PIN command is recognised and sent as written; the one
  // after a blank is an ordinary command; after the PIN and its registration
  // the rest follows without a second wait.
  EXPECT_EQ(r.s.port.written,
            (std::vector<std::string>{"ATE0\r", "\r", "AT+CMGF=1\r", "\r", "AT+CPIN?\r",
                                      "at+cpin=\"1234\"\r", "AT+CREG=1\r", "AT+CREG?\r",
                                      " AT+CPIN=\"1234\"\r", "AT+CSQ\r"}));
  // No log line may carry the PIN, in either the recognised or the ordinary command.
  for (const std::string& line : r.s.log.lines)
    EXPECT_EQ(line.find("1234"), std::string::npos) << line;
  // The wait after the PIN stands in for the plain registration wait at the end of the dialogue.
  EXPECT_FALSE(r.Logged("Info: Waiting for network registration."));
}

TEST(StartupDialogue, RejectedPinIsNotSentAgainWhileTheCommandStaysTheSame) {
  // The recognised PIN command, and one sent without the SIM state query.
  for (const char16_t* init : {u"AT+CPIN=\"0000\"", u"AT+CPIN=0000"}) {
    SCOPED_TRACE(ToUtf8(init));
    Rig r(init);
    r.gsm.pin_required = true;
    std::string rejected;
    r.s.port.respond = [&r](const std::string& line) { return r.gsm.Answer(line); };
    // rejected keeps the refused command between runs; each run reads it and may set it.
    auto run = [&] { return SendATCommandInitStrings(r.s.link, r.profiles, r.current, &rejected); };

    EXPECT_EQ(run(), E_MODEM_RESPONSE_ERROR);
    EXPECT_EQ(rejected, ToUtf8(init));
    EXPECT_TRUE(r.Logged(
        "Error: The modem rejected '" + MaskPinCommand(ToUtf8(init)) +
        "': it is not sent again until the init string changes or Init reloads the settings."));
    // Both later runs fail without writing the command, so it goes out only once.
    for (int again = 0; again < 2; ++again) EXPECT_EQ(run(), E_MODEM_RESPONSE_ERROR);
    EXPECT_EQ(r.Count(ToUtf8(init) + "\r"), 1u);
    EXPECT_TRUE(r.Logged("Error: Not sending '" + MaskPinCommand(ToUtf8(init)) +
                         "': the modem rejected this PIN before, and three wrong PINs lock the "
                         "SIM. Correct the init string or the SIM, then call Init."));
    for (const std::string& line : r.s.log.lines) {
      EXPECT_EQ(line.find("0000"), std::string::npos) << line;
    }

    // A corrected init string is another command: it is sent.
    r.profiles[1].Init = u"AT+CPIN=\"1234\"";
    // The unquoted variant is corrected in its own form, so it stays an ordinary command.
    if (init == std::u16string(u"AT+CPIN=0000")) r.profiles[1].Init = u"AT+CPIN=1234";
    r.gsm.pin = "1234";
    EXPECT_EQ(run(), S_OK);
  }
}

// want_queries counts AT+CREG? lines. want_failed_line says whether the "failed to register" line
// must appear, which it does not when a query times out or gets ERROR.
struct RegistrationFailureCase {
  const char* name;
  bool pin_path;
  std::vector<std::string> creg;
  HRESULT want;
  std::size_t want_queries;
  bool want_failed_line;
};

class RegistrationFailure : public ::testing::TestWithParam<RegistrationFailureCase> {};

TEST_P(RegistrationFailure, DialogueEndsAfterTheLastQuery) {
  const RegistrationFailureCase& c = GetParam();
  Rig r(c.pin_path ? u"AT+CPIN=\"1234\";AT+CSQ" : u"");
  r.gsm.pin_required = c.pin_path;
  r.gsm.creg = c.creg;
  // After the PIN one query fewer is sent (10 against 11), as the table's counts show.
  EXPECT_EQ(r.Run(), c.want);
  EXPECT_EQ(r.Count("AT+CREG?\r"), c.want_queries);
  EXPECT_EQ(r.s.port.written.back(), "AT+CREG?\r");  // nothing after the failure
  EXPECT_EQ(r.Logged("Error: GSM modem failed to register to a network."), c.want_failed_line);
  // The dialogue's last log line must be an error, whatever ended it.
  EXPECT_EQ(r.s.log.lines.back().rfind("Error: ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationFailure,
    ::testing::Values(
        RegistrationFailureCase{"DeniedAtTheEnd", false, {"3"}, E_SMS_NOT_REGISTERED, 11, true},
        RegistrationFailureCase{"DeniedAfterThePin", true, {"3"}, E_SMS_NOT_REGISTERED, 10, true},
        // Home reported only at odd attempts is never taken: those look for roaming.
        RegistrationFailureCase{"HomeOnlyAtOddAttempts",
                                false,
                                {"2", "1", "2", "1", "2", "1", "2", "1", "2", "1", "2"},
                                E_SMS_NOT_REGISTERED,
                                11,
                                true},
        RegistrationFailureCase{
            "SilentModem", false, {"2", "silent"}, E_MODEM_RESPONSE_TIMEOUT, 2, false},
        RegistrationFailureCase{"ErrorAnswer", true, {"error"}, E_MODEM_RESPONSE_ERROR, 1, false}),
    [](const ::testing::TestParamInfo<RegistrationFailureCase>& info) {
      return std::string(info.param.name);
    });

struct EchoOffCase {
  const char* name;
  int ate0_silent;
  bool ate0_error;
  HRESULT want;
  std::vector<std::string> want_written;
};

class EchoOff : public ::testing::TestWithParam<EchoOffCase> {};

// Silence on ATE0 gets a Ctrl-Z and one more ATE0, and a second silence ends the dialogue with a
// timeout. An ERROR answer ends it at once with no retry. With an empty init string, a successful
// run ends with AT+CREG=1 and one registration query.
TEST_P(EchoOff, SilentModemGetsCtrlZAndASecondChance) {
  const EchoOffCase& c = GetParam();
  Rig r(u"");
  r.gsm.ate0_silent = c.ate0_silent;
  r.gsm.ate0_error = c.ate0_error;
  EXPECT_EQ(r.Run(), c.want);
  EXPECT_EQ(r.s.port.written, c.want_written);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EchoOff,
    ::testing::Values(
        // The Ctrl-Z goes unanswered too: its result is not judged.
        EchoOffCase{"SilentOnce",
                    1,
                    false,
                    S_OK,
                    {"ATE0\r", "\x1A\r", "ATE0\r", "AT+CREG=1\r", "AT+CREG?\r"}},
        EchoOffCase{
            "SilentTwice", 2, false, E_MODEM_RESPONSE_TIMEOUT, {"ATE0\r", "\x1A\r", "ATE0\r"}},
        EchoOffCase{"ErrorGetsNoSecondChance", 0, true, E_MODEM_RESPONSE_ERROR, {"ATE0\r"}}),
    [](const ::testing::TestParamInfo<EchoOffCase>& info) { return std::string(info.param.name); });

// Whether AT+CPIN? goes silent or errs, the dialogue stops after it, so the PIN is never written.
TEST(StartupDialogue, SimStateQueryFailureEndsBeforeThePin) {
  for (const char* misbehaviour : {"silent", "error"}) {
    Rig r(u"AT+CPIN=\"1234\"");
    r.gsm.pin_required = true;
    r.gsm.cpin_query = misbehaviour;
    EXPECT_EQ(r.Run(), std::string(misbehaviour) == "silent" ? E_MODEM_RESPONSE_TIMEOUT
                                                             : E_MODEM_RESPONSE_ERROR);
    EXPECT_EQ(r.s.port.written, (std::vector<std::string>{"ATE0\r", "AT+CPIN?\r"}));
  }
}

}  // namespace
}  // namespace tarvel
