// tarvelsms end to end: the real client binary against a private copy of the
// server, activated on a private bus, with the modem simulator on a pty.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus_harness.h"
#include "gsm_modem_sim.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tarvel::testing {
namespace {

using Json = nlohmann::json;

constexpr char kNumber[] = "+491701234567";

// A bus address where nothing listens: any bus traffic fails at once.
Env NoBus(const TempDir& dir) {
  return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.File("no-bus-here")}};
}
Env OnBus(const PrivateBus& bus) {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
}

ProcessInput StdinText(std::string text) {
  ProcessInput in;
  in.stdin_text = std::move(text);
  return in;
}
ProcessInput StderrTty(std::string path) {
  ProcessInput in;
  in.stderr_tty = std::move(path);
  return in;
}

// Creates or replaces the file (mode 0600); fails the test when it cannot.
void WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
  close(fd);
}

// The whole file; empty when it cannot be read.
std::string ReadText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// A sanitizer report in a process whose exit status we check against 1 would
// otherwise pass unnoticed (a sanitizer exits 1 too).
void ExpectNoSanitizerReport(const std::string& output, const std::string& who) {
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << who << ":\n" << output;
  EXPECT_EQ(output.find("runtime error:"), std::string::npos) << who << ":\n" << output;
}

ProcessResult Client(std::vector<std::string> args, const Env& env,
                     const ProcessInput& input = {}) {
  args.insert(args.begin(), TARVELSMS_PATH);
  ProcessResult r = RunProcess(args, env, input);
  ExpectNoSanitizerReport(r.err, "tarvelsms");
  return r;
}

// UTF-16 units of a UTF-8 text of characters from the BMP.
std::size_t ToUtf16Size(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

Json ParseOrFail(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << text;
  return j;
}

// ---- without a server --------------------------------------------------------

TEST(CliWithoutServer, UsageErrorsExitTwoWithoutTouchingTheBus) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"no-such-command"},
      {"send", kNumber},
      {"send-pdu"},
      {"settings", "set", "--parity", "seven"},
      {"settings", "set", "--stop-bits", "3"},
      {"settings", "set", "--data-bits", "70000"},  // SHORT
      {"settings", "set"},                          // nothing to change
      {"settings", "set", "--cr", "0"},             // 0 means "keep" on the bus
      {"settings", "set", "--data-bits", "9"},
      {"settings", "set", "--init", "AT\rAT+CMGS=1"},
      {"--timeout", "0", "status"},
      {"call"},
      {"hresult", "0x1FFFFFFFF"},
      {"hresult", "E_FAIL?"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = Client(args, NoBus(dir));
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.exit_code, 2) << "tarvelsms " << line << "\n" << r.err;
    EXPECT_EQ(r.err.find("cannot be reached"), std::string::npos) << line;
  }
  // Scripts get the complaint as JSON too, whether CLI11 or the client found it.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--json", "settings", "set", "--parity", "seven"},
                                             {"--json", "settings", "set", "--cr", "3"}}) {
    const ProcessResult r = Client(args, NoBus(dir));
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const Json j = ParseOrFail(r.out);
    EXPECT_EQ(j["error"], "usage") << r.out;
    EXPECT_EQ(j["exit"], 2) << r.out;
  }
  const ProcessResult version = Client({"--version"}, NoBus(dir));
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("tarvelsms ", 0), 0u) << version.out;
}

TEST(CliWithoutServer, HResultExplainsACodeInEveryNotation) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0x80071B63", "0x80071B63 ERROR_CTX_MODEM_RESPONSE_ERROR"},
      {"0xe0000001", "0xE0000001 E_SMS_NOT_INITIALIZED"},
      {"80070002", "0x80070002 ERROR_FILE_NOT_FOUND"},  // eight digits are hex
      {"-2147024894", "0x80070002 ERROR_FILE_NOT_FOUND"},
      {"2147942402", "0x80070002 ERROR_FILE_NOT_FOUND"},
      {"0x80070015", "(Win32 error 21)"},  // an unlisted system error keeps its number
  };
  for (const auto& [code, expected] : cases) {
    const ProcessResult r = Client({"hresult", code}, NoBus(dir));
    EXPECT_EQ(r.exit_code, 0) << code << ": " << r.err;
    EXPECT_NE(r.out.find(expected), std::string::npos) << code << ": " << r.out;
  }
  const ProcessResult r = Client({"--json", "hresult", "0x80071B64"}, NoBus(dir));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json j = ParseOrFail(r.out);
  EXPECT_EQ(j["hr"], "0x80071B64");
  EXPECT_EQ(j["code"], -2147017884);
  EXPECT_EQ(j["name"], "ERROR_CTX_MODEM_RESPONSE_TIMEOUT");
}

TEST(CliWithoutServer, UnreachableServerExitsThreeAndSaysWhatToDo) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    bool bus;                     // a private bus without the server, or none at all
    std::vector<std::string> in;  // each in stderr
  };
  // The server next to the client in the build tree is what -RegServer must name.
  const std::string server =
      std::filesystem::path(TARVELSMS_PATH).parent_path() / "TarvelSMSManager";
  const std::vector<Case> cases = {
      {{"status"}, false, {"no session bus", "dbus-run-session", "loginctl enable-linger"}},
      {{"typelib"}, false, {"no session bus"}},
      {{"call", "Init"}, false, {"no session bus"}},
      {{"send", kNumber, "hello"}, true, {"ServiceUnknown", server + " -RegServer"}},
      {{"typelib"}, true, {"not registered", "-RegServer"}},
      {{"settings", "set", "--baudrate", "9600"}, true, {"-RegServer"}},
  };
  PrivateBus bus(dir.File("no-services"));
  for (const Case& c : cases) {
    const Env env = c.bus ? OnBus(bus) : NoBus(dir);
    const ProcessResult r = Client(c.args, env);
    EXPECT_EQ(r.exit_code, 3) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("cannot be reached"), std::string::npos) << r.err;
    for (const std::string& part : c.in) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The same under --json, on stdout.
    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    const ProcessResult j = Client(json_args, env);
    EXPECT_EQ(j.exit_code, 3);
    const Json parsed = ParseOrFail(j.out);
    EXPECT_EQ(parsed["error"], c.bus ? "not-registered" : "no-bus") << j.out;
    EXPECT_NE(parsed["remedy"].get<std::string>().find(c.bus ? "-RegServer" : "dbus-run-session"),
              std::string::npos);
  }
}

// ---- against the server ------------------------------------------------------

class CliTest : public ::testing::Test {
 protected:
  CliTest() : CliTest(TARVEL_SERVER_PATH, {}) {}
  CliTest(const std::string& server, const Env& server_env)
      : install_(server), bus_(install_.service_dir(), server_env) {}

  void SetUp() override {
    gsmsim::Options options;
    options.link = dir_.File("modem");
    sim_ = std::make_unique<gsmsim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }

  void TearDown() override {
    // Waits for the server to end, before the modem goes away.
    const std::string bus_log = bus_.Stop();
    if (HasFailure()) {
      std::cerr << "--- bus and server output:\n"
                << bus_log << "--- ROZAzo.log:\n"
                << ReadText(install_.log_path());
    }
    sim_.reset();
    // The server's stderr is the daemon's.
    ExpectNoSanitizerReport(bus_log, "the server");
  }

  ProcessResult Cli(std::vector<std::string> args, const ProcessInput& input = {}) {
    return Client(std::move(args), OnBus(bus_), input);
  }

  // Runs with --json, expects exit status 0 and returns the parsed output.
  Json CliJson(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const ProcessResult r = Cli(args);
    EXPECT_EQ(r.exit_code, 0) << args[1] << ": " << r.err;
    return ParseOrFail(r.out);
  }

  // The simulator as the port, without handshake (a pty has no modem control
  // lines); settings set calls Init first and opens the new port.
  void UseSimulator() {
    const ProcessResult r =
        Cli({"settings", "set", "--port", sim_->device_path(), "--handshaking", "none"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Waits until the server that owns the name now has ended.
  void WaitForServerEnd() {
    BusClient watcher(bus_.address());
    const pid_t pid = watcher.OwnerPid(kBusName);
    if (pid > 0) {
      ASSERT_TRUE(WaitForExit(pid, std::chrono::seconds(20))) << "the server stays";
    }
  }

  TempDir dir_;
  ServerInstall install_;
  PrivateBus bus_;
  std::unique_ptr<gsmsim::Simulator> sim_;
};

// A server that ends 100 ms after its last client, as the real one does after
// five seconds.
class CliShortLivedServerTest : public CliTest {
 protected:
  CliShortLivedServerTest()
      : CliTest(TARVEL_TESTHOOKS_SERVER_PATH,
                {{"TARVELSMS_TEST_QUIET_MS", "100"}, {"TARVELSMS_TEST_PAUSE_MS", "10"}}) {}
};

TEST_F(CliTest, SendsInEveryModeReachTheModem) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  const Json status = CliJson({"status"});
  for (const char* flag : {"IsINIFileLoad", "IsLOGFileOpen", "IsPortOpen", "IsPortInit"}) {
    EXPECT_EQ(status[flag], 1) << flag;
  }

  // send goes through the messages API (PDU mode, GSM 7-bit where it fits);
  // send-text and send-pdu are the automation methods.
  const std::string cyrillic = "Привет, мир";
  const std::string greek = "Γειά σου κόσμε";
  ProcessResult r = Cli({"send", kNumber, "Hello through the queue"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Cli({"send", kNumber, "-"}, StdinText(cyrillic + "\n"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json sent = CliJson({"send-text", "--flags", "7", kNumber, "Plain text"});
  EXPECT_EQ(sent["hr"], "0x00000000");
  EXPECT_GT(sent["seconds"].get<double>(), 0.0);
  EXPECT_NE(Cli({"send-text", kNumber, "x"}).out.find("Sent in "), std::string::npos);
  EXPECT_EQ(Cli({"send-pdu", kNumber, greek}).exit_code, 0);

  ASSERT_TRUE(sim_->WaitForOutbox(5, std::chrono::seconds(5)));
  const std::vector<gsmsim::OutboxEntry> outbox = sim_->Outbox();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"pdu", "Hello through the queue"},
      {"pdu", cyrillic},
      {"text", "Plain text"},
      {"text", "x"},
      {"pdu", greek}};
  ASSERT_EQ(outbox.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(outbox[i].mode, expected[i].first) << i;
    EXPECT_EQ(outbox[i].text, expected[i].second) << i;
    EXPECT_NE(outbox[i].number.find("491701234567"), std::string::npos) << outbox[i].number;
  }
}

TEST_F(CliTest, SettingsSetChangesOnlyTheOptionsGiven) {
  WriteText(
      install_.ini_path(),
      "[General]\nCurrent Modem=Generic\nPort=ttyNothing\nBaudrate=57600\nDataBits=8\nParity=2\n"
      "StopBits=2\nHandshaking=0\nReadTimeout=300\nSMSCharacterSet=1\n"
      "[Generic]\nCR=2\nInit=AT+CMEE=1\n[Other]\nCR=1\nInit=ATZ;AT&F\n");
  ASSERT_EQ(Cli({"init"}).exit_code, 1);  // loaded, but ttyNothing is not there
  const Json before = CliJson({"settings"});
  EXPECT_EQ(before["Port"], "ttyNothing");
  EXPECT_EQ(before["Init"], "AT+CMEE=1");
  ASSERT_EQ(before["Modems"].size(), 2u);
  EXPECT_EQ(before["Modems"][1], (Json{{"Name", "Other"}, {"Init", "ATZ;AT&F"}, {"CR", 1}}));

  // 1.5 stop bits do not exist on Linux: saved, and not applied.
  ASSERT_EQ(
      Cli({"settings", "set", "--no-apply", "--baudrate", "9600", "--stop-bits", "1.5"}).exit_code,
      0);
  Json now = CliJson({"settings"});
  Json want = before;
  want["Baudrate"] = 9600;
  want["StopBits"] = 1;
  EXPECT_EQ(now, want);

  // Selecting another modem together with a new terminator must not carry
  // the previous modem's init string into the new one's section.
  ASSERT_EQ(Cli({"settings", "set", "--modem", "Other", "--cr", "2"}).exit_code, 0);
  now = CliJson({"settings"});
  EXPECT_EQ(now["Current Modem"], "Other");
  EXPECT_EQ(now["Init"], "ATZ;AT&F");
  EXPECT_EQ(now["CR"], 2);
  EXPECT_EQ(now["Modems"][0], before["Modems"][0]);

  ASSERT_EQ(Cli({"settings", "set", "--init", "ATE0;AT+CSQ", "--read-timeout=-1"}).exit_code, 0);
  now = CliJson({"settings"});
  EXPECT_EQ(now["Init"], "ATE0;AT+CSQ");
  EXPECT_EQ(now["CR"], 2);
  EXPECT_EQ(now["ReadTimeout"], -1);
  EXPECT_EQ(now["Baudrate"], 9600);

  const std::string file = ReadText(install_.ini_path());
  EXPECT_NE(file.find("Init=ATE0;AT+CSQ"), std::string::npos) << file;
  EXPECT_NE(file.find("Init=AT+CMEE=1"), std::string::npos) << file;

  const ProcessResult shown = Cli({"settings"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_NE(shown.out.find("StopBits         1 (1.5)"), std::string::npos) << shown.out;
}

TEST_F(CliTest, ErrorsNameTheirRemedy) {
  const std::string missing = dir_.File("no-such-device");
  const std::string gone_dir = dir_.File("gone") + "/ROZAzo.ini";
  struct Case {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> in;  // each in stderr
  };
  const std::vector<Case> cases = {
      // A fresh server: Port is COM1, which names no device here.
      {"init without a device",
       [] {},
       {"init"},
       1,
       {"not set up", "\"COM1\"", "/dev/COM1", "tarvelsms-devices"}},
      {"send without a device",
       [] {},
       {"send-text", kNumber, "x"},
       1,
       {"not set up", "/dev/COM1", "tarvelsms-devices"}},
      // Applied at once: the device that was tried, and how to find one.
      {"a port that is not there",
       [] {},
       {"settings", "set", "--port", missing},
       1,
       {"0x80070002", "saved, but TestPort", missing, "tarvelsms-devices"}},
      {"test-port on it", [] {}, {"test-port"}, 1, {"0x80070002", missing}},
      // The settings file turns into a link into a directory that is gone.
      {"settings file not writable",
       [&] {
         std::filesystem::remove(install_.ini_path());
         std::filesystem::create_symlink(gone_dir, install_.ini_path());
       },
       {"settings", "set", "--baudrate", "9600"},
       1,
       {"0xE0000003", "cannot be written", install_.ini_path()}},
      {"unknown modem",
       [] {},
       {"settings", "set", "--modem", "Nope"},
       2,
       {"names no modem section", "--init"}},
  };
  for (const Case& c : cases) {
    c.before();
    const ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.what << ": " << r.err;
    for (const std::string& part : c.in)
      EXPECT_NE(r.err.find(part), std::string::npos) << c.what << ":\n" << r.err;
  }
}

TEST_F(CliTest, SettingsThatCannotBeLoadedNameTheDirectory) {
  std::filesystem::create_symlink(dir_.File("gone") + "/ROZAzo.ini", install_.ini_path());
  const std::string server_dir = std::filesystem::path(install_.ini_path()).parent_path();
  const ProcessResult r = Cli({"--json", "init"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("0xE0000002"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(server_dir + " must be writable"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("per user"), std::string::npos) << r.err;
  const Json j = ParseOrFail(r.out);
  EXPECT_EQ(j["hr"], "0xE0000002");
  EXPECT_NE(j["remedy"].get<std::string>().find(server_dir), std::string::npos);
  // The server says it too, where its stderr goes (the bus's log, the journal).
  const std::string server_err = bus_.Stop();
  ExpectNoSanitizerReport(server_err, "the server");
  EXPECT_NE(server_err.find("the directory " + server_dir + " must be writable"), std::string::npos)
      << server_err;
}

TEST_F(CliTest, LateBoundCallTakesContractNamesAndIntrospectedTypes) {
  // Before Init SetSettings keeps the values in memory and fails to save them.
  ProcessResult r = Cli({"call", "SetSettings", "u_shCharacterSet=1", "u_shReadTimeout=0",
                         "u_shHandshake=0", "u_shStopBits=0", "u_shParity=0", "u_shDataBits=-1",
                         "u_loBaudrate=70000", "u_bstrPort=/dev/ttyNowhere"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("0xE0000003"), std::string::npos) << r.out;

  Json j = CliJson({"call", "getsettings"});  // names are case-insensitive
  EXPECT_EQ(j["method"], "GetSettings");
  EXPECT_EQ(j["dispid"], 3);
  EXPECT_EQ(j["outs"], (Json{{"u_bstrPort", "/dev/ttyNowhere"},
                             {"u_loBaudrate", 70000},
                             {"u_shDataBits", -1},
                             {"u_shParity", 0},
                             {"u_shStopBits", 0},
                             {"u_shHandshake", 0},
                             {"u_shReadTimeout", 0},
                             {"u_shCharacterSet", 1}}));

  // The one method with a return value: the count and the list agree with ports.
  j = CliJson({"call", "GetDetectedCOMPortsOnHost"});
  EXPECT_EQ(j["dispid"], 8);
  ASSERT_TRUE(j["outs"]["pVal"].is_array()) << j.dump();
  EXPECT_EQ(j["outs"]["u_uiNrOfPorts"], j["outs"]["pVal"].size());
  const Json ports = CliJson({"ports"});
  EXPECT_EQ(ports["ports"], j["outs"]["pVal"]);
  EXPECT_EQ(ports["count"], j["outs"]["u_uiNrOfPorts"]);

  // Wrong calls are refused by the client, with the contract's names.
  const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
      {{"call", "NoSuchMethod"}, "GetSettings3"},
      {{"call", "SendPDUMessage", "u_bstrPhoneNr=1"}, "u_bstrMessage"},
      {{"call", "TestPort", "u_bstrPort=x"}, "takes none"},
      {{"call", "SendTextMessage", "u_bstrPhoneNr=1", "u_bstrMessage=x", "u_inFlags=1.5"}, "INT"},
      {{"call", "SetSettings2", "u_shDataBits=40000"}, "SHORT"},
      {{"call", "Init", "junk"}, "name=value"},
  };
  for (const auto& [args, hint] : usage) {
    r = Cli(args);
    EXPECT_EQ(r.exit_code, 2) << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, TypelibShowsEveryMethodWithItsDispId) {
  const Json lib = CliJson({"typelib"});
  std::map<std::string, Json> interfaces;
  for (const Json& i : lib["interfaces"]) interfaces[i["name"]] = i;
  ASSERT_TRUE(interfaces.count(kIROZAzo2)) << lib.dump(1);
  const Json& iface = interfaces[kIROZAzo2];
  EXPECT_EQ(iface["iid"], "{06334D04-81D6-45B9-9D3B-681539824DA5}");
  std::map<std::string, int> dispids;
  for (const Json& m : iface["methods"]) dispids[m["name"]] = m["dispid"].get<int>();
  const std::map<std::string, int> contract = {{"SendTextMessage", 1},
                                               {"SetSettings", 2},
                                               {"GetSettings", 3},
                                               {"SendPDUMessage", 4},
                                               {"GetSMSManagerStatus", 5},
                                               {"SendMessage", 6},
                                               {"GetDetectedCOMPortsOnHost", 8},
                                               {"TestPort", 9},
                                               {"Init", 10},
                                               {"SetSettings2", 11},
                                               {"GetSettings2", 12},
                                               {"SetSettings3", 13},
                                               {"GetSettings3", 14}};
  EXPECT_EQ(dispids, contract);
  EXPECT_EQ(interfaces[kIROZAzo]["methods"].size(), 9u);

  const ProcessResult text = Cli({"typelib"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("[id 8, slot 13] GetDetectedCOMPortsOnHost([out] UINT* u_uiNrOfPorts, "
                          "[out, retval] VARIANT* pVal)"),
            std::string::npos)
      << text.out;
}

TEST_F(CliTest, SendOnATerminalShowsThatItIsWorkingAndForHowLong) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  gsmsim::Faults slow;
  slow.cmgs_delay_ms = 1200;
  sim_->SetFaults(slow);
  PtyPair tty;
  const ProcessResult r = Cli({"send-text", kNumber, "slowly"}, StderrTty(tty.slave_path()));
  EXPECT_EQ(r.exit_code, 0);
  const std::string shown = tty.ReadFor(std::chrono::milliseconds(200));
  EXPECT_NE(shown.find("Sending... 0."), std::string::npos) << shown;
  EXPECT_NE(shown.find("Sending... 1."), std::string::npos) << shown;
  EXPECT_NE(shown.find("\033[K"), std::string::npos) << "the progress line is not cleared";
  // Without a terminal there is no progress line at all.
  sim_->SetFaults({});
  const ProcessResult piped = Cli({"send-text", kNumber, "quietly"});
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.err, "");
}

TEST_F(CliShortLivedServerTest, AutomationCommandsInitialiseAServerThatEndedByItself) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  // Each command below meets a new server that knows nothing of Init.
  struct Case {
    std::vector<std::string> args;
    std::size_t outbox;  // messages in the outbox afterwards
  };
  const std::vector<Case> cases = {
      {{"--verbose", "send-text", kNumber, "after the end"}, 1},
      {{"--verbose", "send-pdu", kNumber, "Привет"}, 2},
      {{"--verbose", "test-port"}, 2},
      {{"--verbose", "settings", "set", "--read-timeout", "7"}, 2},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(WaitForServerEnd());
    const ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("calling Init first"), std::string::npos) << c.args[1] << ": " << r.err;
    EXPECT_EQ(sim_->Outbox().size(), c.outbox) << c.args[1];
  }
  ASSERT_NO_FATAL_FAILURE(WaitForServerEnd());
  EXPECT_EQ(CliJson({"settings"})["ReadTimeout"], 7);  // saved, so Init found the file
  // Without --verbose the client does it quietly.
  ASSERT_NO_FATAL_FAILURE(WaitForServerEnd());
  const ProcessResult quiet = Cli({"send-text", kNumber, "quietly"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // The messages API needs no Init: the server loads its settings itself.
  ASSERT_NO_FATAL_FAILURE(WaitForServerEnd());
  const ProcessResult send = Cli({"send", kNumber, "after the end, too"});
  EXPECT_EQ(send.exit_code, 0) << send.err;
  EXPECT_EQ(sim_->MessageCopies("after the end, too"), 1);
}

TEST_F(CliTest, SettingsSetPortMovesTheNextSendToTheNewPort) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  gsmsim::Options options;
  options.link = dir_.File("second-modem");
  gsmsim::Simulator second(options);
  std::string error;
  ASSERT_TRUE(second.Start(&error)) << error;

  ASSERT_EQ(Cli({"send-text", kNumber, "first"}).exit_code, 0);
  ProcessResult r = Cli({"settings", "set", "--port", second.device_path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("applied (TestPort)"), std::string::npos) << r.out;
  ASSERT_EQ(Cli({"send-text", kNumber, "second"}).exit_code, 0);
  // --no-apply only saves: the open port stays until test-port.
  ASSERT_EQ(Cli({"settings", "set", "--no-apply", "--port", sim_->device_path()}).exit_code, 0);
  ASSERT_EQ(Cli({"send-text", kNumber, "third"}).exit_code, 0);
  ASSERT_EQ(Cli({"test-port"}).exit_code, 0);
  ASSERT_EQ(Cli({"send-text", kNumber, "fourth"}).exit_code, 0);
  // The messages API follows the port the settings name, too.
  r = Cli({"settings", "set", "--port", second.device_path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(Cli({"send", kNumber, "fifth"}).exit_code, 0);

  const auto texts = [](const gsmsim::Simulator& sim) {
    std::vector<std::string> out;
    for (const gsmsim::OutboxEntry& e : sim.Outbox()) out.push_back(e.text);
    return out;
  };
  EXPECT_EQ(texts(*sim_), (std::vector<std::string>{"first", "fourth"}));
  EXPECT_EQ(texts(second), (std::vector<std::string>{"second", "third", "fifth"}));
}

TEST_F(CliTest, AModemThatAnswersAfterTheTimeoutGivesExitFourAndOneMessage) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  gsmsim::Faults slow;
  slow.cmgs_delay_ms = 2500;  // inside the server's 10 s, beyond the client's 1 s
  sim_->SetFaults(slow);
  PtyPair tty;
  // The time-out holds whether or not stderr is a terminal (progress line or not).
  for (const bool terminal : {false, true}) {
    const std::size_t before = sim_->Outbox().size();
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = Cli({"--timeout", "1", "send-text", kNumber, "slow"},
                                terminal ? StderrTty(tty.slave_path()) : ProcessInput{});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 4) << (terminal ? "terminal" : "pipe") << ": " << r.err;
    EXPECT_LT(took, 2.4) << "the client waited for the modem";
    const std::string err = terminal ? tty.ReadFor(std::chrono::milliseconds(200)) : r.err;
    EXPECT_NE(err.find("did not answer within 1 s; the message may have gone out; see "
                       "`tarvelsms messages`"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("cannot be reached"), std::string::npos) << err;
    // The server finishes the send (a status call waits for it), once.
    EXPECT_EQ(Cli({"status"}).exit_code, 0);
    EXPECT_EQ(sim_->Outbox().size(), before + 1) << (terminal ? "terminal" : "pipe");
  }
}

TEST_F(CliTest, SendsSayWhenTheTextWasCutOrRefused) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  std::string long_text;
  for (int i = 0; i < 8; ++i) long_text += "Привет мир";  // 80 units
  const Json j = CliJson({"send-pdu", kNumber, long_text});
  EXPECT_EQ(j["text_units"], 80);
  EXPECT_EQ(j["sent_units"], 70);
  const ProcessResult r = Cli({"send-pdu", kNumber, long_text});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("80 UTF-16 units; PDU mode sent its first 70"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tarvelsms send"), std::string::npos) << r.err;
  ASSERT_TRUE(sim_->WaitForOutbox(2, std::chrono::seconds(5)));
  EXPECT_EQ(ToUtf16Size(sim_->Outbox()[1].text), 70u);
  // A text that fits says nothing.
  EXPECT_EQ(Cli({"send-pdu", kNumber, "Привет"}).err, "");

  // Refusals (0x80070057) say what in the message the server would not take.
  struct Refused {
    std::vector<std::string> args;
    const char* why;
  };
  const std::vector<Refused> refused = {
      {{"send-text", kNumber, "stop\x1Ahere"}, "U+001A is not in the GSM default alphabet"},
      {{"send-text", kNumber, "Привет"}, "\"П\" (U+041F) is not in the GSM default alphabet"},
      {{"send-text", kNumber, "a {b}"}, "needs the GSM extension table"},
      {{"send-pdu", "0170 CALL ME", "x"}, "is not a phone number"},
      {{"send-text", "0170-CALL", "x"}, "(text mode also takes * and #)"},
  };
  for (const Refused& c : refused) {
    const ProcessResult no = Cli(c.args);
    EXPECT_EQ(no.exit_code, 1) << c.args[1];
    EXPECT_NE(no.err.find("0x80070057"), std::string::npos) << no.err;
    EXPECT_NE(no.err.find(c.why), std::string::npos) << no.err;
  }
  EXPECT_EQ(sim_->Outbox().size(), 3u);
}

// ---- the messages API -----------------------------------------------------

// A Cyrillic text of 3 * `times` UCS2 parts (67 units each).
std::string LongCyrillic(int times = 1) {
  std::string text;
  for (int i = 0; i < 15 * times; ++i) text += "Привет, мир! ";  // 195 units each time
  return text;
}

std::vector<int> Ints(const Json& a) {
  std::vector<int> out;
  for (const Json& v : a) out.push_back(v.get<int>());
  return out;
}

TEST_F(CliTest, SendPutsALongMessageOutWholeWithItsReferences) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  const std::string text = LongCyrillic();
  const Json sent = CliJson({"send", kNumber, text});
  EXPECT_EQ(sent["state"], "sent") << sent.dump();
  EXPECT_EQ(sent["parts"], 3);
  EXPECT_EQ(sent["encoding"], "ucs2");
  ASSERT_TRUE(sim_->WaitForMessages(1, std::chrono::seconds(5)));
  const std::vector<gsmsim::Message> got = sim_->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, text);
  EXPECT_EQ(Ints(sent["references"]), got[0].references);  // what the network gave, in order

  // The text form names the id, the parts and the references.
  const ProcessResult r = Cli({"send", kNumber, "Hello"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("sent: 1 part (gsm7), reference "), std::string::npos) << r.out;
  // And the list and the record show both.
  const Json list = CliJson({"messages", "--state", "sent"});
  ASSERT_EQ(list["messages"].size(), 2u) << list.dump();
  EXPECT_EQ(list["messages"][1]["id"], sent["id"]);  // newest first
  EXPECT_EQ(CliJson({"messages", "--limit", "1"})["messages"].size(), 1u);
  const ProcessResult shown = Cli({"message", sent["id"]});
  EXPECT_NE(shown.out.find("References      " + std::to_string(got[0].references[0])),
            std::string::npos)
      << shown.out;
}

TEST_F(CliTest, SendWithAKeySendsOnce) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  const Json first = CliJson({"send", "--key", "order-4711", kNumber, "Shipped"});
  const Json again = CliJson({"send", "--key", "order-4711", kNumber, "Shipped"});
  EXPECT_EQ(first["id"], again["id"]);
  EXPECT_EQ(sim_->MessageCopies("Shipped"), 1);
}

TEST_F(CliTest, SendShowsProgressOnATerminalAndWaitsAsAsked) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  gsmsim::Faults slow;
  slow.cmgs_delay_ms = 600;
  sim_->SetFaults(slow);
  PtyPair tty;
  const ProcessResult r = Cli({"send", kNumber, LongCyrillic()}, StderrTty(tty.slave_path()));
  EXPECT_EQ(r.exit_code, 0);
  const std::string shown = tty.ReadFor(std::chrono::milliseconds(200));
  EXPECT_NE(shown.find("sending: 1/3 parts accepted"), std::string::npos) << shown;
  EXPECT_NE(shown.find("sending: 2/3 parts accepted"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the progress line is not cleared";

  // --wait none only queues it; watch follows it to the end.
  const Json queued = CliJson({"send", "--wait", "none", kNumber, LongCyrillic()});
  EXPECT_NE(queued["state"], "sent") << queued.dump();
  const ProcessResult watched = Cli({"watch", queued["id"]});
  EXPECT_EQ(watched.exit_code, 0) << watched.err;
  EXPECT_NE(watched.out.find("(part 3, reference "), std::string::npos) << watched.out;
  EXPECT_NE(watched.out.find(" sent: 3 parts (ucs2)"), std::string::npos) << watched.out;

  // Not sent within --timeout: exit 4, and it goes out all the same.
  const ProcessResult late = Cli({"--timeout", "1", "send", kNumber, LongCyrillic(2)});
  EXPECT_EQ(late.exit_code, 4) << late.err;
  EXPECT_NE(late.err.find("after 1 s"), std::string::npos) << late.err;
  EXPECT_NE(late.err.find("tarvelsms watch"), std::string::npos) << late.err;
  EXPECT_TRUE(sim_->WaitForMessages(3, std::chrono::seconds(10)));
}

TEST_F(CliTest, CancelStopsAQueuedMessageOnly) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  gsmsim::Faults slow;
  slow.cmgs_delay_ms = 800;
  sim_->SetFaults(slow);
  // The six parts of the first message hold the modem for seconds; the
  // second waits in the queue meanwhile.
  const Json busy = CliJson({"send", "--wait", "none", kNumber, LongCyrillic(2)});
  const Json waiting = CliJson({"send", "--wait", "none", kNumber, "second"});
  EXPECT_EQ(waiting["state"], "queued");
  EXPECT_EQ(CliJson({"cancel", waiting["id"]})["state"], "cancelled");
  const ProcessResult watched = Cli({"watch", waiting["id"]});
  EXPECT_EQ(watched.exit_code, 1) << "a cancelled message is not a success";
  ASSERT_EQ(Cli({"watch", busy["id"]}).exit_code, 0);
  const ProcessResult late = Cli({"--json", "cancel", busy["id"]});
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_EQ(ParseOrFail(late.out)["error"], "not-cancellable") << late.out;
  EXPECT_EQ(sim_->MessageCopies("second"), 0);
  EXPECT_EQ(sim_->Messages().size(), 1u);
}

TEST_F(CliTest, MessagesApiRefusalsSayWhatToDo) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* error;
    const char* in_remedy;
  };
  const std::vector<Case> cases = {
      {{"send", "--encoding", "gsm7", kNumber, "Привет"}, 1, "invalid-text", "ucs2"},
      {{"send", kNumber, std::string(2000, 'x')}, 1, "too-long", "--max-parts"},
      {{"send", "no number", "x"}, 1, "invalid-number", "country code"},
      {{"message", "0000000000000000"}, 1, "unknown-message", "tarvelsms messages"},
      {{"messages", "--state", "lost"}, 2, "usage", "--help"},
      {{"send", "--wait", "later", kNumber, "x"}, 2, "usage", "--help"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const ProcessResult r = Cli(args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args[0] << ": " << r.err;
    const Json j = ParseOrFail(r.out);
    EXPECT_EQ(j["error"], c.error) << r.out;
    EXPECT_NE(j.value("remedy", "").find(c.in_remedy), std::string::npos) << r.out;
  }
  EXPECT_TRUE(sim_->Messages().empty());
}

TEST_F(CliTest, WaitDeliveredEndsWithTheReports) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  gsmsim::ReportOptions reports;
  reports.delay_ms = 300;
  // The fifth part sent (the second message's second) fails for good.
  reports.parts.push_back({5, {0x41}, -1});
  sim_->SetReportOptions(reports);

  PtyPair tty;
  const ProcessResult r =
      Cli({"send", "--wait", "delivered", kNumber, LongCyrillic()}, StderrTty(tty.slave_path()));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("delivered: 3 parts (ucs2)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("delivered 3/3"), std::string::npos) << r.out;
  const std::string shown = tty.ReadFor(std::chrono::milliseconds(200));
  EXPECT_NE(shown.find("waiting for reports"), std::string::npos) << shown;

  const ProcessResult failed =
      Cli({"--json", "send", "--wait", "delivered", kNumber, LongCyrillic()});
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  const Json record = ParseOrFail(failed.out);
  EXPECT_EQ(record["state"], "undeliverable") << failed.out;
  EXPECT_NE(failed.err.find("undeliverable"), std::string::npos) << failed.err;
  const ProcessResult shown_record = Cli({"message", record["id"]});
  EXPECT_NE(shown_record.out.find("part 2 failed (0x41)"), std::string::npos) << shown_record.out;

  // --report alone waits until sent, and the record says a report was asked.
  const Json asked = CliJson({"send", "--report", kNumber, "Ping"});
  EXPECT_EQ(asked["delivery_report"], true);
  EXPECT_EQ(Cli({"watch", asked["id"]}).exit_code, 0);
}

}  // namespace
}  // namespace tarvel::testing
