// Sixteen clients submit messages through Messages1 at once while a
// seventeenth keeps calling automation methods, against one server and the
// simulated modem. Every message must go out exactly once; the automation
// calls must be answered between parts (their wait is measured: at worst one
// part's exchange, never the queue); the server's memory must not grow from
// a warm-up batch to the end, and the database must stay small.
//
// The count is TARVEL_MESSAGES_LOAD (default 800, what fits the CI time on a
// small machine); the full 10,000 is run by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "messages_client.h"
#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr int kWarmUp = 64;
// What the server must do with the full load, which the smaller runs are
// measured against.
constexpr int kFullLoad = 10'000;
constexpr long kDatabaseLimit = 5L * 1024 * 1024;  // ROZAzo.db and its WAL
constexpr long kResidentLimitKb = 1024;            // VmRSS growth
// ROZAzo.log is trimmed once it passes 1 MB.
constexpr long kLogTrimThreshold = 1024 * 1024;

int MessageCount() {
  const char* n = std::getenv("TARVEL_MESSAGES_LOAD");
  return n != nullptr ? std::max(kClients, std::atoi(n)) : 800;
}

std::string Text(int client, int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "load %02d/%05d", client, i);
  return buf;
}

long FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Submits and waits for the last message of a batch to be final (they go out
// in submission order).
void SendBatch(MessagesClient& c, int client, int from, int to, std::chrono::seconds limit) {
  std::string last;
  for (int i = from; i < to; ++i)
    last = c.SubmitOrThrow("+4917100000" + std::to_string(client), Text(client, i));
  if (!last.empty() && c.WaitOrThrow(last, "final", limit).state != "sent")
    throw std::runtime_error("the last message of client " + std::to_string(client) + " not sent");
}

TEST(MessagesLoad, SixteenClientsEveryMessageSentOnceAutomationAnsweredBetweenPartsMemoryFlat) {
  const int total = MessageCount();
  ServerConfig config;
  config.binary = TARVEL_SERVER_BINARY;
  ModemServer s(config);
  // A log just short of its trim: the trim, with its large buffer, falls in
  // the measured run at any size.
  const std::string log_path =
      s.install().ini_path().substr(0, s.install().ini_path().rfind('/')) + "/ROZAzo.log";
  {
    std::ofstream log(log_path, std::ios::binary);
    const std::string line(78, '.');
    for (long n = 0; n + 80 < kLogTrimThreshold - 256 * 1024; n += 80) log << line << "\r\n";
  }
  s.InitOrThrow();
  const pid_t pid = s.ServerPid();
  ASSERT_GT(pid, 0);

  const std::string db = log_path.substr(0, log_path.rfind('/')) + "/ROZAzo.db";
  {
    MessagesClient warm(s.bus_address());
    SendBatch(warm, 99, 0, kWarmUp, 120s);
  }
  const long resident_before = ResidentKb(pid);
  const long db_before = FileBytes(db);

  std::atomic<bool> done{false};
  std::vector<double> waits_ms;
  std::vector<std::string> automation_failures;
  std::thread automation([&] {
    BusClient c(s.bus_address());
    for (int i = 0; !done.load(); ++i) {
      const auto start = Clock::now();
      const Answer a = CallObject(c, 60s, i % 2 == 0 ? "GetSMSManagerStatus" : "GetSettings3", "");
      waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (a.hr != kOk) automation_failures.push_back(HexHr(a.hr));
    }
  });

  const auto start = Clock::now();
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      try {
        MessagesClient client(s.bus_address());
        const int share = total / kClients + (c < total % kClients ? 1 : 0);
        SendBatch(client, c, 0, share, 3600s);
      } catch (const std::exception& e) {
        failures[c] = e.what();
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  automation.join();
  const long resident_after = ResidentKb(pid);
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
  EXPECT_TRUE(automation_failures.empty())
      << automation_failures.size() << " failed, first " << automation_failures.front();
  EXPECT_EQ(s.ServerPid(), pid) << "the server was replaced";

  // Exactly once each.
  std::map<std::string, int> copies;
  for (const gsmsim::OutboxEntry& e : s.sim().Outbox()) ++copies[e.text];
  EXPECT_EQ(copies.size(), static_cast<std::size_t>(total + kWarmUp));
  int twice = 0;
  for (const auto& [text, n] : copies) twice += n != 1;
  EXPECT_EQ(twice, 0);
  MessagesClient reader(s.bus_address());
  std::vector<std::string> sent;
  ASSERT_FALSE(reader.List("sent", 0, &sent));
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(total + kWarmUp));

  // Between parts: a call waits for the exchange in flight, not for the queue.
  std::sort(waits_ms.begin(), waits_ms.end());
  ASSERT_FALSE(waits_ms.empty());
  const double median = waits_ms[waits_ms.size() / 2];
  const double p99 = waits_ms[waits_ms.size() * 99 / 100];
  const double worst = waits_ms.back();
  EXPECT_LT(worst, 2000.0);

  // The limits hold for 10,000 messages; a smaller run is held to them in
  // proportion. The database file's growth per message is carried on to
  // 10,000 (the WAL is bounded and emptied when the queue drains). VmRSS may
  // grow by the same share of 1 MB, but never less than 256 kB: it moves in
  // pages, and malloc keeps up to 128 kB at the heap's top.
  const long db_after = FileBytes(db);
  const long wal_after = FileBytes(db + "-wal");
  const double per_message = static_cast<double>(db_after - db_before) / total;
  const double db_at_full = db_before + per_message * kFullLoad;
  EXPECT_LT(db_after + wal_after, kDatabaseLimit);
  EXPECT_LT(db_at_full, kDatabaseLimit) << per_message << " bytes per message";
  const long resident_allowed =
      std::max(kResidentLimitKb * std::min(total, kFullLoad) / kFullLoad, 256L);
#ifndef TARVEL_SANITIZED
  EXPECT_LE(resident_after - resident_before, resident_allowed) << resident_before << " kB before";
#endif
  std::printf(
      "messages load: %d messages by %d clients in %.1f s (%.1f/s); automation calls %zu, "
      "wait median %.1f ms, p99 %.1f ms, worst %.1f ms; VmRSS %ld -> %ld kB (allowed +%ld); "
      "database %ld -> %ld bytes, WAL %ld (%.0f per message: %.0f at %d)\n",
      total, kClients, seconds, total / seconds, waits_ms.size(), median, p99, worst,
      resident_before, resident_after, resident_allowed, db_before, db_after, wal_after,
      per_message, db_at_full, kFullLoad);
}

}  // namespace
}  // namespace tarvel::proof
