// ROZAzo.log: one time-stamped line per message, trimmed near one megabyte.
//
// The state lives in the manager (its LogFileHandle and LogFilePath); these
// functions act on it so that they can be tested on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace tarvel {

// A log larger than this is trimmed before the next line; one of exactly this
// size is not.
inline constexpr std::int64_t kLogTrimThreshold = 1048576;
// How many bytes at the end of the log a trim reads back.
inline constexpr std::int64_t kLogKeptTail = 946176;

// Opens (creating with mode 0600) the log for appending; an existing log is
// continued. Returns the descriptor or -1. Only a regular file is a log: a
// link (whose target a trim would truncate), a FIFO nobody reads (every line
// would block) or a device is refused (OpenRegularFile).
int OpenLogFile(const std::string& path);

// "(MM/DD/YYYY hh:mm:ss) message\r\n". The message ends at its first NUL.
std::string FormatLogLine(const LocalTime& now, std::string_view message);

// Writes one line to the log held in `handle`, trimming it first when it has
// grown past the threshold. Every failure is swallowed: a failed re-creation
// during a trim leaves `handle` at -1 (logging off) and loses the line.
void WriteLogLine(int& handle, const std::string& path, const LocalTime& now,
                  std::string_view message);

}  // namespace tarvel
