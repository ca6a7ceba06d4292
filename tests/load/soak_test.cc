// Fifty activation and idle-exit cycles of the server on one private bus:
// each cycle starts the server with a call, sets it up on the simulated
// modem, leaves, and waits for the process to end. The test build's quiet
// period and pause are cut to a few milliseconds (TARVELSMS_TEST_QUIET_MS,
// TARVELSMS_TEST_PAUSE_MS); the real 5 s and 1 s are the lifetime tests'.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;

constexpr int kCycles = 50;

TEST(Soak, FiftyActivationCyclesLeaveNoProcessAndOneBannerAndShutdownLineEach) {
  ServerConfig config;
  config.binary = TARVEL_TESTHOOKS_BINARY;
  config.server_env = {{"TARVELSMS_TEST_QUIET_MS", "20"}, {"TARVELSMS_TEST_PAUSE_MS", "10"}};
  ModemServer s(config);
  testing::NameWatch watch(s.bus_address());

  std::set<pid_t> servers;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    pid_t pid = -1;
    {
      BusClient client(s.bus_address());
      // Init opens the modem: the port of the previous process must be free.
      ASSERT_EQ(CallObject(client, 30s, "Init", "").hr, kOk) << s.Log();
      pid = client.OwnerPid(kBusName);
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(servers.insert(pid).second) << "a process served two cycles";
      // Now and then a message, so that each process talks to the modem.
      if (cycle % 10 == 9) {
        const Answer send =
            CallObject(client, 30s, "SendTextMessage", "ssi", "+491700000001", "soak", 0);
        EXPECT_EQ(send.hr, kOk) << HexHr(send.hr);
      }
    }  // the client leaves: the quiet period starts
    ASSERT_TRUE(watch.WaitForExit(pid, 30s).has_value()) << "the server did not end";
  }

  EXPECT_EQ(s.sim().Outbox().size(), static_cast<std::size_t>(kCycles / 10));
  // No process left behind: every server of the cycles has ended.
  for (pid_t pid : servers) EXPECT_TRUE(testing::WaitForExit(pid, 0ms)) << pid;

  // The log: one banner and one shutdown line per cycle, in turn, and every
  // line whole.
  const std::string log = s.Log();
  const std::regex line_format(R"(\(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\) (Info|Error):[ \t][^\r\n]*)");
  std::istringstream lines(log);
  std::string line;
  int banners = 0, shutdowns = 0, lines_read = 0;
  bool serving = false;
  while (std::getline(lines, line)) {
    ++lines_read;
    ASSERT_TRUE(!line.empty() && line.back() == '\r')
        << "line " << lines_read << " not ended by CR LF";
    line.pop_back();
    ASSERT_TRUE(std::regex_match(line, line_format)) << "line " << lines_read << ": " << line;
    const std::string message = line.substr(22);
    if (message == kStartBanner) {
      EXPECT_FALSE(serving) << "a banner before the previous shutdown line, line " << lines_read;
      serving = true;
      ++banners;
    } else if (message == kShutdownLine) {
      EXPECT_TRUE(serving) << "a shutdown line without its banner, line " << lines_read;
      serving = false;
      ++shutdowns;
    } else {
      EXPECT_TRUE(serving) << "a line outside a server's run, line " << lines_read << ": " << line;
    }
  }
  EXPECT_EQ(banners, kCycles);
  EXPECT_EQ(shutdowns, kCycles);
  EXPECT_TRUE(log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0)
      << "the log ends mid-line";

  const std::string stderr_text = s.Stop();
  EXPECT_EQ(stderr_text.find("Sanitizer"), std::string::npos) << stderr_text;
  EXPECT_EQ(stderr_text.find("runtime error"), std::string::npos) << stderr_text;
}

}  // namespace
}  // namespace tarvel::proof
