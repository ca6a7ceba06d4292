// The clock seam: local time for log stamps and the fixed pauses of the modem
// exchange. Production uses SystemClock(); tests pass a fake so that a dialogue
// of many 100 ms polls runs in microseconds and log stamps are fixed.
#pragma once

#include <cstdint>

namespace tarvel {

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime Now() = 0;
  virtual void SleepMs(std::int32_t ms) = 0;
};

// The process-wide real clock (localtime_r and nanosleep). Never destroyed.
Clock& SystemClock();

}  // namespace tarvel
