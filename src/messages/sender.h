// The sender: drains the message store through the modem, one part per step.
//
// Its owner (the server) calls RunOnePart() from its event loop between client
// calls and schedules the next call from the step's result: at once, at a time
// (the back-off of the message at the head of the queue), or when new work
// arrives. A step never sleeps; it blocks only for the exchanges of one part
// (the start-up dialogue when needed, AT+CMGS=<n>, the PDU and the answer),
// each bounded by its deadline.
//
// Rules kept here:
// - Submission order: the oldest unfinished message goes first; while it waits
//   for its next attempt, the messages behind it wait too.
// - At most once: a part is recorded "written" (synced) before its PDU and
//   Ctrl-Z go out; a written part with no answer becomes "unknown" and is never
//   written again; the message's other parts continue, and the message ends
//   "unknown". An error answer to the body means the part did not go out.
// - Transient failures (no port, not registered, modem silent or failing
//   before the body, +CMS ERROR 38/41/42/47/331/332) are retried after a
//   growing back-off until the message's validity runs out; permanent ones
//   (+CMS ERROR 304/305 at any point, any other error answer to the body, a
//   text that no longer encodes) fail the message at once.
// - The start-up dialogue runs before the first part of a batch, and again
//   after any failure or after someone else used the port.
//
// Not thread-safe: one owner on one thread, like the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/hresult.h"
#include "common/log_sink.h"
#include "messages/store.h"
#include "modem/at_channel.h"
#include "modem/channel_dialogue.h"
#include "modem/report_setup.h"
#include "serial/serial.h"

namespace tarvel::messages {

// What the sender needs of the current settings.
struct SenderSettings {
  std::string init_string;  // the current modem's init commands, UTF-8, ";"-separated
  std::string terminator = "\r";
};

// The owner's way to the one port. AcquirePort returns the open, set-up port
// and the current settings, or a failure with *error saying why (no settings,
// no device, port busy). Called before every part; cheap when the port is open.
class PortSource {
 public:
  virtual ~PortSource() = default;
  virtual HRESULT AcquirePort(CSerial** port, SenderSettings* settings, std::string* error) = 0;
};

struct SenderConfig {
  std::chrono::milliseconds command_deadline = kCommandDeadline;
  std::chrono::milliseconds body_deadline = kBodyDeadline;
  // Waits after the 1st, 2nd, ... transient failure of a message; the last
  // one repeats.
  std::vector<std::int64_t> backoff_us = {5'000'000, 30'000'000, 120'000'000, 600'000'000,
                                          1'800'000'000};
  // The retry window of a message without validity_minutes.
  std::int64_t default_validity_us = 24LL * 3600 * 1'000'000;
  int cancel_fd = -1;  // ends a wait under way when readable; -1 none
};

// +CMS ERROR codes after which the same part may go out later.
bool IsTransientCmsError(int code);

class Sender {
 public:
  enum class Next {
    kIdle,       // nothing to send: call again when a message is submitted
    kNow,        // call again as soon as the clients' calls are served
    kAt,         // call again at `at_us`
    kCancelled,  // the cancellation descriptor fired: the owner is ending
  };
  struct Step {
    Next next = Next::kIdle;
    std::int64_t at_us = 0;  // µs since the epoch, for kAt
  };

  // Called after a message changed in the store: its state changed
  // (part == -1) or one of its parts was accepted (part = its index).
  using ChangeHook = std::function<void(const MessageRecord& message, int part)>;
  // Lines the modem sent on its own during an exchange (status reports).
  using UnsolicitedHook = std::function<void(const Unsolicited& line)>;

  Sender(MessageStore& store, PortSource& ports, LogSink& log, std::function<std::int64_t()> now_us,
         SenderConfig config = {});
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  Step RunOnePart();
  // Someone else used the port (an automation call, Init, TestPort): the
  // dialogue runs again before the next part, and the routing of status
  // reports may have been reset.
  void PortTouched() {
    ready_ = false;
    routing_.set_up = false;
  }

  // Delivery reports (see report_setup.h). The routing is set up after the
  // dialogue whenever the message at hand asks for reports or any message
  // waits for them. Between parts the owner calls TendReports: it
  // acknowledges `acks` reports seen since (AT+CNMA, where the service level
  // needs it) and sets the routing up again when it is not in force (another
  // client used the port; the server has just started with messages
  // waiting). false when the port cannot be had or an exchange failed: the
  // owner tries again later.
  bool TendReports(unsigned acks);
  bool reports_routed() const { return routing_.set_up; }
  bool reports_need_ack() const { return routing_.needs_ack; }

  void set_change_hook(ChangeHook hook) { on_change_ = std::move(hook); }
  void set_unsolicited_hook(UnsolicitedHook hook) { on_unsolicited_ = std::move(hook); }

 private:
  Step Transient(MessageRecord& m, const std::string& error);
  Step Permanent(MessageRecord& m, const std::string& error);
  Step Finish(MessageRecord& m, int part);
  void Save(MessageRecord& m, const std::string& old_state, int part);
  void DeliverUnsolicited();
  std::int64_t ValidityEnd(const MessageRecord& m) const;
  bool ReportsAwaited();
  void SetUpReports();

  MessageStore& store_;
  PortSource& ports_;
  LogSink& log_;
  std::function<std::int64_t()> now_us_;
  SenderConfig config_;
  ChangeHook on_change_;
  UnsolicitedHook on_unsolicited_;

  CSerial* port_ = nullptr;
  std::unique_ptr<AtChannel> channel_;
  ChannelDialogueState dialogue_;
  bool ready_ = false;      // the dialogue ran on this port since the last failure
  std::string attempt_of_;  // id of the message whose attempt is under way
  // The last record of a message that the store refused (a full disk): what
  // happened on the wire is newer than the stored record, so it is stored
  // before that message goes any further; a part accepted meanwhile keeps its
  // reference and is never taken for one still in flight.
  std::optional<MessageRecord> unsaved_;
  ReportRouting routing_;  // status reports' routing on this port
};

}  // namespace tarvel::messages
