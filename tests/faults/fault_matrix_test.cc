// The fault matrix: every method that reaches the modem or the port, under
// every modem fault, through the bus against a real server process. For each
// cell: the result code, a bounded duration (a generous bound that proves the
// call ends, not a speed goal), the same server process still answering, and,
// once the fault is gone, TestPort and a send succeeding again.
//
// The cells are independent (a server, a bus and a simulator each) and spend
// their time waiting on the modem's 100 ms polls, so they run side by side:
// the matrix takes about as long as its longest cell, SendMessage under a
// flood (every exchange clears the line for its 5 s cap).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;

constexpr char kNumber[] = "+491701234567";

enum Method { kSendMessage, kSendText, kSendPdu, kInit, kTestPort, kMethods };
constexpr const char* kMethodNames[kMethods] = {"SendMessage", "SendTextMessage", "SendPDUMessage",
                                                "Init", "TestPort"};

Answer CallMethod(ModemServer& s, Method m, std::chrono::seconds limit) {
  switch (m) {
    case kSendMessage:
      return CallObject(s.client(), limit, "SendMessage", "ss", kNumber, "Fault matrix");
    case kSendText:
      return CallObject(s.client(), limit, "SendTextMessage", "ssi", kNumber, "Fault matrix", 0);
    case kSendPdu:
      return CallObject(s.client(), limit, "SendPDUMessage", "ss", kNumber, "Fault matrix");
    case kInit:
      return CallObject(s.client(), limit, "Init", "");
    default:
      return CallObject(s.client(), limit, "TestPort", "");
  }
}

void SetInitString(ModemServer& s, const char* init) {
  const Answer a =
      CallObject(s.client(), 30s, "SetSettings3", "ssinnnnnnsn", "Sim", "", 115200, int16_t{8},
                 int16_t{0}, int16_t{0}, int16_t{0}, int16_t{0}, int16_t{0}, init, int16_t{1});
  if (a.hr != kOk) throw std::runtime_error("SetSettings3 gave " + HexHr(a.hr));
}

gsmsim::Faults Silent() {
  gsmsim::Faults f;
  f.silent = true;
  return f;
}
gsmsim::Faults ErrorFor(const char* prefix) {
  gsmsim::Faults f;
  f.error_for = {prefix};
  return f;
}
gsmsim::Faults CmsError() {
  gsmsim::Faults f;
  f.cms_error = 500;
  return f;
}
gsmsim::Faults Slow() {
  gsmsim::Faults f;
  f.reply_delay_ms = 200;  // within the 500 ms of a command
  f.cmgs_delay_ms = 2000;  // within the 10 s of the message
  return f;
}
gsmsim::Faults Flood(int interval_ms, bool garbage) {
  gsmsim::Faults f;
  f.flood_interval_ms = interval_ms;
  f.garbage = garbage;
  return f;
}
gsmsim::Faults HangUpAfter(int commands) {
  gsmsim::Faults f;
  f.hangup_after = commands;
  return f;
}

struct Expect {
  std::vector<std::int32_t> hr;  // any of these
  double max_seconds;
};

struct Fault {
  const char* name;
  // Switches the fault on before the call of `method`.
  std::function<void(ModemServer&, Method)> apply;
  // What ends the fault, besides clearing the simulator's faults.
  std::function<void(ModemServer&)> clear;
  // A line the log shows after a send under this fault ("" for none).
  const char* log;
  Expect expect[kMethods];
  // The last command line the modem took in a send ("" for any).
  const char* last_command = "";
};

void NoClear(ModemServer&) {}

std::vector<Fault> Faults() {
  const Expect ok{{kOk}, 10};
  return {
      {"SilentModem",
       [](ModemServer& s, Method) { s.sim().SetFaults(Silent()); },
       NoClear,
       "Error: No response from modem for 500 ms",
       // ATE0, Ctrl-Z with its 10 s, ATE0 again: about 11.6 s.
       {{{kModemTimeout}, 30}, {{kModemTimeout}, 10}, {{kModemTimeout}, 10}, ok, ok}},
      {"ErrorReply",
       [](ModemServer& s, Method) { s.sim().SetFaults(ErrorFor("AT+CMGS")); },
       NoClear,
       "Error: Error response from modem: '",
       {{{kModemError}, 15}, {{kModemError}, 10}, {{kModemError}, 10}, ok, ok}},
      {"CmsErrorReply",
       [](ModemServer& s, Method) { s.sim().SetFaults(CmsError()); },
       NoClear,
       "+CMS ERROR: 500",
       {{{kModemError}, 15}, {{kModemError}, 10}, {{kModemError}, 10}, ok, ok}},
      {"SlowReplies",
       [](ModemServer& s, Method) { s.sim().SetFaults(Slow()); },
       NoClear,
       "<LF>+CMGS: ",
       {{{kOk}, 30}, {{kOk}, 20}, {{kOk}, 20}, ok, ok}},
      // Never two quiet polls in a row: every exchange clears the line for
      // its cap of 5 s, then finds its reply among the unsolicited lines.
      {"FloodOfUnsolicitedLines",
       [](ModemServer& s, Method) { s.sim().SetFaults(Flood(50, false)); },
       NoClear,
       "Info: Modem responded as expted: '",
       {{{kOk}, 120}, {{kOk}, 60}, {{kOk}, 60}, ok, ok}},
      // Bursts of line noise between the replies. A NUL byte of the noise that
      // arrives before a reply ends the reply as the exchange reads it (a C
      // string), so a send may also end without its expected text.
      {"GarbageOnTheLine",
       [](ModemServer& s, Method) { s.sim().SetFaults(Flood(300, true)); },
       NoClear,
       "",
       {{{kOk, kModemTimeout}, 90},
        {{kOk, kModemTimeout}, 60},
        {{kOk, kModemTimeout}, 60},
        ok,
        ok}},
      // The settings carry a PIN the SIM does not take; the fault is gone
      // when they carry the right one.
      {"WrongPin",
       [](ModemServer& s, Method) {
         SetInitString(s, "AT+CMEE=1;AT+CPIN=\"4321\"");
         s.sim().SetSimState(gsmsim::SimState::PinRequired);
       },
       [](ModemServer& s) { SetInitString(s, "AT+CMEE=1;AT+CPIN=\"1234\""); },
       "Error: Error response from modem: '",
       // SendMessage: the PIN is refused (+CME ERROR: 16); the sends find the
       // SIM locked at AT+CMGS (+CMS ERROR: 311).
       {{{kModemError}, 15}, {{kModemError}, 10}, {{kModemError}, 10}, ok, ok}},
      {"RegistrationDenied",
       [](ModemServer& s, Method) { s.sim().SetRegistration(gsmsim::Registration::Denied); },
       [](ModemServer& s) { s.sim().SetRegistration(gsmsim::Registration::Home); },
       "",
       // 11 registration attempts of 1.2 s; the sends get +CMS ERROR: 331.
       {{{kNotRegistered}, 40}, {{kModemError}, 10}, {{kModemError}, 10}, ok, ok}},
      // The pty closes right after the modem's prompt for the message text:
      // the modem unplugged in the middle of a send. Init and TestPort run
      // after such a send, with the device node gone as well.
      {"UnpluggedDuringSend",
       [](ModemServer& s, Method m) {
         // ATE0, AT+CMEE=1, AT+CPIN?, AT+CREG=1, AT+CREG? come first in SendMessage.
         s.sim().SetFaults(HangUpAfter(m == kSendMessage ? 8 : 3));
         if (m == kInit || m == kTestPort) {
           const Answer send = CallMethod(s, kSendText, 60s);
           if (send.hr != kDeviceNotConnected)
             throw std::runtime_error("unplugging send gave " + HexHr(send.hr));
           ::unlink(s.modem_link().c_str());
         }
       },
       NoClear,
       "",
       // Init drops the dead port and, finding no device, starts without one
       // (S_OK, as with no device at all); TestPort reopens and finds none.
       {{{kDeviceNotConnected}, 15},
        {{kDeviceNotConnected}, 10},
        {{kDeviceNotConnected}, 10},
        {{kOk}, 10},
        {{kFileNotFound}, 10}},
       "AT+CMGS"},
  };
}

TEST(FaultMatrix, EveryCellAnswersItsCodeInBoundedTimeAndTheServerRecovers) {
  const std::vector<Fault> faults = Faults();
  const std::size_t cells = faults.size() * kMethods;
  // The timed calls start together, after every server is up: the set-up of
  // one cell must not slow the replies of another.
  std::barrier<> all_set_up(static_cast<std::ptrdiff_t>(cells));
  std::mutex print_lock;

  auto run_cell = [&](const Fault& fault, Method method) {
    const std::string cell = std::string(fault.name) + " x " + kMethodNames[method];
    SCOPED_TRACE(cell);
    std::unique_ptr<ModemServer> s;
    pid_t pid = -1;
    try {
      ServerConfig config;
      config.binary = TARVEL_TESTHOOKS_BINARY;
      s = std::make_unique<ModemServer>(config);
      s->InitOrThrow();
      pid = s->ServerPid();
    } catch (const std::exception& e) {
      all_set_up.arrive_and_drop();
      ADD_FAILURE() << "set-up: " << e.what();
      return;
    }
    all_set_up.arrive_and_wait();
    try {
      const Expect& want = fault.expect[method];
      const std::size_t sent_before = s->sim().Outbox().size();
      fault.apply(*s, method);
      const Answer a =
          CallMethod(*s, method, std::chrono::seconds(static_cast<int>(want.max_seconds) + 60));
      EXPECT_TRUE(std::find(want.hr.begin(), want.hr.end(), a.hr) != want.hr.end())
          << "got " << HexHr(a.hr) << "\n"
          << s->Log();
      EXPECT_LE(a.seconds, want.max_seconds);
      {
        std::lock_guard<std::mutex> hold(print_lock);
        std::printf("%-24s %-16s %s %6.2f s\n", fault.name, kMethodNames[method],
                    HexHr(a.hr).c_str(), a.seconds);
      }
      if (a.hr == kModemTimeout && want.hr.size() > 1) {
        // Noise, not silence: the exchange saw bytes, only not its reply.
        EXPECT_NE(s->Log().find("Error: Unexpected response from modem"), std::string::npos);
      }
      if (*fault.log != '\0' && method <= kSendPdu) {
        EXPECT_NE(s->Log().find(fault.log), std::string::npos) << s->Log();
      }
      if (*fault.last_command != '\0' && method <= kSendPdu) {
        const std::vector<std::string> commands = s->sim().Commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back().rfind(fault.last_command, 0), 0u) << commands.back();
      }

      // Still serving: the same process answers at once.
      const Answer status = CallObject(s->client(), 10s, "GetSMSManagerStatus", "");
      EXPECT_EQ(status.hr, kOk);
      EXPECT_EQ(s->ServerPid(), pid) << "the server was replaced by a new process";

      // The fault gone (a modem unplugged is plugged in again under the same
      // link), TestPort and a send succeed.
      s->sim().SetFaults({});
      fault.clear(*s);
      const Answer test = CallObject(s->client(), 30s, "TestPort", "");
      EXPECT_EQ(test.hr, kOk) << HexHr(test.hr) << "\n" << s->Log();
      const std::size_t sent_by_fault = s->sim().Outbox().size() - sent_before;
      const Answer again = CallMethod(*s, kSendMessage, 60s);
      EXPECT_EQ(again.hr, kOk) << HexHr(again.hr) << "\n" << s->Log();
      const std::vector<gsmsim::OutboxEntry> outbox = s->sim().Outbox();
      EXPECT_EQ(outbox.size(), sent_before + sent_by_fault + 1);
      if (!outbox.empty()) {
        EXPECT_EQ(outbox.back().text, "Fault matrix");
        EXPECT_EQ(outbox.back().number, "491701234567");
      }
      EXPECT_EQ(s->ServerPid(), pid);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << (s ? s->Log() : "");
    }
    const std::string stderr_text = s->Stop();
    EXPECT_EQ(stderr_text.find("Sanitizer"), std::string::npos) << stderr_text;
    EXPECT_EQ(stderr_text.find("runtime error"), std::string::npos) << stderr_text;
  };

  std::vector<std::thread> threads;
  for (const Fault& fault : faults) {
    for (int m = 0; m < kMethods; ++m)
      threads.emplace_back(run_cell, std::cref(fault), static_cast<Method>(m));
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace tarvel::proof
