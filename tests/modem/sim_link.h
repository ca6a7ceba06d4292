// A simulated modem on a pty with a real CSerial opened on it, for the
// end-to-end tests. Exchanges run in real time (100 ms polls).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "gsm_modem_sim.h"
#include "modem/at_exchange.h"
#include "serial/serial.h"
#include "support/fakes.h"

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

// Runs independent real-time cases side by side: each has its own simulator
// and port and mostly sleeps in its 100 ms polls, so the table takes as long
// as its longest case. GoogleTest assertions are thread-safe here.
inline void RunSideBySide(const std::vector<std::function<void()>>& cases) {
  std::vector<std::thread> threads;
  threads.reserve(cases.size());
  for (const auto& c : cases) threads.emplace_back(c);
  for (std::thread& t : threads) t.join();
}

}  // namespace tarvel::testing
