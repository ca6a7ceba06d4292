// A simulator under a link in a fresh temp dir, with outbox and transcript files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gsm_modem_sim.h"
#include "modem_line.h"
#include "support/temp_dir.h"

namespace gsmsim::testing {

class SimTest : public ::testing::Test {
 protected:
  // Starts a simulator (replacing any earlier one) and opens a line to it.
  void Start(Options options = {}) {
    line.reset();
    sim.reset();
    options.link = dir.File("modem");
    options.outbox = dir.File("outbox.jsonl");
    options.transcript = dir.File("transcript.txt");
    options.messages = dir.File("messages.jsonl");
    sim = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
    line = std::make_unique<ModemLine>(sim->device_path());
  }
  // Echo off, then the given command lines, each expected to end in OK.
  void Prepare(std::initializer_list<std::string> commands) {
    ASSERT_EQ(line->Exchange("ATE0"), "ATE0\r\r\nOK\r\n");
    for (const std::string& c : commands) ASSERT_EQ(line->Exchange(c), "\r\nOK\r\n") << c;
  }

  // AT+CMGS with `number` in text mode, then `text` and Ctrl-Z; returns the reply.
  std::string SendText(const std::string& text, const std::string& number = "0170") {
    std::string prompt = line->Exchange("AT+CMGS=\"" + number + "\"", "> ");
    EXPECT_EQ(prompt, "\r\n> ");
    line->Send(text + "\x1A");
    return line->ReadFinal();
  }
  // AT+CMGS=<length> in PDU mode, then the PDU and Ctrl-Z; returns the reply.
  std::string SendPdu(const std::string& hex) {
    int smsc = std::stoi(hex.substr(0, 2), nullptr, 16);
    int length = static_cast<int>(hex.size() / 2) - 1 - smsc;
    std::string prompt = line->Exchange("AT+CMGS=" + std::to_string(length), "> ");
    EXPECT_EQ(prompt, "\r\n> ");
    line->Send(hex + "\x1A");
    return line->ReadFinal();
  }

  tarvel::testing::TempDir dir;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<ModemLine> line;
};

}  // namespace gsmsim::testing
