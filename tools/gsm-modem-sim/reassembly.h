// Joins accepted parts into whole messages, as the receiving phone would:
// parts belong together when recipient, concatenation reference, reference
// size and part count agree. Not thread-safe; the simulator calls it under its lock.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "gsm_modem_sim.h"

namespace gsmsim {

class Reassembler {
 public:
  // Takes one accepted part (its concat_* fields say where it belongs);
  // returns the message it completes, if any. A part whose place is already
  // taken in every open message of its key opens a new one: a repeated send
  // shows as a second copy, never as a mixed-up message.
  std::optional<Message> Add(const OutboxEntry& part);
  // Parts waiting for the rest of their message.
  std::size_t waiting_parts() const;

 private:
  using Key = std::tuple<std::string, int, int, int>;  // number, bits, reference, total
  struct Open {
    std::map<int, OutboxEntry> parts;  // by index
  };
  std::map<Key, std::list<Open>> open_;
  std::map<std::pair<std::string, std::string>, int> completed_;  // (number, text) -> copies
};

}  // namespace gsmsim
