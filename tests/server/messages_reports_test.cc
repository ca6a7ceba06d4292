// Delivery reports through the bus, against a real server process and the
// modem simulator's status reports: the message's state and the signals as
// the reports come in, while the server is idle, during another client's
// send, and across a kill of the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "messages_client.h"
#include "messages_fixture.h"
#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;

constexpr char kNumber[] = "+491701234567";
const std::vector<SubmitOption> kWithReport = {{"delivery_report", "b", "true"}};

class MessagesReports : public MessagesServerTest {
 protected:
  void Start(gsmsim::Options sim, Env env = {}) {
    StartServer(TARVEL_TESTHOOKS_BINARY, std::move(sim), env);
  }
  // The signals collected until one says the message is final (the last
  // one), or until the time is up.
  std::vector<StateSignal> SignalsUntilFinal(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::vector<StateSignal>& got = client->signals();
      if (!got.empty() && (got.back().state != "sent" || got.back().details.finished != 0) &&
          got.back().state != "queued" && got.back().state != "sending") {
        return got;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      client->WaitForSignals(got.size() + 1, left);
    }
  }
  long Commands(const std::string& prefix) {
    const auto commands = server->sim().Commands();
    return std::count_if(commands.begin(), commands.end(),
                         [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }

};

TEST_F(MessagesReports, ThreePartsBecomeDeliveredWithTheThirdReportCountingUp) {
  gsmsim::Options sim;
  // The third part's report comes a second after its send: the message is
  // sent and waits, and the idle server reads the report off the port.
  sim.report_options.parts = {{3, {0x00}, 1000}};
  Start(sim);
  client->WatchSignals();
  const std::string id = client->SubmitOrThrow(kNumber, std::string(400, 'd'), kWithReport);
  const std::vector<StateSignal> signals = SignalsUntilFinal(30s);
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.back().state, "delivered");

  // Reports of the first parts may come while the last is still being sent;
  // the third comes to a message sent and waiting.
  std::vector<StateSignal> reports;
  for (const StateSignal& s : signals) {
    if (s.details.status >= 0) reports.push_back(s);
  }
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].details.delivered_parts, i + 1);
    EXPECT_EQ(reports[i].details.part, static_cast<std::int32_t>(i));
    EXPECT_EQ(reports[i].details.status, 0);
    EXPECT_GT(reports[i].details.discharge, 0);
  }
  const auto sent = std::find_if(signals.begin(), signals.end(), [](const StateSignal& s) {
    return s.state == "sent" && s.details.part < 0;
  });
  ASSERT_NE(sent, signals.end());
  EXPECT_EQ(sent->details.delivered_parts, 2u);
  EXPECT_EQ(sent->details.finished, 0);  // waiting for the third report
  EXPECT_EQ(reports[2].state, "delivered");

  MessageView m;
  ASSERT_FALSE(client->Get(id, &m));
  EXPECT_EQ(m.state, "delivered") << m.error;
  EXPECT_EQ(m.delivered_parts, 3u);
  EXPECT_EQ(m.part_status, (std::vector<std::int32_t>{0, 0, 0}));
  ASSERT_EQ(m.part_discharge.size(), 3u);
  EXPECT_TRUE(std::all_of(m.part_discharge.begin(), m.part_discharge.end(),
                          [](std::int64_t t) { return t > 0; }));
  for (std::size_t i = 0; i < reports.size(); ++i)
    EXPECT_EQ(reports[i].details.reference, m.references[i]);
  EXPECT_GT(m.finished, 0);
  EXPECT_EQ(Commands("AT+CNMI=2,"), 1);
}

TEST_F(MessagesReports, StatusOf0x41MakesTheMessageUndeliverable) {
  gsmsim::Options sim;
  sim.report_options.status = 0x41;
  Start(sim);
  const std::string id = client->SubmitOrThrow(kNumber, "nowhere", kWithReport);
  const MessageView m = client->WaitOrThrow(id, "final", 30s);
  EXPECT_EQ(m.state, "undeliverable");
  EXPECT_EQ(m.error, "not delivered: incompatible destination (status 0x41)");
  EXPECT_EQ(m.part_status, std::vector<std::int32_t>{0x41});
  EXPECT_EQ(m.delivered_parts, 0u);
}

// After each real report the network sends one for a reference no send was
// given and one cut short: both are logged and dropped, and the real one
// still counts.
TEST_F(MessagesReports, UnknownAndMalformedReportsAreLoggedAndDropped) {
  gsmsim::Options sim;
  sim.report_options.unknown_reference = true;
  sim.report_options.malformed = true;
  Start(sim);
  const std::string id = client->SubmitOrThrow(kNumber, "among strangers", kWithReport);
  const MessageView m = client->WaitOrThrow(id, "final", 30s);
  EXPECT_EQ(m.state, "delivered") << m.error;
  ASSERT_TRUE(server->sim().WaitForStatusReports(3, 10s));
  const auto reports = server->sim().StatusReports();
  ASSERT_EQ(reports.size(), 3u);
  ASSERT_TRUE(server->sim().WaitForStatusReportState(3, "written", 10s));
  // The last one is read by the idle server; the log shows when it was.
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = server->Log();
    if (log.find("cannot be read was dropped") != std::string::npos) break;
    client->WaitForSignals(client->signals().size() + 1, 50ms);
  }
  EXPECT_NE(log.find("Info: status report for reference " + std::to_string(reports[1].reference) +
                     " to " + kNumber + " matches no message waiting for one: dropped"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error: a status report that cannot be read was dropped: '+CDS: " +
                     std::to_string(reports[2].length) + "' '" + reports[2].pdu + "'"),
            std::string::npos)
      << log;
}

TEST_F(MessagesReports, MessageWithoutReportsEndsSentAndRoutesNothing) {
  Start({});
  const std::string id = client->SubmitOrThrow(kNumber, "no report");
  const MessageView m = client->WaitOrThrow(id, "final", 30s);
  EXPECT_EQ(m.state, "sent");
  EXPECT_GT(m.finished, 0);
  EXPECT_EQ(m.part_status, std::vector<std::int32_t>{-1});
  ASSERT_EQ(server->sim().Outbox().size(), 1u);
  EXPECT_FALSE(server->sim().Outbox()[0].status_report);
  EXPECT_EQ(Commands("AT+CNMI"), 0);
  EXPECT_TRUE(server->sim().StatusReports().empty());
}

// A report that falls due while a contract SendMessage runs comes in the
// middle of its timed exchange: the exchange neither takes it for an answer
// nor loses it, and the contract's send goes out as ever.
TEST_F(MessagesReports, ReportDuringAContractSendMessageIsNotLostAndDoesNotDisturbIt) {
  gsmsim::Options sim;
  sim.report_options.delay_ms = 1500;
  Start(sim);
  const std::string id = client->SubmitOrThrow(kNumber, "reported", kWithReport);
  client->WaitOrThrow(id, "sent", 30s);
  const std::size_t commands_before = server->sim().Commands().size();
  const Answer send =
      CallObject(server->client(), 60s, "SendMessage", "ss", "+491709876543", "contract text");
  EXPECT_EQ(send.hr, kOk) << HexHr(send.hr);
  const auto outbox = server->sim().Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[1].text, "contract text");
  EXPECT_EQ(outbox[1].copy, 1);

  // The report was written while the contract's exchanges ran: after its
  // first command and before its message's answer.
  const auto reports = server->sim().StatusReports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string transcript = server->sim().Transcript();
  const std::size_t cds = transcript.find("+CDS:");
  ASSERT_NE(cds, std::string::npos) << transcript;
  const auto commands = server->sim().Commands();
  ASSERT_GT(commands.size(), commands_before);
  const std::size_t first = transcript.find("> " + commands[commands_before]);
  const std::size_t answer = transcript.rfind("+CMGS: " + std::to_string(outbox[1].reference));
  EXPECT_LT(first, cds);
  EXPECT_LT(cds, answer);

  const MessageView m = client->WaitOrThrow(id, "final", 30s);
  EXPECT_EQ(m.state, "delivered") << m.error;
  EXPECT_EQ(m.delivered_parts, 1u);
}

// With no client left, a message waiting for its report keeps the server
// up past its quiet period; the report ends the wait and then the server.
TEST_F(MessagesReports, ServerStaysUpWhileAMessageWaitsAndEndsAfterTheReport) {
  gsmsim::Options sim;
  sim.report_options.delay_ms = 2000;
  Start(sim, {{"TARVELSMS_TEST_QUIET_MS", "200"}, {"TARVELSMS_TEST_PAUSE_MS", "100"}});
  testing::NameWatch watch(server->bus_address());
  const std::string id = client->SubmitOrThrow(kNumber, "keep me up", kWithReport);
  client->WaitOrThrow(id, "sent", 30s);
  const pid_t pid = client->bus().OwnerPid(kBusName);
  ASSERT_GT(pid, 0);
  client.reset();  // the last client leaves the bus

  ASSERT_TRUE(server->sim().WaitForStatusReportState(1, "written", 10s));
  EXPECT_EQ(MessagesClient(server->bus_address()).bus().OwnerPid(kBusName), pid);
  EXPECT_TRUE(watch.WaitForExit(pid, 10s));

  client = std::make_unique<MessagesClient>(server->bus_address());
  MessageView m;
  ASSERT_FALSE(client->Get(id, &m));
  EXPECT_EQ(m.state, "delivered") << m.error;
}

TEST_F(MessagesReports, ServerKilledWhileWaitingResumesAndTheMessageIsDelivered) {
  gsmsim::Options sim;
  sim.report_options.delay_ms = 4000;
  Start(sim);
  testing::NameWatch watch(server->bus_address());
  const std::string id = client->SubmitOrThrow(kNumber, "survives", kWithReport);
  client->WaitOrThrow(id, "sent", 30s);
  const pid_t first = client->bus().OwnerPid(kBusName);
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(watch.WaitForExit(first, 10s));
  const long routings = Commands("AT+CNMI=2,");

  // Any call starts the server again; it opens the port and routes the
  // reports on its own, before the report falls due.
  std::vector<std::string> ids;
  ASSERT_FALSE(client->List("", 1, &ids));
  const pid_t second = client->bus().OwnerPid(kBusName);
  EXPECT_NE(second, first);
  ASSERT_TRUE(server->sim().WaitForStatusReports(1, 10s));
  EXPECT_EQ(Commands("AT+CNMI=2,"), routings + 1);
  EXPECT_EQ(server->sim().StatusReports()[0].state, "written");
  const MessageView m = client->WaitOrThrow(id, "final", 30s);
  EXPECT_EQ(m.state, "delivered") << m.error;
  EXPECT_EQ(client->bus().OwnerPid(kBusName), second);
}

}  // namespace
}  // namespace tarvel::proof
