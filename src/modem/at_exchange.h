// The one exchange with the modem: clear the line, write one command line, poll
// for the reply. Every dialogue of the modem layer is a sequence of these.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/hresult.h"
#include "common/log_sink.h"
#include "serial/serial.h"

namespace tarvel {

// What an exchange needs of the manager. Borrowed references: the manager owns
// the port, the terminator buffer and the log, and outlives every exchange.
struct ModemLink {
  CSerial& port;
  const char* terminator;  // CommandTerminator: one or two characters
  LogSink& log;
  Clock& clock;
};

}  // namespace tarvel
