// The fixture of the tests that drive Messages1 through the bus: one server
// process (the test-hooks build, with a quick back-off) on a private bus with
// its simulator, a client, and at the end a server that stopped without a
// sanitizer report.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "messages_client.h"
#include "proof_rig.h"

namespace tarvel::proof {

class MessagesServerTest : public ::testing::Test {
 protected:
  // `env` comes after the quick back-off, so a test can set its own.
  void StartServer(const std::string& binary, gsmsim::Options sim, const Env& env) {
    ServerConfig config;
    config.binary = binary;
    config.server_env = {{"TARVELSMS_TEST_BACKOFF_MS", "300"}};
    for (const auto& e : env) config.server_env.push_back(e);
    config.sim = std::move(sim);
    server = std::make_unique<ModemServer>(config);
    client = std::make_unique<MessagesClient>(server->bus_address());
  }
  void TearDown() override {
    client.reset();
    if (server) {
      const std::string stderr_text = server->Stop();
      EXPECT_EQ(stderr_text.find("ERROR: AddressSanitizer"), std::string::npos) << stderr_text;
      EXPECT_EQ(stderr_text.find("runtime error"), std::string::npos) << stderr_text;
    }
  }

  std::unique_ptr<ModemServer> server;
  std::unique_ptr<MessagesClient> client;
};

}  // namespace tarvel::proof
