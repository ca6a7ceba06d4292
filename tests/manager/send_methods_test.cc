// The manager's three send methods: their frames, and SendMessage end to end
// against the simulator (real port, real clock, the manager's own log file).
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/text.h"
#include "gsm_modem_sim.h"
#include "manager/log_file.h"
#include "manager/rozazo.h"
#include "modem/at_exchange.h"
#include "support/fakes.h"
#include "support/side_by_side.h"
#include "support/temp_dir.h"

namespace tarvel {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Pairs a started simulator with a manager whose log goes to a temporary directory. The
// environment gives a null clock and a null device source.
struct ManagerOnSim {
  explicit ManagerOnSim(std::function<void(const char*)> hook = {}, gsmsim::Options options = {})
      : sim(std::move(options)),
        manager(ManagerEnvironment{nullptr, nullptr, dir.path(), std::move(hook)}) {
    const std::string log_path = dir.File("ROZAzo.log");
    manager.LogFilePath = ToUtf16(log_path);
    manager.LogFileHandle = OpenLogFile(log_path);
    EXPECT_GE(manager.LogFileHandle, 0);
    std::string error;
    started = sim.Start(&error);
    EXPECT_TRUE(started) << error;
    // Init belongs elsewhere: open the port and raise the flags by hand.
    if (started) {
      EXPECT_EQ(manager.SerialPort.Open(ToUtf16(sim.device_path()), 0, 0, false), 0);
    }
    // Raising both flags lets the initialisation check in SendMessage pass without running Init.
    manager.IsINIFileLoad = 1;
    manager.IsPortInit = 1;
  }
  std::string Log() const { return ReadFile(dir.File("ROZAzo.log")); }
  // Searches the whole log text for a substring, so a message counts wherever it appears.
  bool Logged(const std::string& message) const { return Log().find(message) != std::string::npos; }

  // This member is declared before sim and manager, so the directory exists when the manager's
  // initializer calls dir.path(). Members are built in declaration order, not in the order of the
  // initializer list.
  TempDir dir;
  gsmsim::Simulator sim;
  CROZAzo manager;
  bool started = false;
};

bool HasCmgs(const std::vector<std::string>& commands) {
  for (const std::string& c : commands) {
    // rfind with position 0 matches only at the start, and the upper-casing makes the match ignore
    // case. So "at+cmgs=..." counts, but a command that merely contains it elsewhere does not.
    if (UpperAscii(c).rfind("AT+CMGS", 0) == 0) return true;
  }
  return false;
}

TEST(ManagerSendMessage, CharacterSetChoosesTheSendAfterTheDialogue) {
  struct Case {
    const char* name;
    std::int32_t charset;
    const char* throw_in;   // the fault hook throws when this method starts
    const char* error_for;  // the modem answers ERROR to this command
    HRESULT want;
    const char* want_mode;  // outbox mode, "" for no message
    const char* want_log;
  };
  // In DialogueFails the modem answers ERROR to AT+CREG=1, so the log reaches
  // "SendATCommandInitStrings." but no send line follows. In SendFails, ERROR to AT+CMGF fails the
  // PDU send after the dialogue.
  const Case cases[] = {
      {"Text", 0, "", "", S_OK, "text", "Info: SendTextMessage to Number:+49 170 555 Msg:Hi there"},
      {"Pdu", 1, "", "", S_OK, "pdu", "Info: SendPDUMessage to Number:+49 170 555 Msg:Hi there"},
      {"Neither", 2, "", "", S_OK, "",
       "Warning: SMSCharacterSet is 2, neither 0 (text mode) nor 1 (PDU mode): nothing sent"},
      {"NeitherNegative", -1, "", "", S_OK, "",
       "Warning: SMSCharacterSet is -1, neither 0 (text mode) nor 1 (PDU mode): nothing sent"},
      // A failed dialogue ends the call before any send starts.
      {"DialogueFails", 0, "", "AT+CREG=1", E_MODEM_RESPONSE_ERROR, "",
       "Info: SendATCommandInitStrings."},
      // The send's failure is the call's result.
      {"SendFails", 1, "", "AT+CMGF", E_MODEM_RESPONSE_ERROR, "",
       "Info: SendPDUMessage to Number:+49 170 555 Msg:Hi there"},
      // SendMessage goes through the object's own framed method: the
      // exception is caught and named there.
      {"ThrowingSend", 0, "SendTextMessage", "", E_UNEXPECTED, "",
       "Error: Exception occured in SendTextMessage."},
  };
  std::vector<std::function<void()>> runs;
  for (const Case& c : cases) {
    // Each lambda holds a reference into cases, which outlives the runs because RunSideBySide
    // returns before this scope ends. Each case builds its own simulator and manager, so no port
    // or log is shared.
    runs.emplace_back([&c] {
      SCOPED_TRACE(c.name);
      gsmsim::Options options;
      // An empty error_for leaves the simulator's faults at their defaults.
      if (*c.error_for != '\0') options.faults.error_for = {c.error_for};
      ManagerOnSim m(
          [&c](const char* method) {
            // An empty throw_in never equals a method name, so only ThrowingSend injects an
            // exception.
            if (std::string(method) == c.throw_in) throw std::runtime_error("injected");
          },
          options);
      ASSERT_TRUE(m.started);
      m.manager.SMSCharacterSet = c.charset;
      EXPECT_EQ(m.manager.SendMessage(u"+49 170 555", u"Hi there"), c.want);
      EXPECT_TRUE(m.Logged(c.want_log)) << m.Log();
      // SendMessage itself never logs an exception, even in ThrowingSend, because SendTextMessage
      // catches it first.
      EXPECT_FALSE(m.Logged("Exception occured in SendMessage"));
      if (std::string(c.name) == "DialogueFails") {
        EXPECT_FALSE(m.Logged("Info: SendTextMessage to Number:"));
      }
      if (*c.want_mode == '\0') {
        EXPECT_FALSE(HasCmgs(m.sim.Commands()));
        EXPECT_TRUE(m.sim.Outbox().empty());
      } else {
        // The outbox may fill after SendMessage returns, so the test waits up to 5 seconds for one
        // message. The number arrives as "49170555", without its plus sign or spaces.
        ASSERT_TRUE(m.sim.WaitForOutbox(1, std::chrono::seconds(5)));
        EXPECT_EQ(m.sim.Outbox()[0].mode, c.want_mode);
        EXPECT_EQ(m.sim.Outbox()[0].number, "49170555");
        EXPECT_EQ(m.sim.Outbox()[0].text, "Hi there");
      }
    });
  }
  testing::RunSideBySide(runs);
}

TEST(ManagerSendMessage, BeforeInitialisationNothingReachesTheModem) {
  ManagerOnSim m;
  ASSERT_TRUE(m.started);
  // With IsINIFileLoad cleared, the logged state reads INI loaded 0 and interface opened 1.
  m.manager.IsINIFileLoad = 0;
  EXPECT_EQ(m.manager.SendMessage(u"123", u"hi"), E_SMS_NOT_INITIALIZED);
  EXPECT_TRUE(m.Logged("Error: RIZUruder not initialized (INI loaded:0 Interface opened:1)"));
  // Once this exchange is answered, anything written before it was seen.
  ModemLink link{m.manager.SerialPort, m.manager.CommandTerminator, m.manager, m.manager.clock()};
  EXPECT_EQ(SendATCommand(link, "AT", "OK", 500), S_OK);
  EXPECT_EQ(m.sim.Commands(), std::vector<std::string>{"AT"});
}

TEST(ManagerSend, ExceptionInAMethodIsLoggedUnderItsNameAndGivesEUnexpected) {
  TempDir dir;
  const std::string log_path = dir.File("ROZAzo.log");
  // The hook throws for every name, so each of the three methods fails as it starts. The log lines
  // below end in CRLF.
  CROZAzo manager(ManagerEnvironment{nullptr, nullptr, dir.path(),
                                     [](const char*) { throw std::bad_alloc(); }});
  manager.LogFilePath = ToUtf16(log_path);
  manager.LogFileHandle = OpenLogFile(log_path);
  manager.IsINIFileLoad = 1;
  manager.IsPortInit = 1;
  EXPECT_EQ(manager.SendMessage(u"1", u"a"), E_UNEXPECTED);
  EXPECT_EQ(manager.SendTextMessage(u"1", u"a", 0), E_UNEXPECTED);
  EXPECT_EQ(manager.SendPDUMessage(u"1", u"a"), E_UNEXPECTED);
  const std::string log = ReadFile(log_path);
  for (const char* line : {"Error: Exception occured in SendMessage.\r\n",
                           "Error: Exception occured in SendTextMessage.\r\n",
                           "Error: Exception occured in SendPDUMessage.\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tarvel
