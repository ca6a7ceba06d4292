// Pieces shared by the fuzz targets: a clock that never sleeps, a log that
// keeps its lines, and a check that aborts (so libFuzzer keeps the input)
// with a message naming the broken property.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/log_sink.h"

namespace tarvel::fuzz {

[[noreturn]] inline void Fail(const char* property, const std::string& detail = {}) {
  std::fprintf(stderr, "\nBROKEN PROPERTY: %s\n%s\n", property, detail.c_str());
  std::abort();
}

// FUZZ_CHECK(condition, property[, detail]): the detail is only worked out
// when the property is broken, so that checks cost the fuzzer nothing.
#define FUZZ_CHECK(condition, ...)                       \
  do {                                                   \
    if (!(condition)) ::tarvel::fuzz::Fail(__VA_ARGS__); \
  } while (false)

// Time stands still; sleeps are only counted, so a dialogue of hundreds of
// 100 ms polls runs in microseconds.
class CountingClock final : public Clock {
 public:
  LocalTime Now() override { return {}; }
  void SleepMs(std::int32_t ms) override {
    slept_ms += ms;
    ++sleeps;
  }
  long long slept_ms = 0;
  long sleeps = 0;
};

class KeptLog final : public LogSink {
 public:
  void WriteLog(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

// Bytes with control characters shown, for failure messages.
inline std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace tarvel::fuzz
