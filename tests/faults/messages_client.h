// A client of TarvelSMSManager.Messages1 for the tests and the benchmark:
// calls with their D-Bus errors as values, records read into a struct, and the
// StateChanged signals collected as they come.
//
// Free of GoogleTest (bench/run uses it). Not thread-safe: one per thread.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bus_harness.h"

namespace tarvel::proof {

using testing::kMessages1;
using testing::kMessagesPath;

struct MessageView {
  std::string id, number, text, encoding, state, error;
  std::uint32_t parts = 0, attempts = 0, delivered_parts = 0;
  std::vector<std::int32_t> references;
  std::int64_t created = 0, sent = 0, finished = 0;
  bool delivery_report = false;
  std::int32_t part = -1, reference = -1;  // the signal's details of a part accepted
  // A part reported on (the signal's details): its TP-ST and discharge time.
  std::int32_t status = -1;
  std::int64_t discharge = 0;
  // Each part's last status report: TP-ST (-1 none yet), discharge time (0 none).
  std::vector<std::int32_t> part_status;
  std::vector<std::int64_t> part_discharge;
};

// What a call gave: the D-Bus error name ("" when none) and its message.
struct CallError {
  std::string name;
  std::string message;
  explicit operator bool() const { return !name.empty(); }
};

// One Submit option; `type` is the variant's signature ("s", "b", "u"), and
// the value is given as text ("true"/"false" for b).
struct SubmitOption {
  std::string key;
  std::string type;
  std::string value;
};

struct StateSignal {
  std::string id, state;
  MessageView details;
};

class MessagesClient {
 public:
  explicit MessagesClient(const std::string& bus_address);
  ~MessagesClient();
  MessagesClient(const MessagesClient&) = delete;
  MessagesClient& operator=(const MessagesClient&) = delete;

  // Calls that may fail return the error; on success the out-value is set.
  CallError Submit(const std::string& number, const std::string& text,
                   const std::vector<SubmitOption>& options, std::string* id);
  CallError Get(const std::string& id, MessageView* out);
  CallError Wait(const std::string& id, const std::string& until, std::uint32_t timeout_ms,
                 MessageView* out);
  CallError List(const std::string& state, std::uint32_t limit, std::vector<std::string>* ids);
  CallError Cancel(const std::string& id);
  // Throwing forms for the paths that must work.
  std::string SubmitOrThrow(const std::string& number, const std::string& text,
                            const std::vector<SubmitOption>& options = {});
  MessageView WaitOrThrow(const std::string& id, const std::string& until,
                          std::chrono::milliseconds limit);

  // Starts collecting StateChanged signals (before the calls that cause them).
  void WatchSignals();
  // Processes the connection until `n` signals have been collected or the
  // time is up; returns what was collected so far.
  const std::vector<StateSignal>& WaitForSignals(std::size_t n, std::chrono::milliseconds limit);
  const std::vector<StateSignal>& signals() const { return signals_; }

  testing::BusClient& bus() { return client_; }

 private:
  CallError CallRaw(const char* member, sd_bus_message* call, std::uint64_t timeout_us,
                    sd_bus_message** reply);
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);
  testing::BusClient client_;
  sd_bus_slot* match_ = nullptr;
  std::vector<StateSignal> signals_;
};

// Reads an a{sv} record (Get, Wait, the signal's details).
int ReadMessageView(sd_bus_message* m, MessageView* out);

}  // namespace tarvel::proof
