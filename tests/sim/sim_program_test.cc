// The gsm-modem-sim program: its options, scenario files, and its life as a
// process (device path on stdout, clean end on SIGTERM).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "modem_line.h"
#include "sim_options.h"
#include "support/temp_dir.h"

namespace gsmsim::testing {
namespace {

using tarvel::testing::TempDir;
using tarvel::testing::WriteFile;

// Builds argv as a program would receive it: the name first, then pointers into the by-value copy
// of args, which lives until the parse returns. The help flag is dropped.
bool ParseArgs(std::vector<std::string> args, Options* o, std::string* error) {
  std::vector<char*> argv;
  std::string name = "gsm-modem-sim";
  argv.push_back(name.data());
  for (std::string& a : args) argv.push_back(a.data());
  bool help = false;
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), o, &help, error);
}

// Worked values: "42@2" is sends 2 to 2 failing with 42. "500@3-" opens the range, so last is 0.
// "never@4-6" sets never, while "70000@1-" is a delay. "2:0x20,0:500" is part 2 with statuses
// {0x20, 0} and a 500 ms delay. "3:none" means no statuses and delay -1. "0,2-3" expands to {0, 2,
// 3}.
void ExpectFullyConfigured(const Options& o) {
  EXPECT_EQ(o.pin, "9999");
  EXPECT_EQ(o.sim, SimState::PinRequired);
  EXPECT_EQ(o.registration, Registration::Searching);
  EXPECT_EQ(o.searching_queries, 3);
  EXPECT_TRUE(o.faults.silent);
  EXPECT_TRUE(o.faults.garbage);
  EXPECT_TRUE(o.faults.cpin_without_ok);
  EXPECT_TRUE(o.faults.echo_text);
  EXPECT_EQ(o.faults.error_for, (std::vector<std::string>{"AT+CMGF", "AT+CSCS"}));
  EXPECT_EQ(o.faults.cms_error, 500);
  EXPECT_EQ(o.faults.reply_delay_ms, 10);
  EXPECT_EQ(o.faults.cmgs_delay_ms, 20);
  EXPECT_EQ(o.faults.flood_interval_ms, 30);
  EXPECT_EQ(o.faults.hangup_after, 4);
  EXPECT_EQ(o.messages, "/tmp/m.jsonl");
  EXPECT_EQ(o.first_reference, 255);
  ASSERT_EQ(o.faults.send_rules.size(), 4u);
  const std::vector<SendRule>& r = o.faults.send_rules;
  EXPECT_EQ(std::tie(r[0].first, r[0].last, r[0].cms_error), std::make_tuple(2, 2, 42));
  EXPECT_EQ(std::tie(r[1].first, r[1].last, r[1].cms_error), std::make_tuple(3, 0, 500));
  EXPECT_EQ(std::tie(r[2].first, r[2].last, r[2].never), std::make_tuple(4, 6, true));
  EXPECT_EQ(std::tie(r[3].first, r[3].last, r[3].delay_ms, r[3].never),
            std::make_tuple(1, 0, 70000, false));
  const ReportOptions& rep = o.report_options;
  EXPECT_EQ(o.reports, "/tmp/r.jsonl");
  EXPECT_EQ(rep.status, 0x41);
  EXPECT_EQ(rep.delay_ms, 250);
  EXPECT_EQ(rep.ack_timeout_ms, 900);
  EXPECT_TRUE(rep.unknown_reference);
  EXPECT_TRUE(rep.malformed);
  ASSERT_EQ(rep.parts.size(), 2u);
  EXPECT_EQ(rep.parts[0].part, 2);
  EXPECT_EQ(rep.parts[0].statuses, (std::vector<int>{0x20, 0}));
  EXPECT_EQ(rep.parts[0].delay_ms, 500);
  EXPECT_EQ(rep.parts[1].part, 3);
  EXPECT_TRUE(rep.parts[1].statuses.empty());
  EXPECT_EQ(rep.parts[1].delay_ms, -1);
  EXPECT_EQ(o.offers.cnmi_mode, (std::vector<int>{1, 2}));
  EXPECT_EQ(o.offers.cnmi_mt, (std::vector<int>{0}));
  EXPECT_EQ(o.offers.cnmi_bm, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(o.offers.cnmi_ds, (std::vector<int>{1}));
  EXPECT_EQ(o.offers.cnmi_bfr, (std::vector<int>{0}));
  EXPECT_EQ(o.offers.csms_service, (std::vector<int>{1}));
}

// A scenario line is "key = value" with blanks allowed around "=", "#" starts a comment, a bare
// key sets a flag, and yes, 1, true and on also set it. The error-for list is split at commas and
// trimmed. A repeated key such as cmgs-delay or report-for adds rules rather than replacing them.
TEST(SimOptions, ScenarioFileAndCommandLineNameTheSameOptions) {
  TempDir dir;
  WriteFile(dir.File("s.conf"),
            "# every fault at once\n"
            "pin = 9999\nsim=pin\nregistration=searching:3\n"
            "silent\ngarbage=yes\ncpin-without-ok=1\necho-text=true\n"
            "error-for=AT+CMGF, AT+CSCS\ncms-error=500\nreply-delay=10\n"
            "cmgs-delay=20\nflood=30\nhangup-after=4\n"
            "messages=/tmp/m.jsonl\nfirst-mr=255\nfail-send=42@2\nfail-send=500@3-\n"
            "cmgs-delay=never@4-6\ncmgs-delay=70000@1-\n"
            "reports=/tmp/r.jsonl\nreport-status=0x41\nreport-delay=250\nack-timeout=900\n"
            "report-unknown\nreport-malformed=on\nreport-for=2:0x20,0:500\nreport-for=3:none\n"
            "cnmi-modes=1-2\ncnmi-mt=0\ncnmi-bm=0,2-3\ncnmi-ds=1\ncnmi-bfr=0\ncsms-services=1\n");
  Options from_file;
  std::string error;
  ASSERT_TRUE(LoadScenario(dir.File("s.conf"), &from_file, &error)) << error;
  ExpectFullyConfigured(from_file);

  Options from_args;
  // On the command line both "--key value" and "--key=value" work. Two --error-for options build
  // the same list as one comma-separated scenario line.
  ASSERT_TRUE(ParseArgs({"--pin",
                         "9999",
                         "--sim=pin",
                         "--registration",
                         "searching:3",
                         "--silent",
                         "--garbage",
                         "--cpin-without-ok",
                         "--echo-text",
                         "--error-for",
                         "AT+CMGF",
                         "--error-for=AT+CSCS",
                         "--cms-error",
                         "500",
                         "--reply-delay",
                         "10",
                         "--cmgs-delay",
                         "20",
                         "--flood",
                         "30",
                         "--hangup-after",
                         "4",
                         "--messages",
                         "/tmp/m.jsonl",
                         "--first-mr",
                         "255",
                         "--fail-send",
                         "42@2",
                         "--fail-send=500@3-",
                         "--cmgs-delay",
                         "never@4-6",
                         "--cmgs-delay",
                         "70000@1-",
                         "--reports=/tmp/r.jsonl",
                         "--report-status",
                         "0x41",
                         "--report-delay",
                         "250",
                         "--ack-timeout",
                         "900",
                         "--report-unknown",
                         "--report-malformed",
                         "--report-for",
                         "2:0x20,0:500",
                         "--report-for",
                         "3:none",
                         "--cnmi-modes",
                         "1-2",
                         "--cnmi-mt",
                         "0",
                         "--cnmi-bm",
                         "0,2-3",
                         "--cnmi-ds",
                         "1",
                         "--cnmi-bfr",
                         "0",
                         "--csms-services",
                         "1"},
                        &from_args, &error))
      << error;
  ExpectFullyConfigured(from_args);
}

// A rejected argument list and the text the error message must contain, so each failure names the
// argument or path at fault.
struct BadArgs {
  const char* name;
  std::vector<std::string> args;
  const char* mentions;
};

// Range limits: first-mr stops at 255, report-status at one byte, and cnmi-ds at 2. A fail-send
// code or send number of 0, a backwards range and an empty list are all refused.
const BadArgs kBadArgs[] = {
    {"unknown_option", {"--nope", "1"}, "--nope"},
    {"missing_value", {"--flood"}, "--flood"},
    {"not_a_number", {"--cms-error", "x"}, "--cms-error"},
    {"bad_registration", {"--registration", "searching:"}, "--registration"},
    {"bad_sim", {"--sim", "gone"}, "--sim"},
    {"bad_flag", {"--silent=maybe"}, "--silent"},
    {"stray_argument", {"modem"}, "modem"},
    {"missing_scenario", {"--scenario", "/nonexistent/s.conf"}, "/nonexistent/s.conf"},
    {"first_mr_above_255", {"--first-mr", "256"}, "--first-mr"},
    {"fail_send_without_code", {"--fail-send", "@2"}, "--fail-send"},
    {"fail_send_code_zero", {"--fail-send", "0"}, "--fail-send"},
    {"fail_send_send_zero", {"--fail-send", "42@0"}, "--fail-send"},
    {"fail_send_range_backwards", {"--fail-send", "42@3-2"}, "--fail-send"},
    {"cmgs_delay_not_a_delay", {"--cmgs-delay", "soon@2"}, "--cmgs-delay"},
    {"report_status_above_ff", {"--report-status", "0x100"}, "--report-status"},
    {"report_status_not_hex", {"--report-status", "0xG1"}, "--report-status"},
    {"report_for_without_part", {"--report-for", "0x41"}, "--report-for"},
    {"report_for_part_zero", {"--report-for", "0:0x41"}, "--report-for"},
    {"report_for_bad_delay", {"--report-for", "1:0x41:soon"}, "--report-for"},
    {"cnmi_ds_above_2", {"--cnmi-ds", "0-3"}, "--cnmi-ds"},
    {"csms_services_empty", {"--csms-services", ""}, "--csms-services"},
    {"cnmi_modes_range_backwards", {"--cnmi-modes", "2-1"}, "--cnmi-modes"},
};

class BadCommandLine : public ::testing::TestWithParam<BadArgs> {};

TEST_P(BadCommandLine, IsRejectedNamingTheCulprit) {
  Options o;
  std::string error;
  EXPECT_FALSE(ParseArgs(GetParam().args, &o, &error));
  EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Table, BadCommandLine, ::testing::ValuesIn(kBadArgs),
                         [](const auto& info) { return std::string(info.param.name); });

// A value-taking key left bare in a scenario is an error, and the message gives the file and line,
// here "s.conf:1".
TEST(SimOptions, ScenarioLineWithoutValueIsRejected) {
  TempDir dir;
  WriteFile(dir.File("s.conf"), "flood\n");
  Options o;
  std::string error;
  EXPECT_FALSE(LoadScenario(dir.File("s.conf"), &o, &error));
  EXPECT_NE(error.find("s.conf:1"), std::string::npos) << error;
}

// Reads one line from `fd` within `limit`.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  // Collects reads until a newline arrives and returns whatever it has. The remaining time is
  // recomputed on every pass, so the whole wait stays within limit. A timeout, a poll failure, end
  // of file or a read error ends it early with partial text.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The child's stdout is the pipe. dup2 gives the new descriptor no close-on-exec flag, so stdout
// survives execl while both pipe ends close. If exec fails, _exit(127) ends the child and the read
// sees end of file.
TEST(SimProgram, PrintsItsDeviceServesAndRemovesTheLinkOnSigterm) {
  TempDir dir;
  std::string link = dir.File("modem");
  WriteFile(dir.File("s.conf"), "error-for=AT+CSQ\n");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execl(GSM_MODEM_SIM_BIN, "gsm-modem-sim", "--link", link.c_str(), "--scenario",
          dir.File("s.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent drops its write end so that ReadLine sees end of file once the child is gone.
  close(out[1]);
  // With --link, the line printed is the link path, not the pty name.
  EXPECT_EQ(ReadLine(out[0], std::chrono::seconds(10)), link + "\n");
  {
    // The scoped line closes before SIGTERM. AT+CSQ failing shows the scenario file was applied,
    // and echo is still on because no ATE0 was sent.
    ModemLine line(link);
    EXPECT_EQ(line.Exchange("AT"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(line.Exchange("AT+CSQ", "ERROR\r\n"), "AT+CSQ\r\r\nERROR\r\n");
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A zero exit and a missing link show that SIGTERM led to an orderly stop that removed the link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

}  // namespace
}  // namespace gsmsim::testing
