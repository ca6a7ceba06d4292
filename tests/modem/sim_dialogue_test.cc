// The start-up dialogue against the modem simulator in its different states,
// over real ptys and in real time. A registration that never comes (13 s of
// polling) is covered over a scripted modem instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "modem/sms_send.h"
#include "modem/startup_dialogue.h"
#include "scripted_port.h"
#include "sim_link.h"

namespace tarvel {
namespace {

using gsmsim::Registration;
using gsmsim::SimState;
using testing::SimLink;

struct SimCase {
  const char* name;
  SimState sim;
  Registration registration;
  int searching_queries;
  std::u16string init;
  HRESULT want;
  std::vector<std::string> want_commands;
  const char* want_line;  // logged somewhere
  const char* not_line;   // never logged (may be empty)
};

const SimCase kCases[] = {
    {"SimReadySkipsThePinAndWaitsAtTheEnd",
     SimState::Ready,
     Registration::Home,
     0,
     u"AT+CPIN=\"1234\"",
     S_OK,
     {"ATE0", "AT+CPIN?", "AT+CREG=1", "AT+CREG?"},
     "Info: Waiting for network registration.",
     "Info: Waiting for network registration after SIM-PIN activation."},
    {"PinIsEnteredThenRestFollowsWithoutSecondWait",
     SimState::PinRequired,
     Registration::Home,
     0,
     u"AT+CPIN=\"1234\";AT+CMGF=1",
     S_OK,
     {"ATE0", "AT+CPIN?", "AT+CPIN=\"1234\"", "AT+CREG=1", "AT+CREG?", "AT+CMGF=1"},
     "Info: Waiting for network registration after SIM-PIN activation.",
     "Info: Waiting for network registration."},
    {"LowerCasePinCommandIsRecognised",
     SimState::PinRequired,
     Registration::Home,
     0,
     u"at+cpin=\"1234\"",
     S_OK,
     {"ATE0", "AT+CPIN?", "at+cpin=\"1234\"", "AT+CREG=1", "AT+CREG?"},
     "Info: GSM modem registered to home network.",
     ""},
    {"WrongPinEndsTheDialogue",
     SimState::PinRequired,
     Registration::Home,
     0,
     u"AT+CPIN=\"9999\";AT+CMGF=1",
     E_MODEM_RESPONSE_ERROR,
     {"ATE0", "AT+CPIN?", "AT+CPIN=\"9999\""},
     "Info: sending AT command:AT+CPIN=\"****\"<CR>",
     "Info: GSM modem registered to home network."},
    {"RoamingIsFoundAtAttemptOne",
     SimState::Ready,
     Registration::Roaming,
     0,
     u"",
     S_OK,
     {"ATE0", "AT+CREG=1", "AT+CREG?", "AT+CREG?"},
     "Info: GSM modem registered to roaming network.",
     ""},
    {"SearchingIsAskedAgain",
     SimState::Ready,
     Registration::Searching,
     2,
     u"",
     S_OK,
     {"ATE0", "AT+CREG=1", "AT+CREG?", "AT+CREG?", "AT+CREG?"},
     "Info: GSM modem registered to home network.",
     ""},
};

// Upper-cased for comparison: the simulator may record commands in its own case.
std::vector<std::string> Upper(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(UpperAscii(l));
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SimDialogue, EachSimulatorStateGivesItsCommandsAndResult) {
  std::vector<std::function<void()>> runs;
  for (const SimCase& c : kCases) {
    runs.emplace_back([&c] {
      SCOPED_TRACE(c.name);
      gsmsim::Options options;
      options.sim = c.sim;
      options.registration = c.registration;
      options.searching_queries = c.searching_queries;
      SimLink m(options);
      ASSERT_TRUE(m.ok());
      const std::vector<ModemProfile> profiles = {{u"GSM", c.init, 1}};
      EXPECT_EQ(SendATCommandInitStrings(m.link, profiles, u"GSM"), c.want);
      EXPECT_EQ(Upper(m.sim.Commands()), Upper(c.want_commands));
      EXPECT_TRUE(Contains(m.log.lines, c.want_line));
      if (*c.not_line != '\0') {
        EXPECT_FALSE(Contains(m.log.lines, c.not_line));
      }
      for (const std::string& line : m.log.lines) {
        EXPECT_EQ(line.find("1234"), std::string::npos) << line;
        EXPECT_EQ(line.find("9999"), std::string::npos) << line;
      }
    });
  }
  testing::RunSideBySide(runs);
}

// A send that failed after the prompt leaves the modem typing a message: the
// dialogue's ATE0 goes into that message without an OK, Ctrl-Z ends it, and the
// second ATE0 brings the modem back.
TEST(SimDialogue, ModemLeftAtThePromptGetsCtrlZAndASecondEchoOff) {
  SimLink m;
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(SendATCommand(m.link, "ATE0", "OK", 500), S_OK);
  ASSERT_EQ(SendATCommand(m.link, "AT+CMGF=1", "OK", 500), S_OK);
  ASSERT_EQ(SendATCommand(m.link, "AT+CMGS=\"123\"", ">", 500), S_OK);
  const std::vector<ModemProfile> profiles;
  m.log.lines.clear();
  EXPECT_EQ(SendATCommandInitStrings(m.link, profiles, u"GSM"), S_OK);
  // The modem answers the typed line with a fresh prompt, not with OK.
  EXPECT_EQ(m.log.lines[3], "Error: Unexpected response from modem after 500 ms: <CR><LF>> ");
  EXPECT_EQ(m.log.lines[4], "Info: sending AT command:<CTRL-Z><CR>");
  EXPECT_EQ(Upper(m.sim.Commands()),
            (std::vector<std::string>{"ATE0", "AT+CMGF=1", "AT+CMGS=\"123\"", "ATE0", "AT+CREG=1",
                                      "AT+CREG?"}));
  EXPECT_NE(m.sim.Transcript().find("<CTRL-Z>"), std::string::npos);
}

}  // namespace
}  // namespace tarvel
