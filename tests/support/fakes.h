// Fakes for the clock and the log sink.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/log_sink.h"

namespace tarvel::testing {

// A clock whose time stands still and whose sleeps only add up.
class FakeClock final : public Clock {
 public:
  LocalTime now;
  std::int64_t slept_ms = 0;
  int sleeps = 0;
  LocalTime Now() override { return now; }
  void SleepMs(std::int32_t ms) override {
    slept_ms += ms;
    ++sleeps;
  }
};

class MemoryLog final : public LogSink {
 public:
  std::vector<std::string> lines;
  void WriteLog(std::string_view message) override { lines.emplace_back(message); }
};

}  // namespace tarvel::testing
