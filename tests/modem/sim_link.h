// A simulated modem on a pty with a real CSerial opened on it, for the
// end-to-end tests. Exchanges run in real time (100 ms polls).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "gsm_modem_sim.h"
#include "modem/at_exchange.h"
#include "serial/serial.h"
#include "support/fakes.h"
#include "support/side_by_side.h"

namespace tarvel::testing {

class SimLink {
 public:
  explicit SimLink(gsmsim::Options options = {}) : sim(std::move(options)) {
    std::string error;
    started = sim.Start(&error);
    EXPECT_TRUE(started) << error;
    if (started) opened = port.Open(ToUtf16(sim.device_path()), 0, 0, false) == 0;
    EXPECT_TRUE(opened) << sim.device_path();
  }
  bool ok() const { return started && opened; }

  gsmsim::Simulator sim;
  CSerial port;
  MemoryLog log;
  char terminator[3] = "\r";
  ModemLink link{port, terminator, log, SystemClock()};

 private:
  bool started = false;
  bool opened = false;
};

}  // namespace tarvel::testing
