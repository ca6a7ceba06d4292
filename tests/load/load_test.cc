// Sixteen clients at once, a hundred calls each, mixing settings, status and
// sends to the simulated modem, against one server. Every call must be
// answered, none lost; the modem must see each send's commands together,
// never mixed with another's; and the server's memory must not grow from one
// round of the same calls to the next.
//
// Half the clients wait for each reply before the next call; the other half
// put a whole round of calls on the bus at once and collect the replies.
#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "pdu.h"
#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 16;
constexpr int kRounds = 2;
constexpr int kCallsPerRound = 50;
constexpr auto kCallLimit = 300s;  // a call may wait behind every other client's

// The client's number and text carry its id, so that a message whose parts
// came from two clients shows.
std::string Number(int client) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "+4917000000%02d", client);
  return buf;
}
std::string Text(int client, int round) {
  return "load client " + std::to_string(client) + " round " + std::to_string(round);
}

struct Call {
  const char* member;
  std::function<int(sd_bus_message*)> append;
};

// Call i of a round for a client: mostly status and settings; in its round
// each client sends once (text or PDU), and two clients also SendMessage.
Call PlanCall(int client, int round, int i) {
  const bool sends_this_round = client % kRounds == round;
  if (sends_this_round && i == 10) {
    if (client % 4 < 2) {
      return {"SendTextMessage", [=](sd_bus_message* m) {
                return sd_bus_message_append(m, "ssi", Number(client).c_str(),
                                             Text(client, round).c_str(), 0);
              }};
    }
    return {"SendPDUMessage", [=](sd_bus_message* m) {
              return sd_bus_message_append(m, "ss", Number(client).c_str(),
                                           Text(client, round).c_str());
            }};
  }
  if (sends_this_round && i == 30 && client < 2 * kRounds) {
    return {"SendMessage", [=](sd_bus_message* m) {
              return sd_bus_message_append(m, "ss", Number(client).c_str(),
                                           Text(client, round).c_str());
            }};
  }
  switch (i % 5) {
    case 0:
      // The same values every time, so that the sends stay in text mode.
      return {"SetSettings3", [](sd_bus_message* m) {
                return sd_bus_message_append(m, "ssinnnnnnsn", "Sim", "", 115200, int16_t{8},
                                             int16_t{0}, int16_t{0}, int16_t{0}, int16_t{0},
                                             int16_t{0}, "AT+CMEE=1;AT+CPIN=\"1234\"", int16_t{1});
              }};
    case 1:
      return {"GetSettings3", nullptr};
    case 2:
      return {"GetSettings", nullptr};
    case 3:
      return {i % 25 == 3 ? "GetDetectedCOMPortsOnHost" : "GetSettings2", nullptr};
    default:
      return {"GetSMSManagerStatus", nullptr};
  }
}

sd_bus_message* NewCall(BusClient& c, const Call& call) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(c.get(), &m, kBusName, kObject, kIROZAzo2, call.member) < 0 ||
      (call.append && call.append(m) < 0)) {
    sd_bus_message_unref(m);
    throw std::runtime_error(std::string("cannot build ") + call.member);
  }
  return m;
}

struct ClientResult {
  int answered = 0;
  std::vector<std::string> failures;
};

// One round, a call at a time.
void RoundInTurn(BusClient& c, int client, int round, ClientResult* out) {
  for (int i = 0; i < kCallsPerRound; ++i) {
    const Call call = PlanCall(client, round, i);
    sd_bus_message* m = NewCall(c, call);
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r =
        sd_bus_call(c.get(), m, std::chrono::microseconds(kCallLimit).count(), &error, &reply);
    sd_bus_message_unref(m);
    if (r < 0) {
      out->failures.push_back(std::string(call.member) + ": " +
                              (error.message ? error.message : "error"));
    } else {
      ++out->answered;
      const std::int32_t hr = Reply(reply).Hr();
      if (hr != kOk) out->failures.push_back(std::string(call.member) + " gave " + HexHr(hr));
    }
    sd_bus_error_free(&error);
  }
}

// One round, every call on the bus before the first reply is read.
void RoundAtOnce(BusClient& c, int client, int round, ClientResult* out) {
  struct Pending {
    const char* member;
    ClientResult* out;
    bool done = false;
  };
  std::vector<Pending> pending(kCallsPerRound);
  std::vector<sd_bus_slot*> slots;
  auto on_reply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* p = static_cast<Pending*>(userdata);
    p->done = true;
    if (sd_bus_message_is_method_error(m, nullptr)) {
      const sd_bus_error* e = sd_bus_message_get_error(m);
      p->out->failures.push_back(std::string(p->member) + ": " +
                                 (e && e->message ? e->message : "error"));
      return 0;
    }
    ++p->out->answered;
    std::int32_t hr = 0;
    if (sd_bus_message_read_basic(m, 'i', &hr) <= 0 || hr != kOk) {
      p->out->failures.push_back(std::string(p->member) + " gave " + HexHr(hr));
    }
    return 0;
  };
  for (int i = 0; i < kCallsPerRound; ++i) {
    const Call call = PlanCall(client, round, i);
    pending[i] = {call.member, out};
    sd_bus_message* m = NewCall(c, call);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(c.get(), &slot, m, on_reply, &pending[i],
                          std::chrono::microseconds(kCallLimit).count()) < 0) {
      out->failures.push_back(std::string("cannot send ") + call.member);
      pending[i].done = true;
    }
    slots.push_back(slot);
    sd_bus_message_unref(m);
  }
  // Waits on the connection; each call ends in a reply or its own time-out.
  auto all_done = [&] {
    for (const Pending& p : pending) {
      if (!p.done) return false;
    }
    return true;
  };
  while (!all_done()) {
    const int r = sd_bus_process(c.get(), nullptr);
    if (r < 0) {
      out->failures.push_back("the connection failed");
      break;
    }
    if (r == 0) sd_bus_wait(c.get(), UINT64_MAX);
  }
  for (sd_bus_slot* slot : slots) sd_bus_slot_unref(slot);
}

// The "> " lines of the transcript: what the modem received, one line per
// command line or message.
std::vector<std::string> Received(const std::string& transcript) {
  std::vector<std::string> lines;
  std::istringstream in(transcript);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("> ", 0) != 0) continue;
    line.erase(0, 2);
    if (line == "<CR>") continue;  // the terminator after a message's Ctrl-Z
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "<CR>") == 0)
      line.resize(line.size() - 4);
    lines.push_back(line);
  }
  return lines;
}

// Checks that the received lines are whole dialogues one after the other, and
// that each message went to the number of the client whose text it carries.
// Returns the number of messages, or -1 after a failure.
int CheckDialogues(const std::vector<std::string>& rx) {
  const std::regex text_number(R"re(AT\+CMGS="\+4917000000(\d\d)")re");
  const std::regex text_message(R"(load client (\d+) round \d<CTRL-Z>)");
  const std::regex pdu_length(R"(AT\+CMGS=(\d+))");
  const std::regex pdu_message(R"(([0-9A-F]+)<CTRL-Z>)");
  const std::vector<std::string> startup = {"ATE0", "AT+CMEE=1", "AT+CPIN?", "AT+CREG=1",
                                            "AT+CREG?"};
  int messages = 0;
  std::size_t i = 0;
  auto expect = [&](const std::string& want) {
    if (i < rx.size() && rx[i] == want) {
      ++i;
      return true;
    }
    ADD_FAILURE() << "line " << i << ": expected " << want << ", got "
                  << (i < rx.size() ? rx[i] : "nothing");
    return false;
  };
  while (i < rx.size()) {
    if (rx[i] == "ATE0") {
      for (const std::string& c : startup) {
        if (!expect(c)) return -1;
      }
    }
    std::smatch m;
    if (rx[i] == "AT+CSCS=\"GSM\"") {
      ++i;
      if (!expect("AT+CMGF=1")) return -1;
      if (i + 1 >= rx.size() || !std::regex_match(rx[i], m, text_number)) {
        ADD_FAILURE() << "line " << i << ": no AT+CMGS of a client after AT+CMGF=1";
        return -1;
      }
      const int to = std::stoi(m[1]);
      std::smatch t;
      if (!std::regex_match(rx[i + 1], t, text_message) || std::stoi(t[1]) != to) {
        ADD_FAILURE() << "line " << i + 1 << ": the text after AT+CMGS for client " << to << " is "
                      << rx[i + 1];
        return -1;
      }
      i += 2;
    } else if (rx[i] == "AT+CSCS=\"UCS2\"") {
      ++i;
      if (!expect("AT+CMGF=0")) return -1;
      std::smatch len, pdu;
      if (i + 1 >= rx.size() || !std::regex_match(rx[i], len, pdu_length) ||
          !std::regex_match(rx[i + 1], pdu, pdu_message)) {
        ADD_FAILURE() << "line " << i << ": no AT+CMGS=<length> and PDU after AT+CMGF=0";
        return -1;
      }
      gsmsim::Submit s;
      std::string why;
      if (!gsmsim::DecodeSubmit(pdu[1].str(), std::stoi(len[1]), &s, &why)) {
        ADD_FAILURE() << "line " << i + 1 << ": PDU not for its AT+CMGS: " << why;
        return -1;
      }
      std::smatch t;
      const std::string as_text = s.text + "<CTRL-Z>";
      if (!std::regex_match(as_text, t, text_message) ||
          "+" + s.number != Number(std::stoi(t[1]))) {
        ADD_FAILURE() << "line " << i + 1 << ": PDU to " << s.number << " carries " << s.text;
        return -1;
      }
      i += 2;
    } else {
      ADD_FAILURE() << "line " << i << ": " << rx[i] << " starts no dialogue";
      return -1;
    }
    ++messages;
  }
  return messages;
}

TEST(Load, SixteenClientsGetEveryAnswerWithoutMixedModemTrafficOrGrowingMemory) {
  ServerConfig config;
  config.binary = TARVEL_SERVER_BINARY;
  ModemServer s(config);
  s.InitOrThrow();
  const pid_t pid = s.ServerPid();
  ASSERT_GT(pid, 0);

  std::vector<std::unique_ptr<BusClient>> clients;
  for (int c = 0; c < kClients; ++c)
    clients.push_back(std::make_unique<BusClient>(s.bus_address()));
  std::vector<ClientResult> results(kClients);
  long resident_after[kRounds] = {};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        try {
          (c % 2 == 0 ? RoundInTurn : RoundAtOnce)(*clients[c], c, round, &results[c]);
        } catch (const std::exception& e) {
          results[c].failures.push_back(e.what());
        }
      });
    }
    for (std::thread& t : threads) t.join();
    resident_after[round] = ResidentKb(pid);
  }

  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(results[c].answered, kRounds * kCallsPerRound) << "client " << c;
    for (const std::string& f : results[c].failures) ADD_FAILURE() << "client " << c << ": " << f;
  }
  EXPECT_EQ(s.ServerPid(), pid) << "the server was replaced";

  // One message per client, two more by SendMessage in each round.
  const std::vector<std::string> rx = Received(s.sim().Transcript());
  EXPECT_EQ(CheckDialogues(rx), kClients + 2 * kRounds);
  EXPECT_EQ(s.sim().Outbox().size(), static_cast<std::size_t>(kClients + 2 * kRounds));

  std::printf("server resident set: %ld kB after the first round, %ld kB after the second\n",
              resident_after[0], resident_after[1]);
#ifndef TARVEL_SANITIZED
  // The second round makes the same calls as the first: what it adds is a
  // leak, not a first use. 128 kB leaves room for allocator slack.
  EXPECT_LE(resident_after[1] - resident_after[0], 128) << "the server grew over the second round";
#endif

  clients.clear();
  const std::string stderr_text = s.Stop();
  EXPECT_EQ(stderr_text.find("Sanitizer"), std::string::npos) << stderr_text;
  EXPECT_EQ(stderr_text.find("runtime error"), std::string::npos) << stderr_text;
}

}  // namespace
}  // namespace tarvel::proof
