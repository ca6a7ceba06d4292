// Where the layers below the manager send their log messages. The manager's log
// file implements it; tests collect the lines in memory.
#pragma once

#include <string_view>

namespace tarvel {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One message, "Info: ..." or "Error: ...", without time stamp or line end.
  // Never fails towards the caller.
  virtual void WriteLog(std::string_view message) = 0;
};

}  // namespace tarvel
