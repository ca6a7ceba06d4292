// A client nobody on this project wrote: gammu (Debian's package) sends
// through the simulator's pty, and the outbox must show its texts intact.
// gammu paces its own writes, so each session takes a few seconds; every run
// is bounded by timeout(1) so a hang fails the test instead of stalling CI.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "gsm_modem_sim.h"
#include "support/temp_dir.h"

namespace gsmsim::testing {
namespace {

using tarvel::testing::ReadFile;
using tarvel::testing::TempDir;
using tarvel::testing::WriteFile;

class GammuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/gammu", X_OK) != 0) {
      FAIL() << "gammu is missing: ./scripts/deps installs it";
    }
  }

  void Start(Options options) {
    options.link = dir.File("modem");
    options.outbox = dir.File("outbox.jsonl");
    options.transcript = dir.File("transcript.txt");
    sim = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
    WriteFile(dir.File("gammurc"),
              "[gammu]\ndevice = " + sim->device_path() + "\nconnection = at\n");
  }

  // Runs the gammu commands of `batch` in one session; returns gammu's output.
  std::string RunBatch(const std::string& batch) {
    WriteFile(dir.File("batch"), batch);
    // gammu reads its arguments in the locale it is given: in the C locale of
    // a machine with none set, "Gr\u00FC\u00DFe" would arrive as "Gr".
    std::string cmd = "LC_ALL=C.UTF-8 timeout -k 5 120 gammu -c " + dir.File("gammurc") +
                      " batch " + dir.File("batch") + " 2>&1";
    FILE* p = popen(cmd.c_str(), "re");
    if (p == nullptr) {
      ADD_FAILURE() << "popen failed";
      return {};
    }
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "gammu ended with " << status << ":\n"
        << out << "\ntranscript:\n"
        << sim->Transcript();
    return out;
  }

  TempDir dir;
  std::unique_ptr<Simulator> sim;
};

TEST_F(GammuTest, SevenBitAndUnicodeMessagesArriveIntact) {
  Start({});
  RunBatch(
      "sendsms TEXT 491701234567 -text \"Hello from gammu [1]\"\n"
      "sendsms TEXT +4917012345 -unicode -text \"Gr\u00FC\u00DFe \U0001F600 \u20AC\"\n");
  ASSERT_TRUE(sim->WaitForOutbox(2, std::chrono::seconds(5))) << sim->Transcript();
  std::vector<OutboxEntry> out = sim->Outbox();
  EXPECT_EQ(out[0].mode, "pdu");
  EXPECT_EQ(out[0].number, "491701234567");
  EXPECT_EQ(out[0].dcs, 0x00);
  EXPECT_EQ(out[0].text, "Hello from gammu [1]");
  EXPECT_EQ(out[1].number, "4917012345");
  EXPECT_EQ(out[1].type_of_address, 0x91);
  EXPECT_EQ(out[1].dcs, 0x08);
  EXPECT_EQ(out[1].text, "Gr\u00FC\u00DFe \U0001F600 \u20AC");
  EXPECT_EQ(out[1].reference, out[0].reference + 1);
  std::string json = ReadFile(dir.File("outbox.jsonl"));
  EXPECT_NE(json.find("\"text\":\"Gr\u00FC\u00DFe \U0001F600 \u20AC\""), std::string::npos) << json;
}

TEST_F(GammuTest, TextModeMessageArrivesIntactWhenPduModeIsRefused) {
  Options o;
  o.faults.error_for = {"AT+CMGF=0"};  // gammu then falls back to text mode
  Start(o);
  RunBatch("sendsms TEXT 491701234567 -text \"Text mode @ 100%\"\n");
  ASSERT_TRUE(sim->WaitForOutbox(1, std::chrono::seconds(5))) << sim->Transcript();
  OutboxEntry e = sim->Outbox()[0];
  EXPECT_EQ(e.mode, "text");
  EXPECT_EQ(e.number, "491701234567");
  EXPECT_EQ(e.text, "Text mode @ 100%");  // '@' travels as GSM code 0
  std::vector<std::string> commands = sim->Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CMGF=1"), commands.end());
}

}  // namespace
}  // namespace gsmsim::testing
