// tarvelsms end to end: the real client binary against a private copy of the
// server, activated on a private bus, with the modem simulator on a pty.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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

TEST(CliWithoutServer, UnreachableServerExitsThree) {
  TempDir dir;
  // No bus at all.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"--json", "init"}, {"typelib"}, {"call", "Init"}}) {
    const ProcessResult r = Client(args, NoBus(dir));
    EXPECT_EQ(r.exit_code, 3) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("cannot be reached"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A bus on which no server is registered: the bus refuses the name.
  PrivateBus bus(dir.File("no-services"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"send", kNumber, "hello"}, {"typelib"}, {"settings", "set", "--baudrate", "9600"}}) {
    const ProcessResult r = Client(args, OnBus(bus));
    EXPECT_EQ(r.exit_code, 3) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("ServiceUnknown"), std::string::npos) << r.err;
  }
}

// ---- against the server ------------------------------------------------------

class CliTest : public ::testing::Test {
 protected:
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

  // Init, then the simulator as the port, without handshake (a pty has no
  // modem control lines), opened with test-port.
  void UseSimulator() {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"init"},
             {"settings", "set", "--port", sim_->device_path(), "--handshaking", "none"},
             {"test-port"}}) {
      const ProcessResult r = Cli(args);
      ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    }
  }

  TempDir dir_;
  ServerInstall install_{TARVEL_SERVER_PATH};
  PrivateBus bus_{install_.service_dir()};
  std::unique_ptr<gsmsim::Simulator> sim_;
};

TEST_F(CliTest, SendsInEveryModeReachTheModem) {
  ASSERT_NO_FATAL_FAILURE(UseSimulator());
  const Json status = CliJson({"status"});
  for (const char* flag : {"IsINIFileLoad", "IsLOGFileOpen", "IsPortOpen", "IsPortInit"}) {
    EXPECT_EQ(status[flag], 1) << flag;
  }

  // send follows SMSCharacterSet; send-text and send-pdu choose for themselves.
  const std::string cyrillic = "Привет, мир";
  const std::string greek = "Γειά σου κόσμε";
  ProcessResult r = Cli({"send", kNumber, "Hello from the text mode"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Sent in "), std::string::npos) << r.out;
  ASSERT_EQ(Cli({"settings", "set", "--character-set", "pdu"}).exit_code, 0);
  r = Cli({"send", kNumber, "-"}, StdinText(cyrillic + "\n"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json sent = CliJson({"send-text", "--flags", "7", kNumber, "Plain text"});
  EXPECT_EQ(sent["hr"], "0x00000000");
  EXPECT_GT(sent["seconds"].get<double>(), 0.0);
  EXPECT_EQ(Cli({"send-pdu", kNumber, greek}).exit_code, 0);

  ASSERT_TRUE(sim_->WaitForOutbox(4, std::chrono::seconds(5)));
  const std::vector<gsmsim::OutboxEntry> outbox = sim_->Outbox();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"text", "Hello from the text mode"},
      {"pdu", cyrillic},
      {"text", "Plain text"},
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
  ASSERT_EQ(Cli({"init"}).exit_code, 0);
  const Json before = CliJson({"settings"});
  EXPECT_EQ(before["Port"], "ttyNothing");
  EXPECT_EQ(before["Init"], "AT+CMEE=1");
  ASSERT_EQ(before["Modems"].size(), 2u);
  EXPECT_EQ(before["Modems"][1], (Json{{"Name", "Other"}, {"Init", "ATZ;AT&F"}, {"CR", 1}}));

  ASSERT_EQ(Cli({"settings", "set", "--baudrate", "9600", "--stop-bits", "1.5"}).exit_code, 0);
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

TEST_F(CliTest, FailingResultsExitOneWithTheCodeOnStderr) {
  // Before Init nothing is set up: the send is refused.
  ProcessResult r = Cli({"--json", "send-text", kNumber, "too early"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("0xE0000001"), std::string::npos) << r.err;
  const Json j = ParseOrFail(r.out);
  EXPECT_EQ(j["hr"], "0xE0000001");
  EXPECT_EQ(j["code"], -536870911);

  // Nothing is saved before Init either (the file's path is not known yet).
  r = Cli({"settings", "set", "--port", "ttyNothing"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("0xE0000003"), std::string::npos) << r.err;

  // A device that does not exist: Init accepts it, TestPort does not.
  r = Cli({"init"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("not set up"), std::string::npos) << r.out;
  ASSERT_EQ(Cli({"settings", "set", "--port", dir_.File("no-such-device")}).exit_code, 0);
  r = Cli({"test-port"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("0x80070002 ERROR_FILE_NOT_FOUND"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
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
  ASSERT_TRUE(interfaces.count("TarvelSMSManagerLib.IROZAzo2")) << lib.dump(1);
  const Json& iface = interfaces["TarvelSMSManagerLib.IROZAzo2"];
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
  EXPECT_EQ(interfaces["TarvelSMSManagerLib.IROZAzo"]["methods"].size(), 9u);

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

}  // namespace
}  // namespace tarvel::testing
