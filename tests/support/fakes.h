// Fakes for the clock and the log sink, and HRESULTs in failure messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/hresult.h"
#include "common/log_sink.h"

namespace tarvel {
// Failures print results as "0x80071B64", not as raw bytes.
inline void PrintTo(HRESULT hr, std::ostream* os) {
  *os << ToHex(hr);
}
}  // namespace tarvel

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
