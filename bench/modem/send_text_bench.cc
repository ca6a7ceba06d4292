// SendTextMessage through the manager (its log file included) against the
// modem simulator answering at once, measured against the timing the exchange
// itself prescribes: 4 exchanges of 200 ms clearing and one 100 ms poll, 1.2 s.
// Counters, each a fraction of those 1.2 s per send:
//   ratio      the measured time (1.0 = exactly the prescribed timing);
//   in_sleeps  the time spent in the clock's 100 ms sleeps (what the OS adds
//              on top of 1.0 here is timer and scheduling latency);
//   code       the rest: our code, the log file, the pty and the simulator.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/text.h"
#include "gsm_modem_sim.h"
#include "manager/log_file.h"
#include "manager/rozazo.h"

namespace {

constexpr double kMandatedSeconds = 4 * (0.2 + 0.1);

// The real clock, with the time spent in its sleeps added up.
class SleepMeasuringClock final : public tarvel::Clock {
 public:
  double slept = 0;
  tarvel::LocalTime Now() override { return tarvel::SystemClock().Now(); }
  void SleepMs(std::int32_t ms) override {
    const auto start = std::chrono::steady_clock::now();
    tarvel::SystemClock().SleepMs(ms);
    slept += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void BM_SendTextMessage(benchmark::State& state) {
  char dir_template[] = "/tmp/tarvel-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string log_path = std::string(dir) + "/ROZAzo.log";
  gsmsim::Simulator sim{gsmsim::Options{}};
  std::string error;
  if (!sim.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  {
    SleepMeasuringClock clock;
    tarvel::CROZAzo manager(
        tarvel::ManagerEnvironment{&clock, nullptr, std::string(dir) + "/", {}});
    manager.LogFilePath = tarvel::ToUtf16(log_path);
    manager.LogFileHandle = tarvel::OpenLogFile(log_path);
    if (manager.SerialPort.Open(tarvel::ToUtf16(sim.device_path()), 0, 0, false) != 0) {
      state.SkipWithError("port did not open");
      return;
    }
    manager.IsINIFileLoad = 1;
    manager.IsPortInit = 1;

    double total = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const tarvel::HRESULT hr =
          manager.SendTextMessage(u"+49 170 1234567", u"Benchmark message", 0);
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (hr != tarvel::S_OK) {
        state.SkipWithError("send failed");
        break;
      }
    }
    const double mandated = static_cast<double>(state.iterations()) * kMandatedSeconds;
    state.counters["ratio"] = total / mandated;
    state.counters["in_sleeps"] = clock.slept / mandated;
    state.counters["code"] = (total - clock.slept) / mandated;
  }
  unlink(log_path.c_str());
  rmdir(dir);
}

BENCHMARK(BM_SendTextMessage)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
