// How long an activated server lives: the quiet period after its last client,
// LockServer, and the order of its end. Real time by nature (5 s quiet period,
// 1 s pause), so few and waiting on the process and on bus signals only.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bus_harness.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Status {
  int ini = -1, log = -1, open = -1, init = -1;
};

Status GetStatus(BusClient& c) {
  Reply r(c.Call(kObject, kIROZAzo, "GetSMSManagerStatus", ""));
  EXPECT_EQ(r.Hr(), 0);
  std::uint8_t f[4] = {};
  sd_bus_message_read(r.get(), "yyyy", &f[0], &f[1], &f[2], &f[3]);
  return Status{f[0], f[1], f[2], f[3]};
}

std::int32_t GetBaudrate(BusClient& c) {
  Reply r(c.Call(kObject, kIROZAzo, "GetSettings", ""));
  EXPECT_EQ(r.Hr(), 0);
  const char* port = nullptr;
  std::int32_t baud = 0;
  sd_bus_message_read(r.get(), "si", &port, &baud);
  return baud;
}

TEST(ServerLifetimeTest, ServerOutlivesItsLastClientByTheQuietPeriodThenEndsInOrder) {
  ServerInstall install(TARVEL_SERVER_BINARY);
  PtyPair modem;
  std::ofstream(install.ini_path())
      << "[General]\r\nPort=" << modem.slave_path() << "\r\nBaudrate=9600\r\nHandshaking=0\r\n";
  PrivateBus bus(install.service_dir());

  // The first call starts the server.
  auto first = std::make_unique<BusClient>(bus.address());
  {
    Reply init(first->Call(kObject, kIROZAzo, "Init", ""));
    ASSERT_EQ(init.Hr(), 0) << ReadFile(install.log_path());
  }
  ASSERT_EQ(GetStatus(*first).open, 1);
  {
    Reply set(first->Call(kObject, kIROZAzo, "SetSettings", "sinnnnnn", "", 38400, int16_t{8},
                          int16_t{0}, int16_t{0}, int16_t{0}, int16_t{0}, int16_t{0}));
    ASSERT_EQ(set.Hr(), 0);
  }
  const pid_t pid = first->OwnerPid(kBusName);
  ASSERT_GT(pid, 0);
  first->Close();

  // Well inside the quiet period a second client finds the same object, port
  // still open and the first client's setting in place.
  EXPECT_FALSE(WaitForExit(pid, 2s)) << "ended inside the quiet period";
  NameWatch watch(bus.address());
  {
    BusClient second(bus.address());
    EXPECT_EQ(second.OwnerPid(kBusName), pid);
    EXPECT_EQ(GetBaudrate(second), 38400);
    EXPECT_EQ(GetStatus(second).open, 1);
  }
  const Clock::time_point last_release = Clock::now();

  // Counted from the last release: 5 s of quiet, the name released, the
  // manager destroyed, 1 s of pause, the end.
  const std::optional<Clock::time_point> ended = watch.WaitForExit(pid, 12s);
  ASSERT_TRUE(ended.has_value()) << "server did not end";
  ASSERT_TRUE(watch.released().has_value()) << "name was never released";
  const double released_after = Seconds(*watch.released() - last_release);
  const double ended_after = Seconds(*ended - last_release);
  EXPECT_GE(released_after, 4.95);
  EXPECT_LT(released_after, 6.5);
  EXPECT_GE(ended_after, 5.95);
  EXPECT_LT(ended_after, 8.5);
  EXPECT_GE(Seconds(*ended - *watch.released()), 0.95) << "no pause after the name was released";

  const std::string log = ReadFile(install.log_path());
  const std::string shutdown = std::string(kShutdownLine) + "\r\n";
  ASSERT_GE(log.size(), shutdown.size());
  EXPECT_EQ(log.substr(log.size() - shutdown.size()), shutdown) << log;
  EXPECT_EQ(log.find(shutdown), log.rfind(shutdown));

  // The next call starts a new process with a new manager.
  BusClient next(bus.address());
  const Status fresh = GetStatus(next);
  EXPECT_EQ(fresh.ini, 0);
  EXPECT_EQ(fresh.open, 0);
  const pid_t second_pid = next.OwnerPid(kBusName);
  EXPECT_GT(second_pid, 0);
  EXPECT_NE(second_pid, pid);
  next.Close();
  const std::string daemon_log = bus.Stop();
  EXPECT_EQ(daemon_log.find("Sanitizer"), std::string::npos) << daemon_log;
}

TEST(ServerLifetimeTest, LockServerKeepsTheServerUntilUnlockedAndUntilTheLockerLeaves) {
  ServerInstall install(TARVEL_SERVER_BINARY);
  PrivateBus bus(install.service_dir());
  BusClient a(bus.address());
  BusClient b(bus.address());
  for (BusClient* c : {&a, &b}) {
    Reply created(c->Call(kFactory, kIClassFactory, "CreateInstance", "bs", 0,
                          "{06334D04-81D6-45B9-9D3B-681539824DA5}"));
    ASSERT_EQ(created.Hr(), 0);
    Reply lock(c->Call(kFactory, kIClassFactory, "LockServer", "b", 1));
    ASSERT_EQ(lock.Hr(), 0);
  }
  Reply released_a(a.Call(kObject, kIUnknown, "Release", ""));
  std::uint32_t count = 0;
  sd_bus_message_read(released_a.get(), "u", &count);
  EXPECT_EQ(count, 2u);  // the factory's and b's
  Reply released_b(b.Call(kObject, kIUnknown, "Release", ""));
  sd_bus_message_read(released_b.get(), "u", &count);
  EXPECT_EQ(count, 1u);
  const pid_t pid = a.OwnerPid(kBusName);
  ASSERT_GT(pid, 0);

  // No client holds the object, but the locks keep the module past the quiet
  // period and the pause.
  NameWatch watch(bus.address());
  EXPECT_FALSE(watch.WaitForExit(pid, 6500ms).has_value()) << "ended while locked";
  EXPECT_FALSE(watch.released().has_value());

  // One lock ends by LockServer(false), the other by its client leaving.
  Reply unlock(a.Call(kFactory, kIClassFactory, "LockServer", "b", 0));
  EXPECT_EQ(unlock.Hr(), 0);
  b.Close();
  const Clock::time_point last = Clock::now();
  const std::optional<Clock::time_point> ended = watch.WaitForExit(pid, 12s);
  ASSERT_TRUE(ended.has_value()) << "a lock was never released";
  EXPECT_GE(Seconds(*ended - last), 5.9);
}

}  // namespace
}  // namespace tarvel::testing
