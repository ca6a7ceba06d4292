// Routing status reports: the values chosen from the modem's test forms, and
// the setup's commands against modems that offer only some of them.
#include "modem/report_setup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "support/fakes.h"
#include "support/pty.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using List = std::vector<int>;
using Lists = std::vector<std::vector<int>>;

// Each parenthesised group becomes one list, and a range such as 0-2 expands to 0, 1, 2. Text
// before the colon and spaces inside a group are skipped. A group that cannot be read, such as
// (1-0), (x) or (0-999), gives an empty list but keeps its place, so later groups keep their
// index. A group left unclosed at the end is dropped.
TEST(ParseTestForm, ReadsListsAndRangesAsModemsWriteThem) {
  const struct {
    const char* answer;
    Lists lists;
  } cases[] = {
      {"+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)",
       {{0, 1, 2}, {0, 1, 2, 3}, {0, 2}, {0, 1, 2}, {0, 1}}},
      {"(0,1,2),(0,1,2,3),(0,2),(0,1,2),(0,1)",
       {{0, 1, 2}, {0, 1, 2, 3}, {0, 2}, {0, 1, 2}, {0, 1}}},
      {"+CNMI: ( 1 , 2 ),(0-1, 3),(),(2),(1)", {{1, 2}, {0, 1, 3}, {}, {2}, {1}}},
      {"+CSMS: (0,1,128)", {{0, 1, 128}}},
      {"+CSMS: (1-0),(x),(0-999)", {{}, {}, {}}},
      // No lists: it says nothing about what is offered.
      {"+CSMS: 0,1", {}},
      {"", {}},
      {"+CNMI: (0-2),(0", {{0, 1, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTestForm(c.answer), c.lists) << c.answer;
}

// Each comma-separated field after the colon keeps its position. A blank or non-numeric field
// becomes -1, so "2,,x,1" still puts the 1 at index 3.
TEST(ParseReadForm, NumbersWithGapsForWhatIsNoNumber) {
  EXPECT_EQ(ParseReadForm("+CNMI: 2,1,0,0,0"), (List{2, 1, 0, 0, 0}));
  EXPECT_EQ(ParseReadForm("+CSMS: 1, 1,1,1"), (List{1, 1, 1, 1}));
  EXPECT_EQ(ParseReadForm("+CNMI: 2,,x,1"), (List{2, -1, -1, 1}));
  EXPECT_EQ(ParseReadForm("+CNMI:"), List{});
}

// A set of -1 means no AT+CSMS command is sent. When nothing is set, needs_ack follows the current
// level: it is true at 1 and false at 128 or when the level is unknown (-1). Offering {1} while at
// 0 both sets 1 and needs acknowledgements.
TEST(ChooseService, PrefersTheLevelThatNeedsNoAcknowledgement) {
  const struct {
    const char* name;
    List offered;
    int current;
    int set;
    bool needs_ack;
  } cases[] = {
      {"0 and 1 offered", {0, 1}, 1, 0, false},
      {"only 1 offered", {1}, 0, 1, true},
      {"manufacturer levels only, at 1", {128, 129}, 1, -1, true},
      {"manufacturer levels only, at 128", {128, 129}, 128, -1, false},
      {"nothing known, at 1", {}, 1, -1, true},
      {"nothing known at all", {}, -1, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceChoice choice = ChooseService(c.offered, c.current);
    EXPECT_EQ(choice.set, c.set);
    EXPECT_EQ(choice.needs_ack, c.needs_ack);
  }
}

// The command's fields are mode, mt, bm, ds and bfr. Mode 2 is preferred, then 1, then 3. A
// current mt of 1 is kept, and direct routing (mt 2) is undone unless 0 and 1 are not offered. ds
// is always 1, and bfr is 0 unless only 1 is offered. With no test form, the five-field default is
// used.
TEST(ChooseCnmi, RoutesReportsWithoutTakingMessagesFromStorage) {
  const Lists standard = {{0, 1, 2}, {0, 1, 2, 3}, {0, 2}, {0, 1, 2}, {0, 1}};
  const struct {
    const char* name;
    Lists offered;
    List current;
    const char* command;  // "" when reports cannot be routed
  } cases[] = {
      {"everything offered, nothing known of now", standard, {}, "AT+CNMI=2,0,0,1,0"},
      {"indications of stored messages kept", standard, {1, 1, 0, 0, 0}, "AT+CNMI=2,1,0,1,0"},
      {"direct routing of messages undone", standard, {2, 2, 2, 0, 0}, "AT+CNMI=2,0,0,1,0"},
      {"mode 2 missing", {{0, 1, 3}, {0, 1}, {0}, {0, 1}, {0}}, {}, "AT+CNMI=1,0,0,1,0"},
      {"only mode 3", {{3}, {0, 1}, {0}, {0, 1}, {0}}, {}, "AT+CNMI=3,0,0,1,0"},
      {"mt 0 missing", {{2}, {1, 2}, {0}, {0, 1}, {0}}, {}, "AT+CNMI=2,1,0,1,0"},
      {"only direct routing of messages",
       {{2}, {2, 3}, {0}, {1}, {0}},
       {3, 3},
       "AT+CNMI=2,2,0,1,0"},
      {"bfr 1 only", {{2}, {0}, {0}, {1}, {1}}, {}, "AT+CNMI=2,0,0,1,1"},
      {"four parameters", {{1, 2}, {0, 1}, {0}, {0, 1}}, {}, "AT+CNMI=2,0,0,1"},
      {"test form unknown", {}, {0, 1, 0, 0, 0}, "AT+CNMI=2,1,0,1,0"},
      {"no ds=1", {{0, 1, 2}, {0, 1}, {0}, {0, 2}, {0}}, {}, ""},
      {"no ds at all", {{0, 1, 2}, {0, 1}, {0}}, {}, ""},
      {"no forwarding mode", {{0}, {0, 1}, {0}, {0, 1}, {0}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CnmiChoice choice = ChooseCnmi(c.offered, c.current);
    // Routing must succeed exactly when an expected command is given. A refusal must carry a
    // reason in why_not.
    EXPECT_EQ(choice.routes, c.command[0] != '\0');
    if (choice.routes) {
      EXPECT_EQ(choice.Command(), c.command);
    } else {
      EXPECT_FALSE(choice.why_not.empty());
    }
  }
}

// A modem on a pty that answers each command line through `answer` (the
// command without its CR; "" keeps silent), until the test ends.
class AnsweringModem {
 public:
  // Members are built in declaration order, and thread_ is declared last. So pty_, answer_, stop_
  // and commands_ all exist before Run starts on the new thread.
  explicit AnsweringModem(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)), stop_(eventfd(0, EFD_CLOEXEC)), thread_([this] { Run(); }) {}
  // The thread is joined first, so it stops polling stop_ before that descriptor is closed.
  ~AnsweringModem() {
    Stop();
    close(stop_);
  }
  const std::string& slave_path() const { return pty_.slave_path(); }
  // Ends the modem's thread; returns the command lines it received.
  std::vector<std::string> Stop() {
    // The joinable check lets Stop run twice, once from the test and once from the destructor. The
    // second call only returns the recorded lines.
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      // Adding 1 to the eventfd counter makes it readable, which wakes the poll in Run.
      EXPECT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
    }
    // commands_ is only read after the join, so the modem thread no longer writes it.
    return commands_;
  }

 private:
  void Run() {
    std::string pending;
    for (;;) {
      pollfd fds[2] = {{pty_.master(), POLLIN, 0}, {stop_, POLLIN, 0}};
      // The wait has no timeout. A stop signal ends the loop even if unread bytes are waiting, and
      // a poll error ends it too.
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      char buf[256];
      const ssize_t n = read(pty_.master(), buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      // A command line can arrive split across reads, or several can arrive in one read. For
      // example, "AT+CSMS?\rAT" records "AT+CSMS?" and keeps "AT" until its CR arrives.
      for (std::size_t cr; (cr = pending.find('\r')) != std::string::npos;) {
        const std::string command = pending.substr(0, cr);
        pending.erase(0, cr + 1);
        commands_.push_back(command);
        const std::string reply = answer_(command);
        if (!reply.empty()) pty_.Send(reply);
      }
    }
  }

  testing::PtyPair pty_;
  std::function<std::string(const std::string&)> answer_;
  int stop_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// A modem described by its answers to the setup's questions: a command that
// is not in the map is answered OK (a set command) or silently ignored when
// its answer is "".
struct Profile {
  const char* name;
  std::map<std::string, std::string> answers;
  // What the setup must end with.
  bool routes;
  bool needs_ack;
  std::vector<std::string> commands;
};

// A command missing from the map gets a CR LF framed OK. A mapped "" makes the modem say nothing
// at all.
std::string Answer(const Profile& p, const std::string& command) {
  const auto it = p.answers.find(command);
  if (it == p.answers.end()) return "\r\nOK\r\n";
  return it->second;
}

// These are test-form answers offering service levels 0 and 1 and the full five-field CNMI range,
// as in ChooseCnmi's standard case.
const std::string kCsmsTest = "\r\n+CSMS: (0,1)\r\n\r\nOK\r\n";
const std::string kCnmiTest = "\r\n+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)\r\n\r\nOK\r\n";

// Passing true makes the setup start with AT+CMGF=0. AT+CSMS=<n> appears only when the service
// choice sets a level. A refused AT+CSMS=0 leaves needs_ack true without failing. A refused
// five-field CNMI is retried once with four fields.
TEST(SetUpReportRouting, SetsWhatTheModemOffers) {
  const Profile profiles[] = {
      {"a modem at service 1 routing messages directly",
       {{"AT+CSMS=?", kCsmsTest},
        {"AT+CNMI=?", kCnmiTest},
        {"AT+CSMS?", "\r\n+CSMS: 1,1,1,1\r\n\r\nOK\r\n"},
        {"AT+CNMI?", "\r\n+CNMI: 1,2,0,0,0\r\n\r\nOK\r\n"}},
       true,
       false,
       {"AT+CMGF=0", "AT+CSMS=?", "AT+CNMI=?", "AT+CSMS?", "AT+CSMS=0", "AT+CNMI?",
        "AT+CNMI=2,0,0,1,0"}},
      {"service 1 only: acknowledgements",
       {{"AT+CSMS=?", "\r\n+CSMS: (1)\r\n\r\nOK\r\n"},
        {"AT+CNMI=?", kCnmiTest},
        {"AT+CSMS?", "\r\n+CSMS: 0,1,1,1\r\n\r\nOK\r\n"},
        {"AT+CNMI?", "\r\n+CNMI: 0,1,0,0,0\r\n\r\nOK\r\n"}},
       true,
       true,
       {"AT+CMGF=0", "AT+CSMS=?", "AT+CNMI=?", "AT+CSMS?", "AT+CSMS=1", "AT+CNMI?",
        "AT+CNMI=2,1,0,1,0"}},
      {"service 1 that cannot be left",
       {{"AT+CSMS=?", kCsmsTest},
        {"AT+CNMI=?", kCnmiTest},
        {"AT+CSMS?", "\r\n+CSMS: 1,1,1,1\r\n\r\nOK\r\n"},
        {"AT+CSMS=0", "\r\n+CMS ERROR: 303\r\n"},
        {"AT+CNMI?", "\r\n+CNMI: 0,0,0,0,0\r\n\r\nOK\r\n"}},
       true,
       true,
       {"AT+CMGF=0", "AT+CSMS=?", "AT+CNMI=?", "AT+CSMS?", "AT+CSMS=0", "AT+CNMI?",
        "AT+CNMI=2,0,0,1,0"}},
      {"no test or read forms",
       {{"AT+CSMS=?", "\r\nERROR\r\n"},
        {"AT+CNMI=?", "\r\nERROR\r\n"},
        {"AT+CSMS?", "\r\nERROR\r\n"},
        {"AT+CNMI?", "\r\nERROR\r\n"}},
       true,
       false,
       {"AT+CMGF=0", "AT+CSMS=?", "AT+CNMI=?", "AT+CSMS?", "AT+CNMI?", "AT+CNMI=2,0,0,1,0"}},
      {"bfr listed, then refused",
       {{"AT+CSMS=?", kCsmsTest},
        {"AT+CNMI=?", kCnmiTest},
        {"AT+CSMS?", "\r\n+CSMS: 0,1,1,1\r\n\r\nOK\r\n"},
        {"AT+CNMI?", "\r\n+CNMI: 0,0,0,0,0\r\n\r\nOK\r\n"},
        {"AT+CNMI=2,0,0,1,0", "\r\n+CMS ERROR: 303\r\n"}},
       true,
       false,
       {"AT+CMGF=0", "AT+CSMS=?", "AT+CNMI=?", "AT+CSMS?", "AT+CNMI?", "AT+CNMI=2,0,0,1,0",
        "AT+CNMI=2,0,0,1"}},
      {"no ds=1: nothing set",
       {{"AT+CSMS=?", kCsmsTest},
        {"AT+CNMI=?", "\r\n+CNMI: (0-2),(0-3),(0,2),(0,2),(0,1)\r\n\r\nOK\r\n"},
        {"AT+CSMS?", "\r\n+CSMS: 0,1,1,1\r\n\r\nOK\r\n"},
        {"AT+CNMI?", "\r\n+CNMI: 0,0,0,0,0\r\n\r\nOK\r\n"}},
       false,
       false,
       {"AT+CMGF=0", "AT+CSMS=?", "AT+CNMI=?", "AT+CSMS?", "AT+CNMI?"}},
      {"every CNMI refused",
       {{"AT+CSMS=?", kCsmsTest},
        {"AT+CNMI=?", kCnmiTest},
        {"AT+CSMS?", "\r\n+CSMS: 0,1,1,1\r\n\r\nOK\r\n"},
        {"AT+CNMI?", "\r\n+CNMI: 0,0,0,0,0\r\n\r\nOK\r\n"},
        {"AT+CNMI=2,0,0,1,0", "\r\nERROR\r\n"},
        {"AT+CNMI=2,0,0,1", "\r\nERROR\r\n"}},
       false,
       false,
       {"AT+CMGF=0", "AT+CSMS=?", "AT+CNMI=?", "AT+CSMS?", "AT+CNMI?", "AT+CNMI=2,0,0,1,0",
        "AT+CNMI=2,0,0,1"}},
  };
  for (const Profile& p : profiles) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> commands;
    ReportRouting state;
    std::string error;
    // E_FAIL is the starting value, so the check fails if the setup call is never reached.
    HRESULT hr = E_FAIL;
    {
      AnsweringModem modem([&p](const std::string& c) { return Answer(p, c); });
      CSerial port;
      ASSERT_EQ(port.Open(ToUtf16(modem.slave_path()), 0, 0, false), 0);
      testing::MemoryLog log;
      AtChannel channel(port, log);
      hr = SetUpReportRouting(channel, true, &state, &error, 2000ms);
      port.Close();
      commands = modem.Stop();
    }
    EXPECT_EQ(hr, S_OK) << error;
    EXPECT_TRUE(state.set_up);
    EXPECT_EQ(state.routes, p.routes) << error;
    EXPECT_EQ(state.needs_ack, p.needs_ack);
    // The error text is empty exactly when reports are routed. A modem that cannot route still
    // returns S_OK.
    EXPECT_EQ(error.empty(), p.routes) << error;
    EXPECT_EQ(commands, p.commands);
  }
}

// The same state is reused across three runs. The first run asks the test forms, and the second
// reuses them but sends the CNMI setting again. The third meets a silent modem at its first
// question, AT+CSMS?, and times out after 300 ms. That clears set_up and routes.
TEST(SetUpReportRouting, AsksTheTestFormsOncePerPortAndEndsOnSilence) {
  bool silent = false;
  const Profile p{"", {{"AT+CSMS=?", kCsmsTest}, {"AT+CNMI=?", kCnmiTest}}, true, false, {}};
  std::vector<std::string> commands;
  ReportRouting state;
  std::string error;
  HRESULT second = E_FAIL;
  // S_OK is the starting value, so the check only passes if the timeout code is actually returned.
  HRESULT third = S_OK;
  {
    // silent is captured by reference, so setting it later changes answers given by the running
    // modem.
    AnsweringModem modem([&](const std::string& c) { return silent ? "" : Answer(p, c); });
    CSerial port;
    ASSERT_EQ(port.Open(ToUtf16(modem.slave_path()), 0, 0, false), 0);
    testing::MemoryLog log;
    AtChannel channel(port, log);
    ASSERT_EQ(SetUpReportRouting(channel, false, &state, &error, 2000ms), S_OK) << error;
    second = SetUpReportRouting(channel, false, &state, &error, 2000ms);
    silent = true;
    third = SetUpReportRouting(channel, false, &state, &error, 300ms);
    port.Close();
    commands = modem.Stop();
  }
  EXPECT_EQ(second, S_OK);
  EXPECT_EQ(third, E_MODEM_RESPONSE_TIMEOUT);
  EXPECT_EQ(error, "AT+CSMS?: no answer within 300 ms");
  EXPECT_FALSE(state.set_up);
  EXPECT_FALSE(state.routes);
  // The first run asks the test forms, the second only the settings.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+CSMS=?"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+CNMI=?"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+CNMI=2,0,0,1,0"), 2);
  // The false argument skips AT+CMGF=0 in every run.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+CMGF=0"), 0);
}

// +CMS ERROR: 340 counts as success, while other errors and a plain ERROR fail and fill the error
// text. Each case uses a new modem that gives the same reply to every command.
TEST(AcknowledgeReport, NoAcknowledgementExpectedIsNoFailure) {
  const struct {
    const char* answer;
    bool ok;
  } cases[] = {
      {"\r\nOK\r\n", true},
      {"\r\n+CMS ERROR: 340\r\n", true},
      {"\r\n+CMS ERROR: 500\r\n", false},
      {"\r\nERROR\r\n", false},
  };
  for (const auto& c : cases) {
    AnsweringModem modem([&](const std::string&) { return std::string(c.answer); });
    CSerial port;
    ASSERT_EQ(port.Open(ToUtf16(modem.slave_path()), 0, 0, false), 0);
    testing::MemoryLog log;
    AtChannel channel(port, log);
    std::string error;
    EXPECT_EQ(AcknowledgeReport(channel, &error, 2000ms) == S_OK, c.ok) << c.answer;
    EXPECT_EQ(error.empty(), c.ok) << error;
    port.Close();
  }
}

}  // namespace
}  // namespace tarvel
