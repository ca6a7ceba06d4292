// The fault matrix: every method that reaches the modem or the port, under
// every modem fault, through the bus against a real server process. For each
// cell: the result code, a bounded duration (a generous bound that proves the
// call ends, not a speed goal), the same server process still answering, and,
// once the fault is gone, TestPort and a send succeeding again.
//
// Besides the modem's faults, the matrix holds what a careless environment
// does to the port and the files: a device that is no modem's, a line that
// stops taking bytes, a log or settings file that is no regular file. A call
// under any of them ends within its bound, and SIGTERM during one that stalls
// ends the server within 2 s.
//
// The cells are independent (a server, a bus and a simulator each) and spend
// their time waiting on the modem's 100 ms polls, so they run side by side:
// the matrix takes about as long as its longest cell, SendMessage under a
// flood (every exchange clears the line for its 5 s cap).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;

constexpr char kNumber[] = "+491701234567";
constexpr char kText[] = "Fault matrix";
constexpr char kModemInit[] = "AT+CMEE=1;AT+CPIN=\"1234\"";

// Codes the contract leaves to the port: HRESULT_FROM_WIN32 of 1460 (a write
// that did not finish by its deadline), 87 (no terminal), 995 (cut short by
// SIGTERM) and 31 (a device that cannot be opened for another reason).
constexpr std::int32_t kWriteTimedOut = testing::Hr(0x800705B4);
constexpr std::int32_t kInvalidParameter = testing::Hr(0x80070057);
constexpr std::int32_t kAborted = testing::Hr(0x800703E3);
using testing::kIniNotLoaded;
using testing::kNotInitialized;

// A client waiting behind a call that ended must not wait at all; the bound
// leaves room for 90 servers on two cores.
constexpr double kAtOnceSeconds = 1.5;

enum Method { kSendMessage, kSendText, kSendPdu, kInit, kTestPort, kMethods };
constexpr const char* kMethodNames[kMethods] = {"SendMessage", "SendTextMessage", "SendPDUMessage",
                                                "Init", "TestPort"};

Answer CallMethod(BusClient& client, Method m, std::chrono::seconds limit) {
  switch (m) {
    case kSendMessage:
      return CallObject(client, limit, "SendMessage", "ss", kNumber, kText);
    case kSendText:
      return CallObject(client, limit, "SendTextMessage", "ssi", kNumber, kText, 0);
    case kSendPdu:
      return CallObject(client, limit, "SendPDUMessage", "ss", kNumber, kText);
    case kInit:
      return CallObject(client, limit, "Init", "");
    default:
      return CallObject(client, limit, "TestPort", "");
  }
}
Answer CallMethod(ModemServer& s, Method m, std::chrono::seconds limit) {
  return CallMethod(s.client(), m, limit);
}

void Require(ModemServer& s, const char* what, std::int32_t want) {
  const Answer a = CallObject(s.client(), 30s, what, "");
  if (a.hr != want) {
    throw std::runtime_error(std::string(what) + " gave " + HexHr(a.hr) + ", not " + HexHr(want));
  }
}

// SetSettings3 saves the settings file: a failure here is a save that failed.
void SetSettings(ModemServer& s, const std::string& port, const char* init = kModemInit,
                 std::int32_t baud = 115200, std::int16_t handshake = 0) {
  const Answer a = CallObject(s.client(), 30s, "SetSettings3", "ssinnnnnnsn", "Sim", port.c_str(),
                              baud, int16_t{8}, int16_t{0}, int16_t{0}, handshake, int16_t{0},
                              int16_t{0}, init, int16_t{1});
  if (a.hr != kOk) throw std::runtime_error("SetSettings3 gave " + HexHr(a.hr));
}

void SetInitString(ModemServer& s, const char* init) {
  SetSettings(s, "", init);
}

// The port set to `port` and opened by TestPort, which must give `want`; the
// TestPort cell meets the port in its own call.
void UsePort(ModemServer& s, Method m, const std::string& port, std::int32_t want) {
  SetSettings(s, port);
  if (m != kTestPort) Require(s, "TestPort", want);
}

// The line stalls after the prompt, with the handshake in effect: Init and
// TestPort meet a port whose last send stalled.
void StallAfterPrompt(ModemServer& s, Method m, std::int16_t handshake,
                      const gsmsim::Faults& faults, std::int32_t stalled) {
  SetSettings(s, s.modem_link(), kModemInit, 115200, handshake);
  Require(s, "TestPort", kOk);
  s.sim().SetFaults(faults);
  if (m == kInit || m == kTestPort) {
    const Answer send = CallMethod(s, kSendText, 60s);
    if (send.hr != stalled) throw std::runtime_error("stalled send gave " + HexHr(send.hr));
  }
}

void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void WriteAll(const std::string& path, const std::string& text) {
  // O_CLOEXEC: the other cells start programs meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Fail("cannot write " + path);
  }
  ::close(fd);
}

std::string ExeDir(const ModemServer& s) {
  const std::string& ini = s.install().ini_path();
  return ini.substr(0, ini.rfind('/') + 1);
}

// Between the first server's start and its first Init: the log or the
// settings file is made something else.
void MakeFifo(const std::string& path) {
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0600) != 0) Fail("mkfifo " + path);
}
void InitUnless(ModemServer& s, Method m, std::int32_t want) {
  if (m != kInit) Require(s, "Init", want);
}
constexpr char kVictimText[] = "another program's data\n";
std::string Victim(const ModemServer& s) {
  return ExeDir(s) + "victim.txt";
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
  // The fault lies in the files before the server's first Init: the cell
  // starts no server at its set-up.
  bool before_init = false;
  // What the server says on stderr about the fault ("" for nothing).
  const char* server_stderr = "";
  // A stall: the log line that shows a send under way at it ("" for none).
  // SIGTERM is tried there.
  const char* stall_line = "";
};

void NoClear(ModemServer&) {}

Fault NoTerminal(const char* name, std::string (*device)(const ModemServer&)) {
  const Expect refused{{kInvalidParameter}, 5};
  const Expect no_port{{kNotInitialized}, 5};
  return {
      .name = name,
      .apply = [device](ModemServer& s, Method m) { UsePort(s, m, device(s), kInvalidParameter); },
      .clear = [](ModemServer& s) { SetSettings(s, s.modem_link()); },
      .log = "WinError:87.",
      .expect = {no_port, no_port, no_port, refused, refused}};
}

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
      // A terminal nobody holds the other side of: every write lands in its
      // buffer, nothing ever answers.
      {.name = "PortIsPtmx",
       .apply = [](ModemServer& s, Method m) { UsePort(s, m, "/dev/ptmx", kOk); },
       .clear = [](ModemServer& s) { SetSettings(s, s.modem_link()); },
       .log = "Error: No response from modem for 500 ms",
       .expect = {{{kModemTimeout}, 30}, {{kModemTimeout}, 10}, {{kModemTimeout}, 10}, ok, ok},
       .stall_line = "Info: AT command successfully written to port, waiting for response"},
      // Devices that open but are no terminal are refused (87) and closed
      // again; the sends find no port set up. The save that ends the fault is
      // the proof that nothing holds the settings file.
      NoTerminal("PortIsDevNull", [](const ModemServer&) { return std::string("/dev/null"); }),
      NoTerminal("PortIsAFifo",
                 [](const ModemServer& s) {
                   const std::string fifo = s.install().root() + "/fifo";
                   MakeFifo(fifo);
                   return fifo;
                 }),
      NoTerminal("PortIsTheSettingsFile",
                 [](const ModemServer& s) { return s.install().ini_path(); }),
      // XON/XOFF, and the modem's buffer full right after the prompt: the
      // text waits for an XON that never comes.
      {.name = "XoffAfterThePrompt",
       .apply =
           [](ModemServer& s, Method m) {
             gsmsim::Faults f;
             f.xoff_after_prompt = true;
             StallAfterPrompt(s, m, 2, f, kWriteTimedOut);
           },
       .clear = [](ModemServer& s) { SetSettings(s, s.modem_link()); },
       .log = "Info: sending AT command:AT+CMGS",
       .expect = {{{kWriteTimedOut}, 10}, {{kWriteTimedOut}, 6}, {{kWriteTimedOut}, 6}, ok, ok},
       .last_command = "AT+CMGS",
       .stall_line = "Info: sending AT command:Fault matrix<CTRL-Z>"},
      // The modem stops reading after the prompt. No send writes more than a
      // few hundred bytes (160 characters in text mode, 70 in a PDU), and a
      // pty holds some 64 kB, so the text goes into the line and the send
      // ends with the wait for +CMGS; the port's 1460 for a full line is
      // proved on the port itself.
      {.name = "DeafAfterThePrompt",
       .apply =
           [](ModemServer& s, Method m) {
             gsmsim::Faults f;
             f.deaf_after_prompt = true;
             StallAfterPrompt(s, m, 0, f, kModemTimeout);
           },
       .clear = NoClear,
       .log = "Error: No response from modem for 10000 ms",
       .expect = {{{kModemTimeout}, 20}, {{kModemTimeout}, 15}, {{kModemTimeout}, 15}, ok, ok},
       .last_command = "AT+CMGS",
       .stall_line = "waiting for response '+CMGS:'"},
      // The log and the settings file as no regular file, from the start:
      // refused at once, never opened; the server works on without a log.
      {.name = "LogIsAFifoNobodyReads",
       .apply =
           [](ModemServer& s, Method m) {
             MakeFifo(s.install().log_path());
             InitUnless(s, m, kOk);
           },
       .clear =
           [](ModemServer& s) {
             ::unlink(s.install().log_path().c_str());
             Require(s, "Init", kOk);
           },
       .log = "",
       .expect = {ok, ok, ok, ok, ok},
       .before_init = true,
       .server_stderr = "ROZAzo.log is not a regular file"},
      {.name = "LogIsALink",
       .apply =
           [](ModemServer& s, Method m) {
             WriteAll(Victim(s), kVictimText);
             ::unlink(s.install().log_path().c_str());
             if (::symlink(Victim(s).c_str(), s.install().log_path().c_str()) != 0) Fail("symlink");
             InitUnless(s, m, kOk);
           },
       .clear =
           [](ModemServer& s) {
             if (ReadWholeFile(Victim(s)) != kVictimText) {
               throw std::runtime_error("the file the log links to was written");
             }
             ::unlink(s.install().log_path().c_str());
             Require(s, "Init", kOk);
           },
       .log = "",
       .expect = {ok, ok, ok, ok, ok},
       .before_init = true,
       .server_stderr = "ROZAzo.log is not a regular file"},
      {.name = "SettingsFileIsAFifo",
       .apply =
           [](ModemServer& s, Method m) {
             const std::string ini = s.install().ini_path();
             if (::rename(ini.c_str(), (ini + ".kept").c_str()) != 0) Fail("rename " + ini);
             MakeFifo(ini);
             InitUnless(s, m, kIniNotLoaded);
           },
       .clear =
           [](ModemServer& s) {
             const std::string ini = s.install().ini_path();
             ::unlink(ini.c_str());
             if (::rename((ini + ".kept").c_str(), ini.c_str()) != 0) Fail("rename back " + ini);
             Require(s, "Init", kOk);
           },
       .log = "is not a regular file (a link, a FIFO or a device): not used, access denied (5)",
       .expect = {{{kNotInitialized}, 5},
                  {{kNotInitialized}, 5},
                  {{kNotInitialized}, 5},
                  {{kIniNotLoaded}, 5},
                  // No settings, so no Port: nothing to open.
                  {{kFileNotFound}, 5}},
       .before_init = true},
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
      if (!fault.before_init) {
        s->InitOrThrow();
        pid = s->ServerPid();
      }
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
      if (pid < 0) pid = s->ServerPid();
      EXPECT_TRUE(std::find(want.hr.begin(), want.hr.end(), a.hr) != want.hr.end())
          << "got " << HexHr(a.hr) << "\n"
          << s->Log();
      EXPECT_LE(a.seconds, want.max_seconds);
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

      // Still serving: the same process answers another client at once.
      BusClient other(s->bus_address());
      const Answer status = CallObject(other, 10s, "GetSMSManagerStatus", "");
      EXPECT_EQ(status.hr, kOk);
      EXPECT_LT(status.seconds, kAtOnceSeconds);
      {
        std::lock_guard<std::mutex> hold(print_lock);
        std::printf("%-24s %-16s %s %6.2f s, the next client %4.2f s\n", fault.name,
                    kMethodNames[method], HexHr(a.hr).c_str(), a.seconds, status.seconds);
      }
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
    if (*fault.server_stderr != '\0') {
      EXPECT_NE(stderr_text.find(fault.server_stderr), std::string::npos) << stderr_text;
    }
  };

  std::vector<std::thread> threads;
  for (const Fault& fault : faults) {
    for (int m = 0; m < kMethods; ++m)
      threads.emplace_back(run_cell, std::cref(fault), static_cast<Method>(m));
  }
  for (std::thread& t : threads) t.join();
}

// Waits until the log holds `text` past `from`, on inotify: the server
// writes each line with one write(), so a modified log is re-read whole.
bool WaitForLog(const std::string& path, std::size_t from, const std::string& text,
                std::chrono::milliseconds limit) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0 || inotify_add_watch(fd, path.c_str(), IN_MODIFY) < 0) Fail("inotify " + path);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = false;
  for (;;) {
    const std::string log = ReadWholeFile(path);
    found = log.size() > from && log.find(text, from) != std::string::npos;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (found || left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

// SIGTERM while a send is held at a stall: the send is answered as aborted
// and the process is gone within 2 s. The stalls run side by side.
TEST(FaultMatrix, SigtermDuringAStallEndsTheServerWithinTwoSeconds) {
  std::vector<Fault> stalls = Faults();
  std::erase_if(stalls, [](const Fault& f) { return *f.stall_line == '\0'; });
  ASSERT_FALSE(stalls.empty());
  std::mutex print_lock;

  auto run = [&](const Fault& fault) {
    SCOPED_TRACE(fault.name);
    try {
      ServerConfig config;
      config.binary = TARVEL_TESTHOOKS_BINARY;
      ModemServer s(config);
      s.InitOrThrow();
      const pid_t pid = s.ServerPid();
      fault.apply(s, kSendMessage);
      const std::size_t log_before = s.Log().size();

      Answer send;
      std::string send_error;
      std::thread sender([&] {
        try {
          BusClient client(s.bus_address());
          send = CallMethod(client, kSendMessage, 60s);
        } catch (const std::exception& e) {
          send_error = e.what();
        }
      });
      const bool at_stall = WaitForLog(s.install().log_path(), log_before, fault.stall_line, 30s);
      EXPECT_TRUE(at_stall) << s.Log();
      const auto sent = std::chrono::steady_clock::now();
      EXPECT_EQ(kill(pid, SIGTERM), 0);
      const bool ended = testing::WaitForExit(pid, 2s);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      if (!ended) kill(pid, SIGKILL);
      sender.join();
      EXPECT_TRUE(ended) << "still running 2 s after SIGTERM\n" << s.Log();
      EXPECT_EQ(send_error, "");
      EXPECT_EQ(send.hr, kAborted) << HexHr(send.hr) << "\n" << s.Log();
      EXPECT_NE(s.Log().find(std::string(kShutdownLine) + "\r\n"), std::string::npos) << s.Log();
      {
        std::lock_guard<std::mutex> hold(print_lock);
        std::printf("%-24s SIGTERM -> exit %6.2f s\n", fault.name, seconds);
      }
      const std::string stderr_text = s.Stop();
      EXPECT_EQ(stderr_text.find("Sanitizer"), std::string::npos) << stderr_text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  };

  std::vector<std::thread> threads;
  for (const Fault& fault : stalls) threads.emplace_back(run, std::cref(fault));
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace tarvel::proof
