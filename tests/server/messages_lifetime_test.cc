// How the messages path shapes the server's life: it stays while the store
// holds work or a client of the interface is on the bus, ends as usual once
// neither is left, and a new process resumes the queue it finds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "messages_client.h"
#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;
using testing::NameWatch;

constexpr char kNumber[] = "+491701234567";

std::unique_ptr<ModemServer> MakeServer(gsmsim::Registration registration) {
  ServerConfig config;
  config.binary = TARVEL_TESTHOOKS_BINARY;
  config.server_env = {{"TARVELSMS_TEST_BACKOFF_MS", "300"},
                       {"TARVELSMS_TEST_QUIET_MS", "200"},
                       {"TARVELSMS_TEST_PAUSE_MS", "10"}};
  config.sim.registration = registration;
  return std::make_unique<ModemServer>(config);
}

TEST(MessagesLifetime, ServerStaysWhileTheQueueHoldsWorkAndEndsOnceItIsSent) {
  auto server = MakeServer(gsmsim::Registration::Denied);
  NameWatch watch(server->bus_address());
  std::string id;
  pid_t pid = -1;
  {
    MessagesClient client(server->bus_address());
    id = client.SubmitOrThrow(kNumber, "later");
    pid = client.bus().OwnerPid(kBusName);
  }  // the client has left the bus
  ASSERT_GT(pid, 0);
  // Many quiet periods long: the queued message holds the server.
  EXPECT_FALSE(watch.WaitForExit(pid, 1500ms));
  server->sim().SetRegistration(gsmsim::Registration::Home);
  ASSERT_TRUE(server->sim().WaitForOutbox(1, 10s));
  EXPECT_TRUE(watch.WaitForExit(pid, 10s));  // sent, then the quiet period and the pause

  MessagesClient again(server->bus_address());
  MessageView m;
  ASSERT_FALSE(again.Get(id, &m));
  EXPECT_EQ(m.state, "sent");
  EXPECT_NE(again.bus().OwnerPid(kBusName), pid);
}

// The Submit that brings the server up comes before any Init has opened
// ROZAzo.log: its line is kept for the log, not lost.
TEST(MessagesLifetime, SubmitThatStartsTheServerIsStillLogged) {
  auto server = MakeServer(gsmsim::Registration::Home);
  MessagesClient client(server->bus_address());
  const std::string id = client.SubmitOrThrow(kNumber, "first words");
  EXPECT_EQ(client.WaitOrThrow(id, "final", 10s).state, "sent");
  EXPECT_NE(server->Log().find("Info: message " + id + " submitted: 1 part(s)"), std::string::npos)
      << server->Log();
}

TEST(MessagesLifetime, ClientOfTheInterfaceHoldsTheServerUntilItLeaves) {
  auto server = MakeServer(gsmsim::Registration::Home);
  NameWatch watch(server->bus_address());
  auto client = std::make_unique<MessagesClient>(server->bus_address());
  std::vector<std::string> ids;
  ASSERT_FALSE(client->List("", 0, &ids));
  const pid_t pid = client->bus().OwnerPid(kBusName);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(watch.WaitForExit(pid, 1000ms));
  client.reset();
  EXPECT_TRUE(watch.WaitForExit(pid, 5s));
}

// Killed with a message queued; the next process, started by a client that
// only reads, sends it.
TEST(MessagesLifetime, NewProcessResumesTheQueueItFinds) {
  auto server = MakeServer(gsmsim::Registration::Denied);
  MessagesClient client(server->bus_address());
  const std::string id = client.SubmitOrThrow(kNumber, "resumed");
  const pid_t pid = client.bus().OwnerPid(kBusName);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  NameWatch watch(server->bus_address());
  ASSERT_TRUE(watch.WaitForExit(pid, 5s));
  server->sim().SetRegistration(gsmsim::Registration::Home);

  MessageView m;
  ASSERT_FALSE(client.Get(id, &m));  // starts the next process
  m = client.WaitOrThrow(id, "final", 30s);
  EXPECT_EQ(m.state, "sent") << m.error;
  const auto outbox = server->sim().Outbox();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].text, "resumed");
}

}  // namespace
}  // namespace tarvel::proof
