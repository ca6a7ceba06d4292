// A CSerial that plays a modem from a script, for exchanges run on a FakeClock:
// every Read is one poll and takes the next entry of `incoming`; every line
// written is recorded and may queue the modem's answer, one entry per poll.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "modem/at_exchange.h"
#include "serial/serial.h"
#include "support/fakes.h"

namespace tarvel::testing {

class ScriptedPort final : public CSerial {
 public:
  // One entry per poll; "" (or an empty queue) is a silent poll.
  std::deque<std::string> incoming;
  // What the modem answers to a written line (terminator included), one entry
  // per poll; appended to `incoming`.
  std::function<std::vector<std::string>(const std::string& line)> respond;
  // Returned by every poll that finds `incoming` empty: a modem that never
  // falls silent.
  std::string endless;
  std::vector<std::string> written;
  // A non-zero code fails every Read after the first `reads_before_error`.
  Win32Code read_error = 0;
  int reads_before_error = 0;
  Win32Code write_error = 0;
  int reads = 0;

  Win32Code Read(void* buffer, std::uint32_t capacity, std::uint32_t* read_count, SerialOverlapped*,
                 std::uint32_t) override {
    *read_count = 0;
    if (read_error != 0 && reads >= reads_before_error) return read_error;
    ++reads;
    std::string chunk = endless;
    if (!incoming.empty()) {
      chunk = std::move(incoming.front());
      incoming.pop_front();
    }
    if (chunk.size() > capacity) {
      incoming.push_front(chunk.substr(capacity));
      chunk.resize(capacity);
    }
    std::memcpy(buffer, chunk.data(), chunk.size());
    *read_count = static_cast<std::uint32_t>(chunk.size());
    return 0;
  }

  Win32Code WriteString(const char* text, std::uint32_t*, SerialOverlapped*,
                        std::uint32_t) override {
    return Record(text);
  }
  // Lines written with their length (NUL bytes included) are recorded whole.
  Win32Code Write(const void* data, std::uint32_t length, std::uint32_t*, SerialOverlapped*,
                  std::uint32_t) override {
    return Record(std::string(static_cast<const char*>(data), length));
  }

  // What the port reports as its handshake (HandshakeMode).
  std::int32_t handshake = HandshakeNone;
  std::int32_t GetHandshake() override { return handshake; }

 private:
  Win32Code Record(std::string line) {
    if (write_error != 0) return write_error;
    written.push_back(std::move(line));
    if (respond) {
      for (std::string& poll : respond(written.back())) incoming.push_back(std::move(poll));
    }
    return 0;
  }
};

// The port, clock, log and terminator of one scripted exchange.
struct ScriptedLink {
  ScriptedPort port;
  FakeClock clock;
  MemoryLog log;
  char terminator[3] = "\r";
  ModemLink link{port, terminator, log, clock};
};

}  // namespace tarvel::testing
