// TarvelSMSManager.Messages1 on /TarvelSMSManager/Messages: the messages API
// (Submit, Get, Wait, List, Cancel, the StateChanged signal), its store and the
// sender that drains it, all on the server's one event loop.
//
// Scheduling: the sender runs from a time source whose priority is below the
// bus's, one part per dispatch, so that calls already waiting are served
// between parts and a call that arrives during a part waits for that part
// (never interleaves with it). The same source wakes the sender for the next
// attempt of a message in back-off. A Wait is answered later, from the change
// that satisfies it or from its own timer, never by blocking the loop.
//
// The store is opened when a client first calls, or at start when ROZAzo.db
// already exists (then the queue resumes: parts written before a crash become
// "unknown" first). Not thread-safe: everything runs on the loop's thread.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/hresult.h"
#include "common/log_sink.h"
#include "messages/sender.h"
#include "messages/store.h"

namespace tarvel::server {

inline constexpr char kMessagesPath[] = "/TarvelSMSManager/Messages";
inline constexpr char kMessagesInterface[] = "TarvelSMSManager.Messages1";

struct MessagesOptions {
  std::string db_path;            // ROZAzo.db beside ROZAzo.ini
  messages::SenderConfig sender;  // deadlines, back-off, cancellation descriptor
  // A peer called the interface (the server counts it as a client until it
  // leaves the bus).
  std::function<void(const char* peer)> on_peer;
  // The store may have run out of work: the server looks at its lifetime.
  std::function<void()> on_maybe_idle;
  // A step of the sender is over (status reports read meanwhile are applied).
  std::function<void()> after_step;
};

class MessagesObject {
 public:
  MessagesObject(sd_event* loop, messages::PortSource& ports, LogSink& log,
                 MessagesOptions options);
  ~MessagesObject();
  MessagesObject(const MessagesObject&) = delete;
  MessagesObject& operator=(const MessagesObject&) = delete;

  // Exports the object on `bus` and, when ROZAzo.db exists, opens it and
  // resumes the queue. Returns 0 or a negative errno (export failed).
  int Start(sd_bus* bus);
  // End of serving: pending waits are answered with the record as it stands,
  // the timers stop and the object is withdrawn.
  void Stop();

  // Whether the store holds work (queued or sending, or sent and waiting for
  // reports): the server stays up while it does.
  bool busy();
  // For the status reports (report_watch.h): the store and the sender, null
  // until the store is open, and the announcement of a change (the signal and
  // the waits it answers).
  messages::MessageStore* store() { return store_.get(); }
  messages::Sender* sender() { return sender_.get(); }
  void Announce(const messages::MessageRecord& record, int part) { Changed(record, part); }
  // The port was used by an automation call: dialogue again before the next part.
  void PortTouched() {
    if (sender_) sender_->PortTouched();
  }

 private:
  struct Waiter;
  using SlotPtr = std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)>;

  int Submit(sd_bus_message* m);
  int Get(sd_bus_message* m);
  int Wait(sd_bus_message* m);
  int List(sd_bus_message* m);
  int Cancel(sd_bus_message* m);
  // Opens the store if need be; false with an error reply sent.
  bool EnsureStore(sd_bus_message* m, int* r);
  // The record of `id`; false with the error reply (Storage, UnknownMessage) sent.
  bool FindRecord(sd_bus_message* m, const char* id, messages::MessageRecord* record, int* r);
  HRESULT OpenStore();
  void Schedule(const messages::Sender::Step& step);
  void RunSender();
  void Changed(const messages::MessageRecord& record, int part);
  void AnswerWaiters(const messages::MessageRecord& record);
  void Answer(Waiter* w, const messages::MessageRecord* record);
  std::int64_t NowUs() const;

  static int OnMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnSenderTimer(sd_event_source* s, std::uint64_t usec, void* userdata);
  static int OnWaitTimer(sd_event_source* s, std::uint64_t usec, void* userdata);

  sd_event* loop_;
  sd_bus* bus_ = nullptr;
  LogSink& log_;
  MessagesOptions options_;
  messages::PortSource& ports_;
  std::unique_ptr<messages::MessageStore> store_;
  std::unique_ptr<messages::Sender> sender_;
  SlotPtr slot_{nullptr, sd_bus_slot_unref};
  sd_event_source* sender_timer_ = nullptr;
  std::list<Waiter> waiters_;
};

}  // namespace tarvel::server
