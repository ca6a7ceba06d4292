// Every fault the simulator can play, seen on the wire. Silence is shown by
// order, never by waiting: the next answered command arrives with nothing
// before it.
#include "sim_fixture.h"

namespace gsmsim::testing {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Options WithFaults(const Faults& f) {
  Options o;
  o.faults = f;
  return o;
}

TEST_F(SimTest, SilentModemAnswersNothingNotEvenTheEcho) {
  Faults f;
  f.silent = true;
  Start(WithFaults(f));
  line->Send("AT\rATE0\r");
  ASSERT_TRUE(sim->WaitForCommands(2, std::chrono::seconds(3)));
  sim->SetFaults(Faults{});
  // Echo is still on: ATE0 was never carried out either.
  EXPECT_EQ(line->Exchange("AT"), "AT\r\r\nOK\r\n");
  EXPECT_EQ(sim->Commands(), (std::vector<std::string>{"AT", "ATE0", "AT"}));
}

TEST_F(SimTest, ErrorForANamedCommandOnly) {
  Faults f;
  f.error_for = {"AT+CMGF"};
  Start(WithFaults(f));
  Prepare({"AT+CSCS=\"GSM\""});
  EXPECT_EQ(line->Exchange("AT+CMGF=1", "ERROR\r\n"), "\r\nERROR\r\n");
  EXPECT_EQ(line->Exchange("at+cmgf?", "ERROR\r\n"), "\r\nERROR\r\n");
}

TEST_F(SimTest, CmsErrorEndsEverySend) {
  Faults f;
  f.cms_error = 500;
  Start(WithFaults(f));
  Prepare({"AT+CMGF=1"});
  ASSERT_EQ(line->Exchange("AT+CMGS=\"0170\"", "> "), "\r\n> ");
  EXPECT_EQ(line->Exchange("hello\x1A", "500\r\n"), "\r\n+CMS ERROR: 500\r\n");
  EXPECT_TRUE(sim->Outbox().empty());
}

TEST_F(SimTest, ReplyDelayHoldsTheResultButNotTheEcho) {
  Faults f;
  f.reply_delay_ms = 300;
  Start(WithFaults(f));
  auto sent = Clock::now();
  line->Send("AT\r");
  EXPECT_EQ(line->ReadUntil("AT\r"), "AT\r");
  EXPECT_EQ(line->ReadUntil("OK\r\n"), "\r\nOK\r\n");
  EXPECT_GE(MsSince(sent), 300);
}

TEST_F(SimTest, CmgsDelayHoldsOnlyTheSendResult) {
  Faults f;
  f.cmgs_delay_ms = 300;
  Start(WithFaults(f));
  Prepare({"AT+CMGF=1"});
  ASSERT_EQ(line->Exchange("AT+CMGS=\"0170\"", "> "), "\r\n> ");
  auto sent = Clock::now();
  EXPECT_EQ(line->Exchange("hello\x1A"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  EXPECT_GE(MsSince(sent), 300);
  EXPECT_EQ(sim->Outbox().size(), 1u);  // there as soon as the reply is
}

TEST_F(SimTest, FloodSendsUnsolicitedLinesBetweenReplies) {
  Faults f;
  f.flood_interval_ms = 20;
  Start(WithFaults(f));
  std::string got = line->ReadUntil("RING\r\n");
  EXPECT_NE(got.find("\r\n+CMTI: \"SM\","), std::string::npos) << got;
  line->Send("ATE0\r");
  EXPECT_NE(line->ReadUntil("\r\nOK\r\n").find("\r\nOK\r\n"), std::string::npos);
}

TEST_F(SimTest, GarbageFloodIsLineNoiseThatSpellsNoResult) {
  Faults f;
  f.flood_interval_ms = 10;
  f.garbage = true;
  Start(WithFaults(f));
  std::string noise = line->ReadAtLeast(64);
  ASSERT_GE(noise.size(), 64u);
  for (char c : noise) EXPECT_FALSE(c >= 0x20 && c <= 0x7E) << "printable " << c;
}

TEST_F(SimTest, CpinReadyWithoutTheOkAfterIt) {
  Faults f;
  f.cpin_without_ok = true;
  Start(WithFaults(f));
  line->Send("AT+CPIN?\r");
  std::string got = line->ReadUntil("READY\r\n");
  line->Send("AT\r");
  got += line->ReadUntil("OK\r\n");
  EXPECT_EQ(got, "AT+CPIN?\r\r\n+CPIN: READY\r\nAT\r\r\nOK\r\n");
}

class EchoText : public SimTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EchoText, TypedTextComesBackOnlyWithTheFault) {
  Faults f;
  f.echo_text = GetParam();
  Start(WithFaults(f));
  Prepare({"AT+CMGF=1"});
  ASSERT_EQ(line->Exchange("AT+CMGS=\"0170\"", "> "), "\r\n> ");
  std::string reply = "\r\n+CMGS: 1\r\n\r\nOK\r\n";
  EXPECT_EQ(line->Exchange("Hi\x1A"), (GetParam() ? "Hi" : "") + reply);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithout, EchoText, ::testing::Bool());

TEST_F(SimTest, HangupAfterNCommandsAndPluggedInAgain) {
  Faults f;
  f.hangup_after = 2;
  Start(WithFaults(f));
  EXPECT_EQ(line->Exchange("ATE0"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(line->Exchange("AT"), "\r\nOK\r\n");  // the last reply arrives whole
  EXPECT_TRUE(line->WaitForHangup(std::chrono::seconds(3)));

  sim->SetFaults(Faults{});
  line = std::make_unique<ModemLine>(sim->device_path());
  EXPECT_EQ(line->Exchange("AT"), "AT\r\r\nOK\r\n");  // powered on afresh: echo again
}

// A modem that cannot take the text it prompted for: it stops reading, or
// sends XOFF. Setting the faults again ends the stall and drops the message,
// so the next command line is a command again, not more text.
TEST_F(SimTest, StallAfterThePromptHoldsTheTextUntilTheFaultsAreSetAgain) {
  for (const bool xoff : {false, true}) {
    SCOPED_TRACE(xoff ? "XOFF" : "deaf");
    Faults f;
    (xoff ? f.xoff_after_prompt : f.deaf_after_prompt) = true;
    Start(WithFaults(f));
    Prepare({"AT+CMGF=1"});
    const std::string prompt = xoff ? "\r\n> \x13" : "\r\n> ";
    ASSERT_EQ(line->Exchange("AT+CMGS=\"0170\"", prompt), prompt);
    if (!xoff) line->Send("Hi\x1A");
    sim->SetFaults(Faults{});
    if (xoff) {
      EXPECT_EQ(line->ReadUntil("\x11"), "\x11");
    }
    // Nothing answers the text, not even late: the OK comes first.
    EXPECT_EQ(line->Exchange("AT"), "\r\nOK\r\n");
    EXPECT_TRUE(sim->Outbox().empty());
    EXPECT_EQ(sim->Transcript().find("Hi"), std::string::npos) << sim->Transcript();
    EXPECT_NE(sim->Transcript().find("stall after the prompt ended"), std::string::npos);
  }
}

}  // namespace
}  // namespace gsmsim::testing
