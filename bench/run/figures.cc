// bench/run: the figures that matter, measured in one run and printed as one
// table, each as a ratio to a reference measured (or mandated) in the same
// run where a ratio fits:
//   - SendMessage in text and in PDU mode through the bus against the modem
//     simulator, to the timing the exchange mandates (200 ms of clearing and
//     one 100 ms poll per exchange, with a modem that answers at once);
//   - SendTextMessage in process, from bench/modem, to the same timing;
//   - the round trip of GetSettings3, and of the cheapest call through our
//     dispatch, to a Ping answered by sd-bus alone, from bench/bus;
//   - the first call of a client, server activation included, to a warm call;
//   - WriteLog lines per second over a log that is trimmed again and again,
//     to the same lines in a log that never reaches the trim threshold;
//   - the server's resident memory at rest after Init, and after the sends;
//   - the messages API: Submit to "sent" for one single-part message, to the
//     automation SendMessage in the same run and to gammu's sendsms (where
//     gammu is installed), and messages per second over a batch of 1,000, to
//     the Submits alone and to the floor of its bytes at 115200 baud; a
//     10-part message to the floor of its bytes.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/text.h"
#include "manager/log_file.h"
#include "manager/rozazo.h"
#include "messages_client.h"
#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
  std::string figure, measured, reference, ratio, note;
};
std::vector<Row> rows;

std::string Fmt(const char* format, double v) {
  const int n = std::snprintf(nullptr, 0, format, v);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(out.data(), out.size() + 1, format, v);
  return out;
}

void Note(const char* what) {
  std::fprintf(stderr, "bench/run: %s\n", what);
}

// --- SendMessage through the bus, and the server's memory.

// ATE0, AT+CMEE=1, AT+CPIN? (the SIM is ready, so the PIN is not sent),
// AT+CREG=1, AT+CREG?, then the send's four exchanges.
constexpr int kSendMessageExchanges = 9;
constexpr double kMandatedExchange = 0.2 + 0.1;
constexpr int kSends = 5;

void SendMessageFigures() {
  ServerConfig config;
  config.binary = TARVEL_SERVER_BINARY;
  ModemServer s(config);
  s.InitOrThrow();
  const pid_t pid = s.ServerPid();
  const long rest_after_init = ResidentKb(pid);
  const double mandated = kSendMessageExchanges * kMandatedExchange;

  for (int charset = 0; charset <= 1; ++charset) {
    const Answer set =
        CallObject(s.client(), 30s, "SetSettings3", "ssinnnnnnsn", "Sim", "", 115200, int16_t{8},
                   int16_t{0}, int16_t{0}, int16_t{0}, int16_t{0}, static_cast<int16_t>(charset),
                   "AT+CMEE=1;AT+CPIN=\"1234\"", int16_t{1});
    if (set.hr != kOk) throw std::runtime_error("SetSettings3 gave " + HexHr(set.hr));
    std::vector<double> times;
    for (int i = 0; i < kSends; ++i) {
      const Answer a =
          CallObject(s.client(), 60s, "SendMessage", "ss", "+491701234567", "bench/run");
      if (a.hr != kOk) throw std::runtime_error("SendMessage gave " + HexHr(a.hr));
      times.push_back(a.seconds);
    }
    const double t = Median(times);
    rows.push_back({charset == 0 ? "SendMessage, text mode (bus + simulator)"
                                 : "SendMessage, PDU mode (bus + simulator)",
                    Fmt("%.3f s", t), Fmt("%.2f s mandated", mandated), Fmt("%.3f", t / mandated),
                    "median of 5; 9 exchanges x (200 ms clearing + 100 ms poll)"});
  }
  const long rest_after_sends = ResidentKb(pid);
  rows.push_back(
      {"Server memory at rest", Fmt("%.0f kB after sends", static_cast<double>(rest_after_sends)),
       Fmt("%.0f kB after Init", static_cast<double>(rest_after_init)),
       Fmt("%.3f", static_cast<double>(rest_after_sends) / static_cast<double>(rest_after_init)),
       "VmRSS of the server process"});
}

// --- The messages API.

constexpr char kBenchNumber[] = "+491701234567";
constexpr int kSubmits = 21;
constexpr int kBatch = 1000;
constexpr double kBaud = 115200;

// Bytes on the wire in a transcript: each line is "> " or "< " and what went
// that way, with CR, LF, Ctrl-Z and other controls written as one <NAME> each.
double WireBytes(const std::string& transcript) {
  double bytes = 0;
  std::size_t line = 0;
  while (line < transcript.size()) {
    std::size_t end = transcript.find('\n', line);
    if (end == std::string::npos) end = transcript.size();
    for (std::size_t i = line + 2; i < end; ++i) {
      if (transcript[i] == '<') {
        const std::size_t close = transcript.find('>', i);
        if (close != std::string::npos && close < end && close - i <= 8) i = close;
      }
      ++bytes;
    }
    line = end + 1;
  }
  return bytes;
}

// One gammu session that sends one message to a simulator of its own; -1 when
// gammu is not installed or fails.
double GammuSendSeconds() {
  if (access("/usr/bin/gammu", X_OK) != 0) return -1;
  char dir_template[] = "/tmp/tarvel-bench-gammu-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return -1;
  const std::string dir = dir_template;
  gsmsim::Options options;
  options.link = dir + "/modem";
  gsmsim::Simulator sim(options);
  std::string error;
  if (!sim.Start(&error)) return -1;
  const std::string rc = dir + "/gammurc";
  if (FILE* f = std::fopen(rc.c_str(), "we")) {
    std::fprintf(f, "[gammu]\ndevice = %s\nconnection = at\n", sim.device_path().c_str());
    std::fclose(f);
  }
  const std::string command = "LC_ALL=C.UTF-8 timeout -k 5 60 gammu -c " + rc +
                              " sendsms TEXT 491701234567 -text bench/run >/dev/null 2>&1";
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    if (status != 0) break;
    times.push_back(Seconds(Clock::now() - start));
  }
  sim.Stop();
  unlink(rc.c_str());
  rmdir(dir_template);
  return times.size() == 3 ? Median(times) : -1;
}

void MessagesFigures() {
  ServerConfig config;
  config.binary = TARVEL_SERVER_BINARY;
  ModemServer s(config);
  s.InitOrThrow();
  MessagesClient client(s.bus_address());
  // Submit, then Wait for "sent": the whole way of one message, the start-up
  // dialogue of its batch included (the queue is empty before each).
  std::vector<double> times;
  for (int i = 0; i < kSubmits; ++i) {
    const auto start = Clock::now();
    const std::string id = client.SubmitOrThrow(kBenchNumber, "bench/run " + std::to_string(i));
    const MessageView m = client.WaitOrThrow(id, "sent", 30s);
    if (m.state != "sent")
      throw std::runtime_error("message " + id + " " + m.state + ": " + m.error);
    if (i > 0) times.push_back(Seconds(Clock::now() - start));  // the first opens the port
  }
  const double submit = Median(times);

  std::vector<double> automation;
  for (int i = 0; i < kSends; ++i) {
    const Answer a = CallObject(s.client(), 60s, "SendMessage", "ss", kBenchNumber, "bench/run");
    if (a.hr != kOk) throw std::runtime_error("SendMessage gave " + HexHr(a.hr));
    automation.push_back(a.seconds);
  }
  const double contract = Median(automation);
  rows.push_back({"Messages1 Submit to sent, 1 part (bus + simulator)",
                  Fmt("%.1f ms", submit * 1e3), Fmt("%.3f s SendMessage", contract),
                  Fmt("%.4f", submit / contract), "median of 20; goal under 50 ms"});
  Note("gammu sendsms");
  const double gammu = GammuSendSeconds();
  if (gammu > 0) {
    rows.push_back({"Messages1 Submit to sent, to gammu", Fmt("%.1f ms", submit * 1e3),
                    Fmt("%.3f s gammu sendsms", gammu), Fmt("%.4f", submit / gammu),
                    "gammu: median of 3 sessions; goal below 0.02"});
  } else {
    rows.push_back({"Messages1 Submit to sent, to gammu", Fmt("%.1f ms", submit * 1e3),
                    "gammu not installed", "-", ""});
  }

  Note("a batch of 1,000 messages");
  const double bytes_before = WireBytes(s.sim().Transcript());
  const auto start = Clock::now();
  std::string last;
  for (int i = 0; i < kBatch; ++i) {
    last = client.SubmitOrThrow(kBenchNumber, "batch " + std::to_string(i));
  }
  const double submitted = Seconds(Clock::now() - start);
  const MessageView m = client.WaitOrThrow(last, "sent", 600s);
  if (m.state != "sent") throw std::runtime_error("last of the batch " + m.state + ": " + m.error);
  const double total = Seconds(Clock::now() - start);
  rows.push_back({"Messages1 batch of 1,000, 1 part each", Fmt("%.0f msg/s", kBatch / total),
                  Fmt("%.0f Submit/s", kBatch / submitted), Fmt("%.3f", submitted / total),
                  "first Submit to the last one sent; reference: the Submits alone"});
  // The floor: the bytes both ways per message (commands, echo, prompt, PDU,
  // replies, from the simulator's transcript) at 10 bits a byte on 115200 baud.
  const double per_message = (WireBytes(s.sim().Transcript()) - bytes_before) / kBatch;
  const double floor_rate = kBaud / 10.0 / per_message;
  rows.push_back(
      {"Messages1 batch of 1,000, to the wire at 115200 baud", Fmt("%.0f msg/s", kBatch / total),
       Fmt("%.0f msg/s floor", floor_rate), Fmt("%.3f", kBatch / total / floor_rate),
       Fmt("%.0f bytes per message both ways; the pty itself has no baud limit", per_message)});

  Note("a 10-part message");
  std::vector<double> long_times;
  double long_bytes = 0;
  for (int i = 0; i < 5; ++i) {
    const double before = WireBytes(s.sim().Transcript());
    const std::string text = std::to_string(i) + std::string(153 * 10 - 1, 'x');
    const auto t0 = Clock::now();
    const std::string id = client.SubmitOrThrow(kBenchNumber, text);
    const MessageView lm = client.WaitOrThrow(id, "sent", 60s);
    if (lm.state != "sent" || lm.parts != 10)
      throw std::runtime_error("10-part message " + lm.state + ": " + lm.error);
    long_times.push_back(Seconds(Clock::now() - t0));
    long_bytes = WireBytes(s.sim().Transcript()) - before;
  }
  const double long_median = Median(long_times);
  const double long_floor = long_bytes * 10 / kBaud;
  rows.push_back({"Messages1 Submit to sent, 10 parts (GSM 7-bit)",
                  Fmt("%.1f ms", long_median * 1e3), Fmt("%.1f ms wire floor", long_floor * 1e3),
                  Fmt("%.2f", long_median / long_floor),
                  Fmt("median of 5; %.0f bytes both ways; the pty has no baud limit", long_bytes)});
}

// --- The first call, activation included.

void ActivationFigure() {
  ServerConfig config;
  config.binary = TARVEL_SERVER_BINARY;
  std::vector<double> first, warm;
  for (int i = 0; i < 5; ++i) {
    // A fresh bus each time: no server runs until the call.
    ModemServer s(config);
    first.push_back(CallObject(s.client(), 30s, "GetSMSManagerStatus", "").seconds);
    for (int k = 0; k < 50; ++k)
      warm.push_back(CallObject(s.client(), 30s, "GetSMSManagerStatus", "").seconds);
  }
  const double f = Median(first), w = Median(warm);
  rows.push_back({"First call, server activation included", Fmt("%.1f ms", f * 1e3),
                  Fmt("%.3f ms warm call", w * 1e3), Fmt("%.0f", f / w),
                  "GetSMSManagerStatus; median of 5 activations, 250 warm calls"});
}

// --- WriteLog.

double LinesPerSecond(const std::string& dir, int lines, std::int64_t* final_size) {
  CROZAzo manager(ManagerEnvironment{nullptr, nullptr, dir, {}});
  const std::string path = dir + "ROZAzo.log";
  unlink(path.c_str());
  manager.LogFilePath = ToUtf16(path);
  manager.LogFileHandle = OpenLogFile(path);
  if (manager.LogFileHandle < 0) throw std::runtime_error("cannot open " + path);
  const std::string message =
      "Info: AT command successfully written to port, waiting for response '+CMGS:'";
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) manager.WriteLog(message);
  const double seconds = Seconds(Clock::now() - start);
  *final_size = static_cast<std::int64_t>(lseek(manager.LogFileHandle, 0, SEEK_END));
  return lines / seconds;
}

void WriteLogFigure() {
  char dir_template[] = "/tmp/tarvel-bench-run-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = std::string(dir_template) + "/";
  // A line is 22 + 77 + 2 = 101 bytes. 9,000 lines (909 kB) never reach the
  // threshold; 60,000 lines (6 MB) pass it about 50 times, one trim per
  // ~100 kB.
  std::int64_t size = 0;
  const double plain = LinesPerSecond(dir, 9000, &size);
  const double trimmed = LinesPerSecond(dir, 60000, &size);
  const int trims =
      static_cast<int>((60000LL * 101 - kLogTrimThreshold) / (kLogTrimThreshold - kLogKeptTail)) +
      1;
  rows.push_back({"WriteLog, trims included", Fmt("%.0f lines/s", trimmed),
                  Fmt("%.0f lines/s untrimmed", plain), Fmt("%.3f", trimmed / plain),
                  "60,000 lines of 101 bytes, about " + std::to_string(trims) +
                      " trims; log ends at " + std::to_string(size / 1024) + " kB"});
  unlink((dir + "ROZAzo.log").c_str());
  rmdir(dir_template);
}

// --- The benchmarks of bench/bus and bench/modem, run as they are.

std::string RunBenchmark(const std::string& binary) {
  const std::string command = binary + " --benchmark_format=json 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run " + binary);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error(binary + " failed");
  return out;
}

double Counter(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\": ([-+0-9.eE]+)"))) {
    throw std::runtime_error("no counter " + name);
  }
  return std::stod(m[1]);
}

void BusBenchFigures() {
  const std::string json = RunBenchmark(BUS_BENCH);
  const double ping = Counter(json, "ping_us");
  rows.push_back({"GetSettings3 round trip (bus)", Fmt("%.1f us", Counter(json, "settings3_us")),
                  Fmt("%.1f us Ping", ping), Fmt("%.2f", Counter(json, "settings3_ratio")),
                  "bench/bus, 3000 calls each, interleaved"});
  rows.push_back({"GetTypeInfoCount round trip (bus)", Fmt("%.1f us", Counter(json, "typeinfo_us")),
                  Fmt("%.1f us Ping", ping), Fmt("%.2f", Counter(json, "typeinfo_ratio")),
                  "the cheapest call through our dispatch"});
}

void ModemBenchFigure() {
  const std::string json = RunBenchmark(MODEM_BENCH);
  const double ratio = Counter(json, "ratio");
  rows.push_back({"SendTextMessage (in process + simulator)",
                  Fmt("%.3f s", ratio * 4 * kMandatedExchange),
                  Fmt("%.2f s mandated", 4 * kMandatedExchange), Fmt("%.3f", ratio),
                  "bench/modem; in sleeps " + Fmt("%.3f", Counter(json, "in_sleeps")) + ", code " +
                      Fmt("%.3f", Counter(json, "code"))});
}

void Print() {
  std::size_t w[4] = {6, 8, 9, 5};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], r.figure.size());
    w[1] = std::max(w[1], r.measured.size());
    w[2] = std::max(w[2], r.reference.size());
    w[3] = std::max(w[3], r.ratio.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d, const std::string& e) {
    std::printf("%-*s  %*s  %-*s  %*s  %s\n", static_cast<int>(w[0]), a.c_str(),
                static_cast<int>(w[1]), b.c_str(), static_cast<int>(w[2]), c.c_str(),
                static_cast<int>(w[3]), d.c_str(), e.c_str());
  };
  line("figure", "measured", "reference", "ratio", "how");
  line(std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'),
       std::string(w[3], '-'), "---");
  for (const Row& r : rows) line(r.figure, r.measured, r.reference, r.ratio, r.note);
}

}  // namespace
}  // namespace tarvel::proof

int main() {
  using namespace tarvel::proof;
  const std::pair<const char*, void (*)()> parts[] = {
      {"SendMessage through the bus", SendMessageFigures},
      {"SendTextMessage in process (bench/modem)", ModemBenchFigure},
      {"bus round trips (bench/bus)", BusBenchFigures},
      {"first call with activation", ActivationFigure},
      {"WriteLog", WriteLogFigure},
      {"messages API", MessagesFigures},
  };
  int failed = 0;
  for (const auto& [name, run] : parts) {
    Note(name);
    try {
      run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench/run: %s failed: %s\n", name, e.what());
      ++failed;
    }
  }
  Print();
  return failed == 0 ? 0 : 1;
}
