// The server process from its command line to its exit status.
//
// Exit status: 0 for success; 1 for a failing HRESULT, whose code is printed
// in hex on stderr (an exit status keeps only the low byte, which can be 0 for
// a failure); 255 when the module cannot be set up at all ("init failed").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "messages/sender.h"

namespace tarvel {
class CROZAzo;
}

namespace tarvel::server {

struct ProcessOptions {
  // Makes the manager on the first activation. Empty: a CROZAzo with the
  // production environment (files beside the executable, the host's devices).
  std::function<std::unique_ptr<CROZAzo>()> create;
  // The end of serving: the quiet period after the last client and the pause
  // after the objects are withdrawn. Only the test build changes them.
  std::uint64_t quiet_period_ms = 5000;
  std::uint64_t pause_ms = 1000;
  // Deadlines and back-off of the messages path; only the test build changes them.
  messages::SenderConfig sender;
};

int ProcessMain(int argc, const char* const* argv, const ProcessOptions& options);

}  // namespace tarvel::server
