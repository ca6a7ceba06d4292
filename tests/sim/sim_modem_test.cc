// The simulated modem as a client sees it on the pty: V.250 command lines,
// SIM PIN, registration, text and PDU sends, the outbox and the transcript.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sim_fixture.h"

namespace gsmsim::testing {
namespace {

using tarvel::testing::ReadFile;
using tarvel::testing::WriteFile;

// One row of a wire table: the bytes a client sends to a freshly started simulator and the exact
// bytes that must come back. The name doubles as the gtest parameter name, so it may hold only
// letters, digits and underscores.
struct WireCase {
  const char* name;
  std::string input;
  std::string output;  // exactly what comes back, from power-on
};

// Worked rows: after ATV0 results are numeric and lose their framing, so OK is "0\r" and ERROR is
// "4\r". "A/" needs no CR and repeats the last line, here AT+CSQ. ATZ answers OK with echo still
// off and only then turns it back on. A backspace is echoed as typed, but the line that runs is
// ATE0. A line without AT is echoed and gets no reply.
const WireCase kWire[] = {
    {"echo_on_at_power_on", "AT\r", "AT\r\r\nOK\r\n"},
    {"echo_off_after_ate0", "ATE0\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
    {"lower_case_command", "at+cmgf=1\r", "at+cmgf=1\r\r\nOK\r\n"},
    {"lf_after_cr_ignored", "ATE0\r\nAT+CMGF=1\r\n", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
    {"blanks_ignored", "ATE0\rAT + CMGF = 1\r", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
    {"concatenated_commands", "ATE0\rAT+CGMI;+CSQ\r",
     "ATE0\r\r\nOK\r\n\r\nTarvel\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
    {"basic_commands_in_a_row", "ATE0V1Q0\rAT\r", "ATE0V1Q0\r\r\nOK\r\n\r\nOK\r\n"},
    {"read_command", "ATE0\rAT+CMGF?\r", "ATE0\r\r\nOK\r\n\r\n+CMGF: 0\r\n\r\nOK\r\n"},
    {"unknown_command", "ATE0\rAT+NOPE\r", "ATE0\r\r\nOK\r\n\r\nERROR\r\n"},
    {"bad_value", "ATE0\rAT+CMGF=7\r", "ATE0\r\r\nOK\r\n\r\nERROR\r\n"},
    {"backspace_edits_the_line", "ATX\bE0\r", "ATX\bE0\r\r\nOK\r\n"},
    {"numeric_results_after_v0", "ATE0\rATV0\rAT+NOPE\r", "ATE0\r\r\nOK\r\n0\r4\r"},
    {"z_restores_echo", "ATE0\rATZ\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\nAT\r\r\nOK\r\n"},
    {"a_slash_repeats", "ATE0\rAT+CSQ\rA/",
     "ATE0\r\r\nOK\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n"
     "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
    {"line_without_at_ignored", "hello\rATE0\r", "hello\rATE0\r\r\nOK\r\n"},
    {"ctrl_z_alone_ignored", "ATE0\r\x1A\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
};

class CommandLine : public SimTest, public ::testing::WithParamInterface<WireCase> {};

// Each row starts its own simulator, so echo is on at the start. The read must equal the whole
// expected output, so any extra byte before it fails the row.
TEST_P(CommandLine, AnswersLikeV250) {
  Start();
  line->Send(GetParam().input);
  EXPECT_EQ(line->ReadUntil(GetParam().output), GetParam().output);
}

// Names each instance after its row, so a failure reads as the case name and not as an index.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kWire),
                         [](const auto& info) { return std::string(info.param.name); });

// Commands keeps each line from its AT on, in the case typed: the "xx" before it is dropped, and
// the LF after the CR starts no new line.
TEST_F(SimTest, CommandsListsTheLinesAsReceived) {
  Start();
  line->Send("xxAT+CSQ\r\nat\r");
  // Nothing is read from the line here, so waiting for the second recorded command is what shows
  // both lines were taken.
  ASSERT_TRUE(sim->WaitForCommands(2, std::chrono::seconds(3)));
  EXPECT_EQ(sim->Commands(), (std::vector<std::string>{"AT+CSQ", "at"}));
}

// The PIN is not set in the options, so "1234" is the default one. Replies without OK are read up
// to the given tail.
TEST_F(SimTest, WrongPinIsRefusedAndThreeDemandThePuk) {
  Options o;
  o.sim = SimState::PinRequired;
  Start(o);
  Prepare({});
  EXPECT_EQ(line->Exchange("AT+CPIN?"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  EXPECT_EQ(line->Exchange("AT+CREG?"), "\r\n+CREG: 0,0\r\n\r\nOK\r\n");  // no network without SIM
  // Error 16 is the code that AT+CMEE=2 spells as "incorrect password" in CmeErrorFollowsCmee.
  EXPECT_EQ(line->Exchange("AT+CPIN=\"0000\"", "16\r\n"), "\r\n+CME ERROR: 16\r\n");
  EXPECT_EQ(line->Exchange("AT+CPIN=\"1234\""), "\r\nOK\r\n");
  EXPECT_EQ(line->Exchange("AT+CPIN?"), "\r\n+CPIN: READY\r\n\r\nOK\r\n");
  EXPECT_EQ(line->Exchange("AT+CREG?"), "\r\n+CREG: 0,1\r\n\r\nOK\r\n");
  // Entering a PIN while the SIM is already ready is refused as well.
  EXPECT_EQ(line->Exchange("AT+CPIN=\"1234\"", "ERROR: 3\r\n"), "\r\n+CME ERROR: 3\r\n");

  // The wrong PIN given earlier does not carry over: if it did, the second wrong entry below would
  // already demand the PUK.
  sim->SetSimState(SimState::PinRequired);
  for (const char* wrong : {"1111", "2222", "3333"}) {
    EXPECT_EQ(line->Exchange(std::string("AT+CPIN=\"") + wrong + "\"", "16\r\n"),
              "\r\n+CME ERROR: 16\r\n");
  }
  EXPECT_EQ(line->Exchange("AT+CPIN?"), "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n");
  // While the PUK is demanded, a PIN alone is refused. Only the PUK followed by a new PIN is
  // accepted.
  EXPECT_EQ(line->Exchange("AT+CPIN=\"1234\"", "12\r\n"), "\r\n+CME ERROR: 12\r\n");
  EXPECT_EQ(line->Exchange("AT+CPIN=\"12345678\",\"4321\""), "\r\nOK\r\n");
  EXPECT_EQ(line->Exchange("AT+CPIN?"), "\r\n+CPIN: READY\r\n\r\nOK\r\n");
}

// With CMEE 0 a failed PIN gives a bare ERROR. With CMEE 2 it gives the text form, so the reply is
// read up to the end of that text.
TEST_F(SimTest, CmeErrorFollowsCmee) {
  Options o;
  o.sim = SimState::PinRequired;
  Start(o);
  Prepare({"AT+CMEE=0"});
  EXPECT_EQ(line->Exchange("AT+CPIN=\"0\"", "ERROR\r\n"), "\r\nERROR\r\n");
  ASSERT_EQ(line->Exchange("AT+CMEE=2"), "\r\nOK\r\n");
  EXPECT_EQ(line->Exchange("AT+CPIN=\"0\"", "password\r\n"),
            "\r\n+CME ERROR: incorrect password\r\n");
}

// One row of the AT+CREG? table: the mode set with AT+CREG, which comes back as the first field of
// the reply, and the state reported for the given registration. Mode 2 also adds two quoted hex
// fields.
struct RegCase {
  const char* name;
  Registration registration;
  const char* mode;
  std::string reply;
};

const RegCase kReg[] = {
    {"home", Registration::Home, "1", "+CREG: 1,1"},
    {"roaming", Registration::Roaming, "1", "+CREG: 1,5"},
    {"denied", Registration::Denied, "1", "+CREG: 1,3"},
    {"none", Registration::NotRegistered, "0", "+CREG: 0,0"},
    {"home_with_location", Registration::Home, "2", "+CREG: 2,1,\"00A1\",\"1B2C\""},
};

class RegistrationState : public SimTest, public ::testing::WithParamInterface<RegCase> {};

TEST_P(RegistrationState, IsReportedByCregQuery) {
  Options o;
  o.registration = GetParam().registration;
  Start(o);
  // Prepare turns echo off and sets the row's report mode. Mode 0 gives the shorter reply without
  // location fields.
  Prepare({std::string("AT+CREG=") + GetParam().mode});
  EXPECT_EQ(line->Exchange("AT+CREG?"), "\r\n" + GetParam().reply + "\r\n\r\nOK\r\n");
}

INSTANTIATE_TEST_SUITE_P(Table, RegistrationState, ::testing::ValuesIn(kReg),
                         [](const auto& info) { return std::string(info.param.name); });

// With two searching queries, the first query reports state 2. The second also reports 2, and then
// registration completes; because AT+CREG=1 is set, the unsolicited "+CREG: 1" follows the OK.
// Only the third query sees home.
TEST_F(SimTest, SearchingRegistersAfterItsQueriesWithAnUnsolicitedCode) {
  Options o;
  o.registration = Registration::Searching;
  o.searching_queries = 2;
  Start(o);
  Prepare({"AT+CREG=1"});
  EXPECT_EQ(line->Exchange("AT+CREG?"), "\r\n+CREG: 1,2\r\n\r\nOK\r\n");
  std::string second = "\r\n+CREG: 1,2\r\n\r\nOK\r\n\r\n+CREG: 1\r\n";
  EXPECT_EQ(line->Exchange("AT+CREG?", second), second);
  EXPECT_EQ(line->Exchange("AT+CREG?"), "\r\n+CREG: 1,1\r\n\r\nOK\r\n");
}

// Under the default mode the change is silent, which shows in the next reply arriving with nothing
// before it. After AT+CREG=1 the change is pushed without any command.
TEST_F(SimTest, UnsolicitedRegistrationCodeOnlyWhenEnabled) {
  Start();
  Prepare({});
  sim->SetRegistration(Registration::Denied);
  EXPECT_EQ(line->Exchange("AT"), "\r\nOK\r\n");  // nothing came before the reply
  ASSERT_EQ(line->Exchange("AT+CREG=1"), "\r\nOK\r\n");
  sim->SetRegistration(Registration::Roaming);
  EXPECT_EQ(line->ReadUntil("+CREG: 5\r\n"), "\r\n+CREG: 5\r\n");
}

// One text-mode send: the number as typed and the raw bytes typed after the prompt. stored_number
// is what the outbox keeps: a leading "+" is dropped and the address type becomes 145 instead of
// 129.
struct TextCase {
  const char* name;
  const char* charset;
  std::string number;  // as typed into AT+CMGS
  std::string typed;
  std::string stored_number;
  int type_of_address;
  std::string text;
};

// GSM '@' is code 0, so the typed text holds a NUL and needs the explicit length 3. Bytes that are
// invalid in GSM or IRA become one U+FFFD each. In UCS2 even the number is hex code units, "+49"
// here, and the text's surrogate pair D83D DE00 decodes to one emoji.
const TextCase kText[] = {
    {"gsm_at_sign_is_code_zero", "GSM", "+491701234567", std::string("A\0B", 3), "491701234567",
     145, "A@B"},
    {"gsm_rejects_utf8_bytes", "GSM", "0170", "caf\xC3\xA9", "0170", 129, "caf\uFFFD\uFFFD"},
    {"ira_is_ascii", "IRA", "0170", "x\xE9", "0170", 129, "x\uFFFD"},
    {"latin1", "8859-1", "0170", "caf\xE9", "0170", 129, "caf\u00E9"},
    {"ucs2_hex_number_and_text", "UCS2", "002B00340039", "00480069D83DDE00", "49", 145,
     "Hi\U0001F600"},
};

class TextModeSend : public SimTest, public ::testing::WithParamInterface<TextCase> {};

// The first send of a run gets reference 1. A dcs of -1 marks a text-mode entry, which has no data
// coding scheme.
TEST_P(TextModeSend, DecodesInTheTeCharacterSet) {
  const TextCase& c = GetParam();
  Start();
  Prepare({"AT+CMGF=1", std::string("AT+CSCS=\"") + c.charset + "\""});
  EXPECT_EQ(line->Exchange("AT+CMGS=\"" + c.number + "\"", "> "), "\r\n> ");
  EXPECT_EQ(line->Exchange(c.typed + "\x1A"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  ASSERT_EQ(sim->Outbox().size(), 1u);
  OutboxEntry e = sim->Outbox()[0];
  EXPECT_EQ(e.mode, "text");
  EXPECT_EQ(e.number, c.stored_number);
  EXPECT_EQ(e.type_of_address, c.type_of_address);
  EXPECT_EQ(e.text, c.text);
  EXPECT_EQ(e.dcs, -1);
}

INSTANTIATE_TEST_SUITE_P(Table, TextModeSend, ::testing::ValuesIn(kText),
                         [](const auto& info) { return std::string(info.param.name); });

// The LF after the command's CR must not become the first byte of the text. A CR inside the text
// makes the modem prompt again, hence the second "> ". The CR LF after Ctrl-Z draws no reply of
// its own.
TEST_F(SimTest, CrLfTerminatorDoesNotLeakIntoTheText) {
  Start();
  Prepare({"AT+CMGF=1", "AT+CSCS=\"GSM\""});
  line->Send("AT+CMGS=\"0170\"\r\n");
  ASSERT_EQ(line->ReadUntil("> "), "\r\n> ");
  line->Send("one\rtwo\x1A\r\n");
  EXPECT_EQ(line->ReadUntil("OK\r\n"), "\r\n> \r\n+CMGS: 1\r\n\r\nOK\r\n");
  ASSERT_EQ(sim->Outbox().size(), 1u);
  EXPECT_EQ(sim->Outbox()[0].text, "one\rtwo");  // CR inside the text is a line break
}

// ESC ends the text with a plain OK: no outbox entry is made and no reference is used, so the next
// send still gets 1.
TEST_F(SimTest, EscCancelsWithoutSendingOrUsingAReference) {
  Start();
  Prepare({"AT+CMGF=1"});
  ASSERT_EQ(line->Exchange("AT+CMGS=\"0170\"", "> "), "\r\n> ");
  EXPECT_EQ(line->Exchange("never\x1B"), "\r\nOK\r\n");
  ASSERT_EQ(line->Exchange("AT+CMGS=\"0170\"", "> "), "\r\n> ");
  EXPECT_EQ(line->Exchange("sent\x1A"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  ASSERT_EQ(sim->Outbox().size(), 1u);
  EXPECT_EQ(sim->Outbox()[0].text, "sent");
}

// The PDU is 38 hex digits, or 19 octets. The first octet, 00, gives an SMSC part of length 0, so
// AT+CMGS takes 19 - 1 - 0 = 18, as SendPdu computes. It holds TOA 91 (145), semi-octets
// 2143658709 that read as 1234567890, DCS 08, and 6 octets of UCS2 "abc".
TEST_F(SimTest, PduSendsGetRisingReferencesAndJsonLines) {
  Start();
  Prepare({"AT+CSCS=\"UCS2\"", "AT+CMGF=0"});
  const std::string pdu = "0021000A912143658709000806006100620063";
  for (int mr = 1; mr <= 2; ++mr) {
    ASSERT_EQ(line->Exchange("AT+CMGS=18", "> "), "\r\n> ");
    EXPECT_EQ(line->Exchange(pdu + "\x1A"), "\r\n+CMGS: " + std::to_string(mr) + "\r\n\r\nOK\r\n");
  }
  // Fields are matched by substring, so their order within the JSON line is not fixed. Only the
  // second line needs to carry reference 2.
  std::string json = ReadFile(dir.File("outbox.jsonl"));
  std::size_t first_end = json.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  std::string first = json.substr(0, first_end);
  for (const char* field :
       {"\"mode\":\"pdu\"", "\"number\":\"1234567890\"", "\"type_of_address\":145", "\"dcs\":8",
        "\"text\":\"abc\"", "\"reference\":1",
        "\"pdu\":\"0021000A912143658709000806006100620063\""}) {
    EXPECT_NE(first.find(field), std::string::npos) << field << " in " << first;
  }
  EXPECT_NE(json.find("\"reference\":2", first_end), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(dir.File("outbox.jsonl").c_str(), &st), 0);
  // The outbox is created with mode 0600 and no group or other bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // numbers and texts stay private
}

// One refused send. The command is answered with the reply either at once or after the typed text
// and Ctrl-Z.
struct RefusalCase {
  const char* name;
  Options options;
  std::vector<std::string> setup;
  std::string command;
  std::string typed;  // empty: refused before the prompt
  std::string reply;
};

Options WithRegistration(Registration r) {
  Options o;
  o.registration = r;
  return o;
}

Options WithSim(SimState s) {
  Options o;
  o.sim = s;
  return o;
}

// pdu_length_differs gives 17 for the 18-octet PDU above. text_too_long has 161 characters.
// number_with_letters and sim_pin are refused before any prompt, while not_registered is refused
// only once the text is sent.
const RefusalCase kRefusals[] = {
    {"pdu_length_differs",
     {},
     {"AT+CMGF=0"},
     "AT+CMGS=17",
     "0021000A912143658709000806006100620063",
     "+CMS ERROR: 304"},
    {"pdu_not_hex", {}, {"AT+CMGF=0"}, "AT+CMGS=2", "00ZZ", "+CMS ERROR: 304"},
    {"pdu_length_zero", {}, {"AT+CMGF=0"}, "AT+CMGS=0", "", "+CMS ERROR: 304"},
    {"text_too_long",
     {},
     {"AT+CMGF=1"},
     "AT+CMGS=\"0170\"",
     std::string(161, 'x'),
     "+CMS ERROR: 305"},
    {"number_with_letters", {}, {"AT+CMGF=1"}, "AT+CMGS=\"0170-OK\"", "", "+CMS ERROR: 305"},
    {"not_registered",
     WithRegistration(Registration::Denied),
     {"AT+CMGF=1"},
     "AT+CMGS=\"0170\"",
     "hi",
     "+CMS ERROR: 331"},
    {"sim_pin",
     WithSim(SimState::PinRequired),
     {"AT+CMGF=1"},
     "AT+CMGS=\"0170\"",
     "",
     "+CMS ERROR: 311"},
};

class SendRefused : public SimTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SendRefused, WithCmsErrorAndNothingInTheOutbox) {
  const RefusalCase& c = GetParam();
  Start(c.options);
  ASSERT_EQ(line->Exchange("ATE0"), "ATE0\r\r\nOK\r\n");
  for (const std::string& s : c.setup) ASSERT_EQ(line->Exchange(s), "\r\nOK\r\n");
  std::string expected = "\r\n" + c.reply + "\r\n";
  if (c.typed.empty()) {
    // The command is read up to the whole expected reply, so a prompt arriving instead of the
    // error fails the case.
    EXPECT_EQ(line->Exchange(c.command, expected), expected);
  } else {
    ASSERT_EQ(line->Exchange(c.command, "> "), "\r\n> ");
    EXPECT_EQ(line->Exchange(c.typed + "\x1A", expected), expected);
  }
  EXPECT_TRUE(sim->Outbox().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SendRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing and reopening the pty does not reset the modem: echo stays off.
TEST_F(SimTest, LineSurvivesCloseAndReopenByTheClient) {
  Start();
  ASSERT_EQ(line->Exchange("ATE0"), "ATE0\r\r\nOK\r\n");
  line->Close();
  line = std::make_unique<ModemLine>(sim->device_path());
  EXPECT_EQ(line->Exchange("AT"), "\r\nOK\r\n");  // the modem kept its state
}

// The transcript writes client bytes after "> ", modem bytes after "< " and notes after "#", with
// control bytes named. The CR that Exchange adds after Ctrl-Z shows as its own client line.
TEST_F(SimTest, TranscriptRecordsBothDirections) {
  Start();
  Prepare({"AT+CMGF=0"});
  ASSERT_EQ(line->Exchange("AT+CMGS=18", "> "), "\r\n> ");
  ASSERT_EQ(line->Exchange("0021000A912143658709000806006100620063\x1A"),
            "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  // Stop comes before the transcript is read, so the closing note is already in it and the file
  // matches.
  sim->Stop();
  std::string t = sim->Transcript();
  EXPECT_EQ(t,
            "> ATE0<CR>\n"
            "< ATE0<CR><CR><LF>OK<CR><LF>\n"
            "> AT+CMGF=0<CR>\n"
            "< <CR><LF>OK<CR><LF>\n"
            "> AT+CMGS=18<CR>\n"
            "< <CR><LF>> \n"
            "> 0021000A912143658709000806006100620063<CTRL-Z>\n"
            "> <CR>\n"
            "< <CR><LF>+CMGS: 1<CR><LF><CR><LF>OK<CR><LF>\n"
            "# status report 1 (report, TP-MR 1): not routed\n");  // the PDU asked, +CNMI <ds> is 0
  EXPECT_EQ(ReadFile(dir.File("transcript.txt")), t);
}

// The link points at the pty slave and is removed by Stop.
TEST_F(SimTest, StopRemovesTheLinkButNeverReplacesAFile) {
  Start();
  std::string link = dir.File("modem");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link).string().rfind("/dev/pts/", 0), 0u);
  sim->Stop();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  WriteFile(dir.File("precious"), "data");
  Options o;
  o.link = dir.File("precious");
  Simulator other(o);
  std::string error;
  // Start refuses a link path that holds a regular file, and the file's contents stay as they
  // were.
  EXPECT_FALSE(other.Start(&error));
  EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(dir.File("precious")), "data");
}

// With no link set, device_path is the /dev/pts slave itself, and it answers with echo on.
TEST(SimWithoutLink, DevicePathIsTheSlave) {
  Simulator sim(Options{});
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  EXPECT_EQ(sim.device_path().rfind("/dev/pts/", 0), 0u);
  ModemLine line(sim.device_path());
  EXPECT_EQ(line.Exchange("AT"), "AT\r\r\nOK\r\n");
}

}  // namespace
}  // namespace gsmsim::testing
