// A bus to build messages on, for the targets that feed D-Bus messages.
#pragma once

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include "fuzz_support.h"

namespace tarvel::fuzz {

// Messages need a bus that has been started; one end of a socket pair, never
// used for traffic, is enough. Made once and kept for the process's life.
inline sd_bus* MessageBus() {
  static sd_bus* bus = [] {
    int fds[2];
    sd_bus* b = nullptr;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || sd_bus_new(&b) < 0 ||
        sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0) {
      Fail("cannot set up a bus for building messages");
    }
    return b;
  }();
  return bus;
}

}  // namespace tarvel::fuzz
