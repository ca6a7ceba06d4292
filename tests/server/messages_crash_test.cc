// At most once, under SIGKILL: the server is killed at random moments while it
// sends a batch of 20 messages, and started again by the next call, many times
// over. Afterwards every message is sent exactly once or "unknown" (at most
// one copy of each part), none is missing, and no part is in the simulator's
// outbox twice. The same for a modem that answers the message after the
// deadline: "unknown", one copy. Half the messages ask for delivery reports
// (their record may then be "delivered" as well, or stay "sent" while it waits).
//
// TARVEL_CRASH_KILLS=n runs rounds until n kills have been made (200 by hand);
// otherwise the rounds fit a time budget.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "messages_client.h"
#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;
using testing::NameWatch;

constexpr char kNumber[] = "+491701234567";
constexpr int kBatch = 20;

// Each part of each message carries text of its own, so that outbox entries
// can be counted per part. Every fourth message has two parts.
std::vector<std::string> PartTexts(int round, int message) {
  std::string first = "r" + std::to_string(round) + "m" + std::to_string(message) + "p1 ";
  if (message % 4 != 3) return {first};
  first.resize(153, '.');  // exactly one part's worth; the rest makes it more than 160
  std::string second = "r" + std::to_string(round) + "m" + std::to_string(message) + "p2 ";
  second.resize(20, '-');
  return {first, second};
}

TEST(MessagesCrash, SigkillAtRandomMomentsLosesNothingAndSendsNothingTwice) {
  ServerConfig config;
  config.binary = TARVEL_TESTHOOKS_BINARY;
  config.server_env = {{"TARVELSMS_TEST_BACKOFF_MS", "50"},
                       {"TARVELSMS_TEST_COMMAND_DEADLINE_MS", "2000"}};
  ModemServer server(config);
  MessagesClient client(server.bus_address());
  NameWatch watch(server.bus_address());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto budget_end = std::chrono::steady_clock::now() + 40s;
  const char* kills_env = std::getenv("TARVEL_CRASH_KILLS");
  const int kills_wanted = kills_env != nullptr ? std::atoi(kills_env) : 0;
  int rounds = 0, kills = 0, unknown = 0;
  for (int round = 0; kills_wanted > 0 ? kills < kills_wanted
                                       : round < 5 || std::chrono::steady_clock::now() < budget_end;
       ++round) {
    ++rounds;
    std::map<std::string, std::vector<std::string>> submitted;  // id -> part texts
    std::map<std::string, bool> reports;
    for (int i = 0; i < kBatch; ++i) {
      const std::vector<std::string> parts = PartTexts(round, i);
      std::string text;
      for (const std::string& p : parts) text += p;
      const bool report = i % 2 == 1;
      const std::string id = client.SubmitOrThrow(
          kNumber, text, {{"delivery_report", "b", report ? "true" : "false"}});
      submitted[id] = parts;
      reports[id] = report;
    }
    const int kills_now = std::uniform_int_distribution<int>(2, 5)(random);
    for (int k = 0; k < kills_now; ++k) {
      const pid_t pid = client.bus().OwnerPid(kBusName);
      if (pid <= 0) break;
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
      if (kill(pid, SIGKILL) != 0) break;
      ++kills;
      ASSERT_TRUE(watch.WaitForExit(pid, 10s));
      std::vector<std::string> ids;
      // The next process, resuming the queue. A call that the bus routed to
      // the killed process before it saw it go gets no reply: ask again.
      CallError e = client.List("", 1, &ids);
      if (e.name == "org.freedesktop.DBus.Error.NoReply") e = client.List("", 1, &ids);
      ASSERT_FALSE(e) << e.name << ": " << e.message << "\n" << server.Log();
    }

    std::map<std::string, MessageView> final;
    // A message waiting for reports is past sending once "sent".
    for (const auto& [id, parts] : submitted)
      final[id] = client.WaitOrThrow(id, reports[id] ? "sent" : "final", 60s);
    std::map<std::string, int> copies;
    for (const gsmsim::OutboxEntry& e : server.sim().Outbox()) ++copies[e.text];
    for (const auto& [id, parts] : submitted) {
      const MessageView& m = final[id];
      const bool went_out = m.state == "sent" || (reports[id] && m.state == "delivered");
      ASSERT_TRUE(went_out || m.state == "unknown")
          << id << " " << m.state << " " << m.error << (reports[id] ? " (reports)" : "");
      EXPECT_EQ(m.delivery_report, reports[id]) << id;
      if (m.state == "unknown") ++unknown;
      for (const std::string& p : parts) {
        if (went_out) {
          EXPECT_EQ(copies[p], 1) << id << " part \"" << p << "\"";
        } else {
          EXPECT_LE(copies[p], 1) << id << " part \"" << p << "\"";
        }
      }
    }
    // Nothing went out twice, this round or before.
    for (const auto& [text, n] : copies) EXPECT_LE(n, 1) << "\"" << text << "\"";
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%d rounds of %d messages, %d kills, %d messages unknown\n", rounds, kBatch, kills,
              unknown);
}

TEST(MessagesCrash, AnswerAfterTheDeadlineMakesTheMessageUnknownWithOneCopy) {
  ServerConfig config;
  config.binary = TARVEL_TESTHOOKS_BINARY;
  config.server_env = {{"TARVELSMS_TEST_BODY_DEADLINE_MS", "400"}};
  config.sim.faults.cmgs_delay_ms = 1200;
  ModemServer server(config);
  MessagesClient client(server.bus_address());
  const std::string id = client.SubmitOrThrow(kNumber, "late answer");
  const MessageView m = client.WaitOrThrow(id, "final", 30s);
  EXPECT_EQ(m.state, "unknown");
  EXPECT_TRUE(m.references.empty());
  ASSERT_TRUE(server.sim().WaitForOutbox(1, 10s));

  // The late "+CMGS:" does not disturb what follows, and nothing is repeated.
  server.sim().SetFaults({});
  const std::string next = client.SubmitOrThrow(kNumber, "on time");
  const MessageView n = client.WaitOrThrow(next, "final", 30s);
  EXPECT_EQ(n.state, "sent") << n.error;
  const auto outbox = server.sim().Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(server.sim().MessageCopies("late answer"), 1);
  EXPECT_EQ(outbox[0].text, "late answer");
  EXPECT_EQ(outbox[1].text, "on time");
  EXPECT_EQ(n.references, std::vector<std::int32_t>{outbox[1].reference});
}

}  // namespace
}  // namespace tarvel::proof
