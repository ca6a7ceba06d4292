// The event-driven exchange against a modem scripted on a pty: what counts as
// the answer, what is set aside, and how each wait ends.
#include "modem/at_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "modem/channel_dialogue.h"
#include "support/fakes.h"
#include "support/pty.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::MemoryLog;
using testing::PtyPair;

// The modem's side: for each step, read until `until` arrives, then send the
// reply in the given pieces (each its own write, so that the channel sees an
// answer cut anywhere).
struct Step {
  // The text the modem side reads up to before replying; the tests use the command's CR, or the
  // Ctrl-Z that ends a message body.
  std::string until;
  // Reply pieces; with an empty list the step only reads and sends nothing.
  std::vector<std::string> pieces;
};

// Plays the modem on the pty's master side from a thread started in the constructor. Destroying it
// joins that thread, so a scope around the channel call ends only after the whole script has run.
class ScriptedModem {
 public:
  ScriptedModem(PtyPair& pty, std::vector<Step> steps)
      : thread_([&pty, steps = std::move(steps), this] {
          for (const Step& s : steps) {
            // Collects everything the modem side read; ReadUntil waits at most 5 s for the marker.
            received += pty.ReadUntil(s.until, 5s);
            for (const std::string& piece : s.pieces) {
              pty.Send(piece);
              // Pauses only when the reply has several pieces, so that each piece reaches the port
              // in its own read; a single piece goes out at once.
              if (s.pieces.size() > 1) std::this_thread::sleep_for(2ms);  // separate reads
            }
          }
        }) {}
  ~ScriptedModem() { thread_.join(); }
  std::string received;

 private:
  // Declared after received, so that member exists before the thread that appends to it starts.
  std::thread thread_;
};

// One pty with the channel on its slave end. Members are built in declaration order, so port and
// log exist before channel takes them.
struct Rig {
  PtyPair pty;
  CSerial port;
  MemoryLog log;
  AtChannel channel{port, log};
  // Opens the slave path converted to UTF-16; a failed open is reported, but the rig is still
  // built.
  Rig() { EXPECT_EQ(port.Open(ToUtf16(pty.slave_path()), 0, 0, false), 0); }
  // Waits until bytes written by the modem side have reached the port.
  void WaitReadable() {
    // Blocks up to 5 s until the port's descriptor is readable; exactly one ready descriptor is
    // required, otherwise the calling test stops.
    pollfd p{port.PortHandle, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }
};

// One row of the table: the command, what the modem sends back after it, and what the reply and
// the set-aside list must then hold.
struct CommandCase {
  const char* name;
  const char* command;
  // Passed to Command as its third argument; it is set for the AT+CMGS= rows, whose answer may be
  // a "> " prompt.
  bool want_prompt;
  std::vector<std::string> pieces;
  AtOutcome outcome;
  // The number from a +CMS or +CME error; -1 where the reply carries none, including the verbose
  // +CME ERROR text.
  int code;
  // The answer's information lines, with the echo, blank lines and the final result left out.
  std::vector<std::string> lines;
  std::vector<std::string> unsolicited;  // line, then "|" and the PDU line when there is one
};

class ChannelCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ChannelCommand, AnswerLinesAndSetAside) {
  const CommandCase& c = GetParam();
  Rig rig;
  AtReply reply;
  {
    // The script waits for the command's CR, so no part of the reply can arrive before the command
    // is written.
    ScriptedModem modem(rig.pty, {{"\r", c.pieces}});
    reply = rig.channel.Command(c.command, 2s, c.want_prompt);
  }
  // On failure, the reply's own description for a 2 s deadline is printed.
  EXPECT_EQ(reply.outcome, c.outcome) << reply.Describe(2s);
  EXPECT_EQ(reply.code, c.code);
  EXPECT_EQ(reply.lines, c.lines);
  std::vector<std::string> aside;
  // Flattens each set-aside item into the table's form; for example, a +CDS header with its PDU
  // line becomes "+CDS: 25|" followed by the PDU.
  for (const Unsolicited& u : rig.channel.unsolicited())
    aside.push_back(u.pdu.empty() ? u.line : u.line + "|" + u.pdu);
  EXPECT_EQ(aside, c.unsolicited);
}

// The PDU line that follows "+CDS: 25" in the status-report row; it is compared only as text.
const char kCds[] = "07914477790000220006E50B914477795999F9420122135730004201221357300000";

// Each row runs as its own test, named by its name field.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelCommand,
    ::testing::Values(
        CommandCase{"Ok", "AT", false, {"\r\nOK\r\n"}, AtOutcome::kOk, -1, {}, {}},
        CommandCase{"EchoIsNotAnInformationLine",
                    "AT+CMGF=0",
                    false,
                    {"AT+CMGF=0\r\r\nOK\r\n"},
                    AtOutcome::kOk,
                    -1,
                    {},
                    {}},
        CommandCase{"AnswerCutIntoSingleBytes",
                    "AT+CREG?",
                    false,
                    {"\r", "\n+", "CREG: 0", ",1\r", "\n\r\nO", "K", "\r\n"},
                    AtOutcome::kOk,
                    -1,
                    {"+CREG: 0,1"},
                    {}},
        // +CREG: is the answer of AT+CREG? but an unsolicited code anywhere else.
        CommandCase{"RegistrationCodeDuringAnotherCommandIsSetAside",
                    "AT+CMGF=0",
                    false,
                    {"\r\n+CREG: 1\r\n\r\nOK\r\n"},
                    AtOutcome::kOk,
                    -1,
                    {},
                    {"+CREG: 1"}},
        CommandCase{"StatusReportKeepsItsPduLineAndOkStillEndsTheAnswer",
                    "AT",
                    false,
                    {std::string("\r\n+CDS: 25\r\n") + kCds + "\r\n\r\n+CMTI: \"SM\",3\r\n",
                     "\r\nRING\r\n\r\nOK\r\n"},
                    AtOutcome::kOk,
                    -1,
                    {},
                    {std::string("+CDS: 25|") + kCds, "+CMTI: \"SM\",3", "RING"}},
        CommandCase{"TextModeStatusReportIsOneLine",
                    "AT",
                    false,
                    {"\r\n+CDS: 6,12,\"+4917\",145,\"24/01/01,10:00:00+04\"\r\n\r\nOK\r\n"},
                    AtOutcome::kOk,
                    -1,
                    {},
                    {"+CDS: 6,12,\"+4917\",145,\"24/01/01,10:00:00+04\""}},
        CommandCase{"CmsErrorWithItsNumber",
                    "AT+CMGS=23",
                    true,
                    {"\r\n+CMS ERROR: 42\r\n"},
                    AtOutcome::kCmsError,
                    42,
                    {},
                    {}},
        CommandCase{"CmeErrorWithItsNumber",
                    "AT+CPIN=\"1111\"",
                    false,
                    {"\r\n+CME ERROR: 16\r\n"},
                    AtOutcome::kCmeError,
                    16,
                    {},
                    {}},
        CommandCase{"VerboseCmeErrorHasNoNumber",
                    "AT+CPIN?",
                    false,
                    {"\r\n+CME ERROR: SIM not inserted\r\n"},
                    AtOutcome::kCmeError,
                    -1,
                    {},
                    {}},
        CommandCase{"PlainError", "ATX9", false, {"\r\nERROR\r\n"}, AtOutcome::kError, -1, {}, {}},
        CommandCase{
            "PromptWithoutLineEnd", "AT+CMGS=23", true, {"\r\n> "}, AtOutcome::kPrompt, -1, {}, {}},
        CommandCase{
            "PromptWithoutBlank", "AT+CMGS=23", true, {"\r\n>"}, AtOutcome::kPrompt, -1, {}, {}},
        // A "+CMGS:" outside a body's wait answers a body whose deadline
        // passed: it and its OK are not this command's answer.
        CommandCase{"LateCmgsAndItsOkAreNotTheAnswer",
                    "AT+CREG?",
                    false,
                    {"\r\n+CMGS: 7\r\n\r\nOK\r\n", "\r\n+CREG: 0,5\r\n\r\nOK\r\n"},
                    AtOutcome::kOk,
                    -1,
                    {"+CREG: 0,5"},
                    {"+CMGS: 7"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes waiting before a command are not its answer: the stale OK is dropped, and the stale +CMTI
// is still set aside.
TEST(Channel, FinalResultThatArrivedBeforeTheCommandIsNotItsAnswer) {
  Rig rig;
  rig.pty.Send("\r\nOK\r\n\r\n+CMTI: \"SM\",1\r\n");
  // Ensures the stale bytes are already readable when Command starts, rather than racing with it.
  rig.WaitReadable();
  AtReply reply;
  {
    ScriptedModem modem(rig.pty, {{"\r", {"\r\n+CREG: 0,1\r\n\r\nOK\r\n"}}});
    reply = rig.channel.Command("AT+CREG?", 2s);
  }
  EXPECT_EQ(reply.outcome, AtOutcome::kOk);
  EXPECT_EQ(reply.lines, std::vector<std::string>{"+CREG: 0,1"});
  ASSERT_EQ(rig.channel.unsolicited().size(), 1u);
  EXPECT_EQ(rig.channel.unsolicited().front().line, "+CMTI: \"SM\",1");
}

// After an ESC the modem's own OK may still be on its way: Sync takes the
// final result only after the query's own line.
TEST(Channel, SyncDropsAnOkThatCameBeforeItsInformationLine) {
  Rig rig;
  AtReply reply;
  {
    // A stray OK comes first, then, in a separate read, the query's line and its own OK.
    ScriptedModem modem(rig.pty, {{"\r", {"\r\nOK\r\n", "\r\n+CMGF: 0\r\n\r\nOK\r\n"}}});
    reply = rig.channel.Sync("AT+CMGF?", 2s);
  }
  EXPECT_EQ(reply.outcome, AtOutcome::kOk);
  EXPECT_EQ(reply.lines, std::vector<std::string>{"+CMGF: 0"});
}

TEST(Channel, BodyGetsItsReferenceAndItsEchoIsIgnored) {
  Rig rig;
  AtReply reply;
  {
    // Waits for the Ctrl-Z that ends the body; the first piece echoes the body and the Ctrl-Z, and
    // the second carries the reference.
    ScriptedModem modem(rig.pty, {{"\x1A", {"0011000B91\x1A\r\n", "\r\n+CMGS: 12\r\n\r\nOK\r\n"}}});
    reply = rig.channel.Body("0011000B91", 2s);
    EXPECT_EQ(reply.outcome, AtOutcome::kOk);
  }
  // Field gives the text after the prefix in the answer line, without the space.
  EXPECT_EQ(reply.Field("+CMGS:"), "12");
  EXPECT_EQ(reply.lines, std::vector<std::string>{"+CMGS: 12"});
}

TEST(Channel, SilenceEndsAtTheDeadlineWithNothingHeard) {
  Rig rig;
  const auto start = std::chrono::steady_clock::now();
  // No modem thread runs, so nothing ever answers.
  const AtReply reply = rig.channel.Command("AT", 100ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.outcome, AtOutcome::kTimeout);
  EXPECT_FALSE(reply.heard);
  // The wait lasts the whole deadline and ends well before 2 s.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
  // Because heard is false, Describe reports silence with the deadline in milliseconds.
  EXPECT_EQ(reply.Describe(100ms), "no answer within 100 ms");
}

TEST(Channel, HalfAnAnswerAtTheDeadlineIsHeardButNotFinal) {
  Rig rig;
  AtReply reply;
  {
    // An information line with no OK or ERROR after it.
    ScriptedModem modem(rig.pty, {{"\r", {"\r\n+CREG: 0,1\r\n"}}});
    reply = rig.channel.Command("AT+CREG?", 300ms);
  }
  EXPECT_EQ(reply.outcome, AtOutcome::kTimeout);
  // Bytes arrived, so heard is set even though no final result ended the answer.
  EXPECT_TRUE(reply.heard);
}

TEST(Channel, CancellationDescriptorEndsTheWaitAtOnce) {
  Rig rig;
  // A nonblocking eventfd handed to the channel; writing to it must end a wait that would
  // otherwise run 30 s.
  const int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(cancel, 0);
  rig.channel.set_cancel_fd(cancel);
  std::thread canceller([&] {
    // The command's CR on the master side shows that Command is already waiting.
    rig.pty.ReadUntil("\r", 5s);  // the command is out: the wait has begun
    const std::uint64_t one = 1;
    // An eventfd takes an 8-byte counter value; any nonzero value makes it readable.
    ASSERT_EQ(write(cancel, &one, sizeof one), 8);
  });
  const auto start = std::chrono::steady_clock::now();
  const AtReply reply = rig.channel.Command("AT", 30s);
  canceller.join();
  EXPECT_EQ(reply.outcome, AtOutcome::kCancelled);
  // Well under the 30 s deadline, so the descriptor, not the clock, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  close(cancel);
}

TEST(Channel, HangUpIsAPortError) {
  Rig rig;
  std::thread unplug([&] {
    rig.pty.ReadUntil("\r", 5s);
    // Closing the master hangs up the slave side while Command waits.
    rig.pty.CloseMaster();
  });
  const AtReply reply = rig.channel.Command("AT", 5s);
  unplug.join();
  EXPECT_EQ(reply.outcome, AtOutcome::kPortError);
  EXPECT_EQ(reply.port_error, win32::kDeviceNotConnected);
}

TEST(Channel, EchoedPinIsMaskedInTheLog) {
  Rig rig;
  {
    ScriptedModem modem(rig.pty, {{"\r", {"AT+CPIN=\"4711\"\r\r\nOK\r\n"}}});
    // The fourth argument is the command as shown in the log; the real PIN is still written to the
    // port.
    EXPECT_TRUE(rig.channel.Command("AT+CPIN=\"4711\"", 2s, false, "AT+CPIN=\"****\"").ok());
  }
  for (const std::string& line : rig.log.lines) EXPECT_EQ(line.find("4711"), std::string::npos);
  ASSERT_GE(rig.log.lines.size(), 2u);
  // The log spells CR and LF as <CR> and <LF>, and the modem's echo of the PIN is masked with the
  // same text as the command.
  EXPECT_EQ(rig.log.lines[0], "Info: sending AT command:AT+CPIN=\"****\"<CR>");
  EXPECT_EQ(rig.log.lines[1], "Info: modem answered: 'AT+CPIN=\"****\"<CR><CR><LF>OK<CR><LF>'");
}

// RegistrationStat takes the stat of a +CREG line. It gives the second field when that is a
// number, the only field when there is one, and the first field when the second is quoted; empty
// or non-numeric text gives -1.
TEST(RegistrationStat, ReadAnswerAndShortForms) {
  EXPECT_EQ(RegistrationStat("+CREG: 0,1"), 1);
  EXPECT_EQ(RegistrationStat("+CREG: 2,5,\"00C3\",\"1234\""), 5);
  EXPECT_EQ(RegistrationStat("+CREG: 2"), 2);
  EXPECT_EQ(RegistrationStat("+CREG: 1,\"00C3\",\"1234\""), 1);
  EXPECT_EQ(RegistrationStat(""), -1);
  EXPECT_EQ(RegistrationStat("+CREG: x,y"), -1);
}

}  // namespace
}  // namespace tarvel
