// The messages path's start-up dialogue against the modem simulator: which
// commands go out in which SIM and network state, and that it never waits.
#include "modem/channel_dialogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim_link.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using gsmsim::Registration;
using gsmsim::SimState;
using testing::SimLink;

struct DialogueCase {
  const char* name;
  // The simulator's SIM state and network registration for this row.
  SimState sim;
  Registration registration;
  // Init commands joined by ';'; the dialogue sends them one at a time between its own commands.
  const char* init;
  HRESULT want;
  // Every command the simulator received, in order.
  std::vector<std::string> want_commands;
  const char* want_error;  // prefix of *error
};

class ChannelDialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(ChannelDialogue, CommandsAndResult) {
  const DialogueCase& c = GetParam();
  gsmsim::Options options;
  options.sim = c.sim;
  options.registration = c.registration;
  SimLink s(options);
  ASSERT_TRUE(s.ok());
  AtChannel channel(s.port, s.log);
  ChannelDialogueState state;
  std::string error;
  // Each row gets a fresh state, so no earlier refusal or prompt is remembered.
  EXPECT_EQ(RunChannelDialogue(channel, c.init, &state, &error), c.want) << error;
  EXPECT_EQ(s.sim.Commands(), c.want_commands);
  EXPECT_EQ(error.rfind(c.want_error, 0), 0u) << error;
  // The PIN from the init string must never appear in the log, even when it is sent.
  for (const std::string& line : s.log.lines) EXPECT_EQ(line.find("1234"), std::string::npos);
}

// Every row starts with AT+CMGF? and ATE0. An AT+CPIN= init command is preceded by AT+CPIN? and is
// sent only when the SIM asks for the PIN. Success ends with AT+CREG? and AT+CMGF=0, while a
// denied registration, an ERROR or a PUK lock stops at the command that showed it.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelDialogue,
    ::testing::Values(
        DialogueCase{"ReadySimIsNotGivenThePin",
                     SimState::Ready,
                     Registration::Home,
                     "AT+CMEE=1;AT+CPIN=\"1234\"",
                     S_OK,
                     {"AT+CMGF?", "ATE0", "AT+CMEE=1", "AT+CPIN?", "AT+CREG?", "AT+CMGF=0"},
                     ""},
        DialogueCase{"LockedSimGetsThePinOnce",
                     SimState::PinRequired,
                     Registration::Home,
                     "AT+CPIN=\"1234\"",
                     S_OK,
                     {"AT+CMGF?", "ATE0", "AT+CPIN?", "AT+CPIN=\"1234\"", "AT+CREG?", "AT+CMGF=0"},
                     ""},
        DialogueCase{"RoamingIsRegistered",
                     SimState::Ready,
                     Registration::Roaming,
                     "",
                     S_OK,
                     {"AT+CMGF?", "ATE0", "AT+CREG?", "AT+CMGF=0"},
                     ""},
        DialogueCase{"DeniedRegistrationFailsAtOnceWithoutWaiting",
                     SimState::Ready,
                     Registration::Denied,
                     "",
                     E_SMS_NOT_REGISTERED,
                     {"AT+CMGF?", "ATE0", "AT+CREG?"},
                     "not registered: +CREG: "},
        DialogueCase{"InitCommandErrorNamesTheCommand",
                     SimState::Ready,
                     Registration::Home,
                     "AT+BOGUS",
                     E_MODEM_RESPONSE_ERROR,
                     {"AT+CMGF?", "ATE0", "AT+BOGUS"},
                     "AT+BOGUS: ERROR"},
        DialogueCase{"PukLockedSimIsNotGivenThePin",
                     SimState::PukRequired,
                     Registration::Home,
                     "AT+CPIN=\"1234\"",
                     E_MODEM_RESPONSE_ERROR,
                     {"AT+CMGF?", "ATE0", "AT+CPIN?"},
                     "SIM not ready: +CPIN: SIM PUK"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelDialogueState, RefusedPinIsNeverEnteredAgain) {
  gsmsim::Options options;
  options.sim = SimState::PinRequired;
  // The simulator expects another PIN, so the one in the init string is refused.
  options.pin = "9999";
  SimLink s(options);
  ASSERT_TRUE(s.ok());
  AtChannel channel(s.port, s.log);
  ChannelDialogueState state;
  std::string error;
  EXPECT_EQ(RunChannelDialogue(channel, "AT+CMEE=1;AT+CPIN=\"1234\"", &state, &error),
            E_MODEM_RESPONSE_ERROR);
  // The refusal is kept in the shared state for later runs.
  EXPECT_TRUE(state.pin_refused);
  const std::size_t after_first = s.sim.Commands().size();
  // With the same state, this run stops before the PIN would be sent.
  EXPECT_EQ(RunChannelDialogue(channel, "AT+CMEE=1;AT+CPIN=\"1234\"", &state, &error),
            E_MODEM_RESPONSE_ERROR);
  EXPECT_EQ(error, "SIM PIN refused earlier: not entered again");
  const std::vector<std::string> commands = s.sim.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+CPIN=\"1234\""), 1);
  EXPECT_EQ(commands.size(), after_first + 3);  // ATE0, AT+CMEE=1, AT+CPIN?
}

TEST(ChannelDialogueState, ModemLeftAtThePromptIsEscapedNotSent) {
  SimLink s;
  ASSERT_TRUE(s.ok());
  AtChannel channel(s.port, s.log);
  // Leaves the simulated modem waiting for a message body.
  ASSERT_TRUE(channel.Command("AT+CMGS=20", 2s, true).outcome == AtOutcome::kPrompt);
  ChannelDialogueState state;
  // Tells the dialogue that the modem may be at that prompt.
  state.maybe_at_prompt = true;
  std::string error;
  EXPECT_EQ(RunChannelDialogue(channel, "", &state, &error), S_OK) << error;
  EXPECT_FALSE(state.maybe_at_prompt);
  // Nothing was taken as a message, so none of the dialogue's commands became a body.
  EXPECT_TRUE(s.sim.Outbox().empty());
}

// With a modem that answers at once, a dialogue takes as long as its answers:
// a single fixed pause per command would multiply into seconds here.
TEST(ChannelDialogueState, TwentyDialoguesTakeWellUnderASecondEach) {
  SimLink s;
  ASSERT_TRUE(s.ok());
  AtChannel channel(s.port, s.log);
  ChannelDialogueState state;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  // The same channel and state over twenty runs; 3 s for all of them bounds the average at 150 ms
  // per run.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(RunChannelDialogue(channel, "AT+CMEE=1;AT+CPIN=\"1234\"", &state, &error), S_OK)
        << error;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace tarvel
