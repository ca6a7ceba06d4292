// A server started by hand: it serves until stopped, a signal ends it in
// order at once, a second one finds the name taken, and losing the bus ends it
// as well.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "bus_harness.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class ServerProcessTest : public ::testing::Test {
 protected:
  ServerInstall install{TARVEL_SERVER_BINARY};
  PtyPair modem;
  PrivateBus bus{install.service_dir()};
  std::string output = install.root() + "/server.out";

  void SetUp() override {
    std::ofstream(install.ini_path())
        << "[General]\r\nPort=" << modem.slave_path() << "\r\nBaudrate=9600\r\nHandshaking=0\r\n";
  }
  pid_t StartByHand() {
    return StartProcess({install.exe()}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, output);
  }
  // Init through a client that stays connected; the port is then open.
  void InitFrom(BusClient& client) {
    Reply init(client.Call(kObject, kIROZAzo, "Init", ""));
    ASSERT_EQ(init.Hr(), 0) << ReadFile(install.log_path());
  }
};

TEST_F(ServerProcessTest, ServerNoClientReachesServesUntilSignalledThenEndsInOrder) {
  NameWatch watch(bus.address());
  const pid_t pid = StartByHand();
  ASSERT_TRUE(watch.WaitAcquired(10s)) << ReadFile(output);
  // No client, no drop of the lock count, no quiet period: it serves on.
  EXPECT_FALSE(WaitForExit(pid, 6500ms));

  // A second server finds the name taken and says so.
  const ProcessResult second =
      RunProcess({install.exe(), "-Embedding"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("0x800700B7"), std::string::npos) << second.err;

  BusClient client(bus.address());
  InitFrom(client);
  // SIGTERM while a client holds the object: no quiet period, the name goes
  // at once, then the manager, then the pause.
  const Clock::time_point sent = Clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const std::optional<Clock::time_point> ended = watch.WaitForExit(pid, 5s);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(watch.released().has_value());
  EXPECT_LT(std::chrono::duration<double>(*watch.released() - sent).count(), 1.5);
  EXPECT_GE(std::chrono::duration<double>(*ended - *watch.released()).count(), 0.95);
  EXPECT_LT(std::chrono::duration<double>(*ended - sent).count(), 3.5);
  EXPECT_EQ(ReapChild(pid), 0) << ReadFile(output);
  EXPECT_TRUE(EndsWith(ReadFile(install.log_path()), std::string(kShutdownLine) + "\r\n"))
      << ReadFile(install.log_path());
}

// The modem never answers, so SendMessage would take some 12 s (ATE0, Ctrl-Z
// with its 10 s, ATE0 again). SIGTERM cuts it short; a call that reached the
// server behind it is still answered before the name goes.
TEST_F(ServerProcessTest, SigtermDuringACallEndsWithinTwoSecondsAndAnswersEveryCallReceived) {
  NameWatch watch(bus.address());
  const pid_t pid = StartByHand();
  ASSERT_TRUE(watch.WaitAcquired(10s)) << ReadFile(output);
  BusClient first(bus.address());
  InitFrom(first);

  std::int32_t long_hr = 0;
  std::string long_error;
  std::thread sender([&] {
    BusClient client(bus.address());
    try {
      Reply r(client.Call(kObject, kIROZAzo, "SendMessage", "ss", "+491701234567", "Hi"));
      long_hr = r.Hr();
    } catch (const std::exception& e) {
      long_error = e.what();
    }
  });
  ASSERT_NE(modem.ReadUntil("ATE0\r", 10s).find("ATE0\r"), std::string::npos);

  // Queued behind the send, written out before the signal is sent.
  struct Queued {
    bool answered = false;
    std::string error;
    std::int32_t hr = -1;
  } queued;
  BusClient second(bus.address());
  sd_bus_slot* slot = nullptr;
  ASSERT_GE(sd_bus_call_method_async(
                second.get(), &slot, kBusName, kObject, kIROZAzo, "GetSMSManagerStatus",
                [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                  auto* q = static_cast<Queued*>(userdata);
                  q->answered = true;
                  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
                    q->error = e->message != nullptr ? e->message : e->name;
                  } else {
                    sd_bus_message_read_basic(m, 'i', &q->hr);
                  }
                  return 0;
                },
                &queued, ""),
            0);
  ASSERT_GE(sd_bus_flush(second.get()), 0);

  const Clock::time_point sent = Clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const std::optional<Clock::time_point> ended = watch.WaitForExit(pid, 5s);
  sender.join();
  ASSERT_TRUE(ended.has_value()) << "SIGTERM did not end the server";
  EXPECT_LT(std::chrono::duration<double>(*ended - sent).count(), 2.0);
  EXPECT_EQ(long_error, "");
  EXPECT_EQ(static_cast<std::uint32_t>(long_hr), 0x800703E3u);  // the operation was aborted
  while (!queued.answered && sd_bus_process(second.get(), nullptr) >= 0) {
    if (sd_bus_wait(second.get(), 1000000) <= 0) break;
  }
  sd_bus_slot_unref(slot);
  EXPECT_TRUE(queued.answered);
  EXPECT_EQ(queued.error, "");
  EXPECT_EQ(queued.hr, 0);
  EXPECT_EQ(ReapChild(pid), 0) << ReadFile(output);
  const std::string log = ReadFile(install.log_path());
  EXPECT_NE(log.find("Error: AT command exchange cancelled: the server is stopping"),
            std::string::npos)
      << log;
  EXPECT_TRUE(EndsWith(log, std::string(kShutdownLine) + "\r\n")) << log;
}

TEST_F(ServerProcessTest, LosingTheBusEndsServingInOrder) {
  NameWatch watch(bus.address());
  const pid_t pid = StartByHand();
  ASSERT_TRUE(watch.WaitAcquired(10s)) << ReadFile(output);
  {
    BusClient client(bus.address());
    InitFrom(client);
  }
  bus.Stop();
  ASSERT_TRUE(WaitForExit(pid, 5s)) << "server outlived its bus";
  // Not an end it chose: a failure status, the code on stderr.
  EXPECT_EQ(ReapChild(pid), 1);
  EXPECT_NE(ReadFile(output).find("0x80004005"), std::string::npos) << ReadFile(output);
  EXPECT_EQ(ReadFile(output).find("Sanitizer"), std::string::npos) << ReadFile(output);
  EXPECT_TRUE(EndsWith(ReadFile(install.log_path()), std::string(kShutdownLine) + "\r\n"))
      << ReadFile(install.log_path());
}

}  // namespace
}  // namespace tarvel::testing
