/*
 * Supplies the real Clock: Now turns time() into local fields via localtime_r, and SleepMs calls
 * nanosleep, resuming with the remaining time after each signal.
 */
#include "common/clock.h"

#include <cerrno>
#include <ctime>

namespace tarvel {
namespace {

class RealClock final : public Clock {
 public:
  LocalTime Now() override {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }
  void SleepMs(std::int32_t ms) override {
    if (ms <= 0) return;
    // 1500 ms splits into 1 s and 500000000 ns.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock;  // leaked on purpose: used until exit
  return *clock;
}

}  // namespace tarvel
