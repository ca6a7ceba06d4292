/*
 * Serves the messages interface on the bus: Submit, Get, Wait, List, Cancel and the StateChanged
 * signal, over a message store and a Sender that handles one part per round. Start exports the
 * vtable and makes a one-shot realtime timer that drives the Sender; after each round Schedule
 * re-arms it from the Sender's answer or reports possible idleness. OpenStore makes the store and
 * the Sender on first need, so they can be missing. Each change goes through Changed, which
 * signals it and answers pending Wait calls; Stop answers the waiters still pending before it
 * releases everything.
 */
#include "server/messages_object.h"

#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <string_view>

#include "common/text.h"
#include "messages/encoder.h"
#include "server/bus_codec.h"
#include "server/submit_args.h"

namespace tarvel::server {
namespace {

using messages::MessageRecord;

// ReplyError puts this in front of short names, so "Storage" is sent as
// "TarvelSMSManager.Error.Storage".
constexpr char kErrorPrefix[] = "TarvelSMSManager.Error.";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
// Slack given to sd-event for the sender timer and every Wait timer: either may fire up to 1 ms
// late, which lets wakeups be merged.
constexpr std::uint64_t kAccuracyUsec = 1000;
// Below the bus (0): calls that are already waiting go first. Above the quiet
// period (idle): work in hand is never mistaken for idleness.
constexpr std::int64_t kSenderPriority = SD_EVENT_PRIORITY_NORMAL + 10;
// Messages that wait only for status reports: their window is looked at again
// this often, so that the server ends once it has passed.
constexpr std::int64_t kRecheckUs = 3600LL * 1'000'000;

// The state names List accepts as a filter, besides the empty string.
constexpr std::string_view kStates[] = {"queued",        "sending", "sent",      "delivered",
                                        "undeliverable", "failed",  "cancelled", "unknown"};

// A "sent" message is final only once finished is non-zero, so a Wait for "final" on a sent
// message with finished 0 keeps waiting; every state other than queued and sending is final.
bool IsFinal(const MessageRecord& r) {
  if (r.state == "sent") return r.finished != 0;
  return r.state != "queued" && r.state != "sending";
}

// Wait checks that `until` is "sent" or "final" before this is called. For "sent", failed or
// cancelled also count, so a waiter is never left waiting for a state that cannot come.
bool Reached(const MessageRecord& r, const std::string& until) {
  if (until == "final") return IsFinal(r);
  return r.state != "queued" && r.state != "sending";  // sent, or past it, or never will be
}

// The name is kept whole only when it contains a dot and starts with "org.", as kInvalidArgs does.
// The text goes through "%s", so a "%" in it is not read as a format.
int ReplyError(sd_bus_message* m, const char* name, const std::string& text) {
  const std::string full = std::strchr(name, '.') != nullptr && std::strncmp(name, "org.", 4) == 0
                               ? std::string(name)
                               : std::string(kErrorPrefix) + name;
  return sd_bus_reply_method_errorf(m, full.c_str(), "%s", text.c_str());
}

// One {sv} entry of a basic type.
template <class T>
int Entry(sd_bus_message* m, const char* key, char type, const T& value) {
  // The variant's one-letter signature, with its terminating zero.
  const char contents[2] = {type, 0};
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', contents);
  // Reads sizeof(T) bytes at &value, so T must match the wire type. Each step runs only if the one
  // before it succeeded, and the first negative errno is returned.
  if (r >= 0) r = sd_bus_message_append_basic(m, type, &value);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The "v", "s" form opens and closes the variant in one call, so only the entry needs closing
// here.
int StringEntry(sd_bus_message* m, const char* key, const std::string& value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_append(m, "v", "s", value.c_str());
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Each part's last status report, in part order: "part_status" (TP-ST, -1
// while none came) and "part_discharge" (µs since the epoch, 0 while none).
int AppendPartReports(sd_bus_message* m, const MessageRecord& rec) {
  // Copied into flat vectors because append_array takes contiguous items of the wire type.
  std::vector<std::int32_t> status;
  std::vector<std::int64_t> discharge;
  for (const messages::PartRecord& p : rec.part_records) {
    status.push_back(p.status);
    discharge.push_back(p.discharge_us);
  }
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "part_status");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ai");
  // The size is in bytes: 4 per int32 here and 8 per int64 below, so three parts give 12 and 24
  // bytes.
  if (r >= 0) r = sd_bus_message_append_array(m, 'i', status.data(), status.size() * 4);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "part_discharge");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ax");
  if (r >= 0) r = sd_bus_message_append_array(m, 'x', discharge.data(), discharge.size() * 8);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The record's keys as the messages API names them. `with_text` false leaves
// out the text (the signal's details); `part` >= 0 adds that part's index and
// reference.
int AppendRecord(sd_bus_message* m, const MessageRecord& rec, bool with_text, int part) {
  // Only parts in state "accepted" give a reference, so of three parts with the second not
  // accepted, two references are listed.
  std::vector<std::int32_t> references;
  for (const messages::PartRecord& p : rec.part_records) {
    if (p.state == "accepted") references.push_back(p.reference);
  }
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = StringEntry(m, "id", rec.id);
  if (r >= 0) r = StringEntry(m, "number", rec.number);
  if (r >= 0 && with_text) r = StringEntry(m, "text", rec.text);
  if (r >= 0) r = StringEntry(m, "encoding", rec.encoding);
  if (r >= 0) r = Entry(m, "parts", 'u', rec.parts);
  if (r >= 0) r = StringEntry(m, "state", rec.state);
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "references");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ai");
  if (r >= 0)
    r = sd_bus_message_append_array(m, 'i', references.data(),
                                    references.size() * sizeof(std::int32_t));
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = Entry(m, "attempts", 'u', rec.attempts);
  if (r >= 0) r = StringEntry(m, "error", rec.error);
  if (r >= 0) r = Entry(m, "created", 'x', rec.created);
  if (r >= 0) r = Entry(m, "sent", 'x', rec.sent);
  if (r >= 0) r = Entry(m, "finished", 'x', rec.finished);
  if (r >= 0) r = Entry(m, "delivered_parts", 'u', rec.delivered_parts);
  const int report = rec.delivery_report ? 1 : 0;
  if (r >= 0) r = Entry(m, "delivery_report", 'b', report);
  if (r >= 0) r = AppendPartReports(m, rec);
  // A part of -1, or one past the last record, only leaves out the part keys.
  if (part >= 0 && static_cast<std::size_t>(part) < rec.part_records.size()) {
    const std::uint32_t index = static_cast<std::uint32_t>(part);
    const messages::PartRecord& p = rec.part_records[index];
    if (r >= 0) r = Entry(m, "part", 'u', index);
    if (r >= 0) r = Entry(m, "reference", 'i', p.reference);
    // A part reported on: its status report's TP-ST and discharge time.
    if (r >= 0 && p.status >= 0) r = Entry(m, "status", 'i', p.status);
    if (r >= 0 && p.status >= 0) r = Entry(m, "discharge", 'x', p.discharge_us);
  }
  // Closes the outer a{sv} opened first.
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

// One pending Wait call. It holds a reference on the call (dropped in Answer) and its own timer,
// and it keeps its iterator so that Answer can erase it directly. A std::list keeps the element's
// address fixed while others come and go, which the timer's userdata pointer relies on.
struct MessagesObject::Waiter {
  MessagesObject* owner = nullptr;
  std::string id;
  std::string until;
  sd_bus_message* call = nullptr;
  sd_event_source* timer = nullptr;
  std::list<Waiter>::iterator self;
};

MessagesObject::MessagesObject(sd_event* loop, messages::PortSource& ports, LogSink& log,
                               MessagesOptions options)
    : loop_(loop), log_(log), options_(std::move(options)), ports_(ports) {}

// Pending Wait calls still get a reply and the sources are released even when Stop was not called
// first; a second Stop finds nothing left.
MessagesObject::~MessagesObject() {
  Stop();
}

// Wall-clock microseconds since the epoch, the clock of the sender timer, so step.at_us can be set
// on it as is. For example tv_sec 10 and tv_nsec 2500 give 10'000'002.
std::int64_t MessagesObject::NowUs() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int MessagesObject::Start(sd_bus* bus) {
  bus_ = bus;
  // Static, so the table outlives the slot that points into it; `this` is the userdata for every
  // method.
  static const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD_WITH_ARGS("Submit", SD_BUS_ARGS("s", number, "s", text, "a{sv}", options),
                              SD_BUS_RESULT("s", id), OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_ARGS("Get", SD_BUS_ARGS("s", id), SD_BUS_RESULT("a{sv}", message),
                              OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_ARGS("Wait", SD_BUS_ARGS("s", id, "s", until, "u", timeout_ms),
                              SD_BUS_RESULT("a{sv}", message), OnMethod,
                              SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_ARGS("List", SD_BUS_ARGS("s", state, "u", limit), SD_BUS_RESULT("as", ids),
                              OnMethod, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_ARGS("Cancel", SD_BUS_ARGS("s", id), SD_BUS_NO_RESULT, OnMethod,
                              SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL_WITH_ARGS("StateChanged", SD_BUS_ARGS("s", id, "s", state, "a{sv}", details),
                              0),
      SD_BUS_VTABLE_END};
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_object_vtable(bus, &slot, kMessagesPath, kMessagesInterface, kVtable, this);
  if (r < 0) return r;
  slot_.reset(slot);

  sd_event_source* s = nullptr;
  r = sd_event_add_time(loop_, &s, CLOCK_REALTIME, 0, kAccuracyUsec, OnSenderTimer, this);
  if (r < 0) return r;
  sender_timer_ = s;
  sd_event_source_set_priority(s, kSenderPriority);
  // Created at time 0 and turned off at once; otherwise it would fire on the next round, since
  // time 0 is already past. Only Schedule arms it.
  sd_event_source_set_enabled(s, SD_EVENT_OFF);

  // A queue left by an earlier process resumes now; without a database there
  // is nothing to resume and none is made until a client asks for one.
  struct stat st;
  // If the database exists but cannot be opened, Start still returns 0: the failure is logged, and
  // each later call tries again through EnsureStore.
  if (::stat(options_.db_path.c_str(), &st) == 0 && OpenStore().Succeeded()) {
    Schedule({messages::Sender::Next::kNow, 0});
  }
  return 0;
}

// The waiters are answered first while store_ still exists, each with its record read afresh.
// After store_.reset() every one of them would get UnknownMessage instead.
void MessagesObject::Stop() {
  while (!waiters_.empty()) Answer(&waiters_.front(), nullptr);
  if (sender_timer_ != nullptr) {
    sd_event_source_disable_unref(sender_timer_);
    sender_timer_ = nullptr;
  }
  slot_.reset();
  // The Sender was given *store_, so it is reset before the store.
  sender_.reset();
  store_.reset();
  // With bus_ null, a later Changed sends no signal.
  bus_ = nullptr;
}

// Opens the store once; after that it returns S_OK at once. If the opener returns null with a
// successful hr, E_FAIL is returned, so the caller always sees a failure.
HRESULT MessagesObject::OpenStore() {
  if (store_) return S_OK;
  HRESULT hr;
  std::unique_ptr<messages::MessageStore> store = messages::OpenSqliteStore(options_.db_path, &hr);
  if (!store) {
    log_.WriteLog("Error: the message store " + options_.db_path + " cannot be opened (" +
                  ToHex(hr) + ")");
    return hr.Failed() ? hr : E_FAIL;
  }
  // Ids whose part was being written at the last stop; each one is logged. A failed recovery does
  // not stop the opening.
  std::vector<std::string> touched;
  if (store->RecoverAfterCrash(&touched).Succeeded()) {
    for (const std::string& id : touched) {
      log_.WriteLog("Info: message " + id +
                    ": a part was being written when the server stopped; it is unknown");
    }
  }
  // Prunes with the current time before the store is used.
  store->Prune(NowUs());
  store_ = std::move(store);
  // The Sender reads time through NowUs, so its times match the records' and the realtime timer.
  sender_ = std::make_unique<messages::Sender>(
      *store_, ports_, log_, [this] { return NowUs(); }, options_.sender);
  sender_->set_change_hook(
      [this](const MessageRecord& record, int part) { Changed(record, part); });
  sender_->set_unsolicited_hook([this](const Unsolicited& u) {
    // Status reports reach the report watch through the port's read tap.
    if (u.line.rfind("+CDS:", 0) == 0) return;
    log_.WriteLog("Info: set aside from the modem: " + u.line + (u.pdu.empty() ? "" : " " + u.pdu));
  });
  return S_OK;
}

// Returns true with the store open. Otherwise it answers the call with a Storage error and leaves
// that reply's result in *r for the caller to return, so a store that cannot be opened gets an
// error reply.
bool MessagesObject::EnsureStore(sd_bus_message* m, int* r) {
  const HRESULT hr = OpenStore();
  if (hr.Succeeded()) return true;
  *r = ReplyError(m, "Storage",
                  "the message store cannot be opened: " + ToHex(hr) + " " +
                      std::string(DescribeHResult(hr).meaning));
  return false;
}

// Three outcomes: true with *record filled in; a store failure answered with Storage; an unknown
// id answered with UnknownMessage. In both false cases *r holds the reply's result.
bool MessagesObject::FindRecord(sd_bus_message* m, const char* id, MessageRecord* record, int* r) {
  if (!EnsureStore(m, r)) return false;
  bool found = false;
  const HRESULT hr = store_->Get(id, record, &found);
  if (hr.Failed()) {
    *r = ReplyError(m, "Storage", "the store cannot be read: " + ToHex(hr));
    return false;
  }
  if (!found) {
    *r = ReplyError(m, "UnknownMessage", "no message " + std::string(id));
    return false;
  }
  return true;
}

bool MessagesObject::busy() {
  // No store means nothing waits in it.
  if (!store_) return false;
  bool work = false;
  if (store_->HasWork(NowUs(), &work).Failed()) return true;  // unsure: stay
  return work;
}

// Turns the Sender's Step into the timer's state. It does nothing before Start and after Stop,
// while there is no timer.
void MessagesObject::Schedule(const messages::Sender::Step& step) {
  if (sender_timer_ == nullptr) return;
  using Next = messages::Sender::Next;
  switch (step.next) {
    case Next::kNow:
      sd_event_source_set_time(sender_timer_, 1);  // in the past: the next round
      sd_event_source_set_enabled(sender_timer_, SD_EVENT_ONESHOT);
      break;
    case Next::kAt:
      // An absolute time on the realtime clock.
      sd_event_source_set_time(sender_timer_, static_cast<std::uint64_t>(step.at_us));
      sd_event_source_set_enabled(sender_timer_, SD_EVENT_ONESHOT);
      break;
    // If work remains, for example messages waiting only for status reports, the timer is armed
    // for one hour (kRecheckUs) from now. Otherwise it is turned off and on_maybe_idle is called.
    case Next::kIdle:
      if (busy()) {
        sd_event_source_set_time(sender_timer_, static_cast<std::uint64_t>(NowUs() + kRecheckUs));
        sd_event_source_set_enabled(sender_timer_, SD_EVENT_ONESHOT);
      } else {
        sd_event_source_set_enabled(sender_timer_, SD_EVENT_OFF);
        if (options_.on_maybe_idle) options_.on_maybe_idle();
      }
      break;
    // Turned off with no idle notice.
    case Next::kCancelled:
      sd_event_source_set_enabled(sender_timer_, SD_EVENT_OFF);
      break;
  }
}

int MessagesObject::OnSenderTimer(sd_event_source*, std::uint64_t, void* userdata) {
  static_cast<MessagesObject*>(userdata)->RunSender();
  return 0;
}

// One part per timer round; the timer's priority then lets waiting bus calls in between rounds.
// after_step runs before the timer is re-armed.
void MessagesObject::RunSender() {
  if (!sender_) return;
  const messages::Sender::Step step = sender_->RunOnePart();
  if (options_.after_step) options_.after_step();
  Schedule(step);
}

// The signal is best effort: if it cannot be built or sent, that is ignored and the waiters are
// still answered. It leaves out the text and adds the part keys when part >= 0.
void MessagesObject::Changed(const MessageRecord& record, int part) {
  if (bus_ != nullptr) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus_, &raw, kMessagesPath, kMessagesInterface, "StateChanged") >=
        0) {
      // Owns the reference new_signal returned and drops it when the block ends, after the send.
      bus::MessagePtr signal(raw);
      int r = sd_bus_message_append(raw, "ss", record.id.c_str(), record.state.c_str());
      if (r >= 0) r = AppendRecord(raw, record, false, part);
      if (r >= 0) sd_bus_send(bus_, raw, nullptr);
    }
  }
  AnswerWaiters(record);
}

void MessagesObject::AnswerWaiters(const MessageRecord& record) {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    // Taken before Answer, which erases the current element.
    auto next = std::next(it);
    if (it->id == record.id && Reached(record, it->until)) Answer(&*it, &record);
    it = next;
  }
}

// Replies to a waiter with `record`, or with the record read afresh when null,
// and forgets it.
void MessagesObject::Answer(Waiter* w, const MessageRecord* record) {
  // With a null record the store is read again; a failed read or a missing record gives
  // UnknownMessage. sd_bus_send with a null bus sends on the call's own bus.
  MessageRecord fresh;
  bool found = false;
  if (record == nullptr && store_ && store_->Get(w->id, &fresh, &found).Succeeded() && found) {
    record = &fresh;
  }
  if (record != nullptr) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_return(w->call, &raw) >= 0) {
      bus::MessagePtr reply(raw);
      if (AppendRecord(raw, *record, true, -1) >= 0) sd_bus_send(nullptr, raw, nullptr);
    }
  } else {
    ReplyError(w->call, "UnknownMessage", "no message " + w->id);
  }
  // Drops the reference taken in Wait and the timer. The erase comes last because w points into
  // the list and is invalid after it.
  sd_bus_message_unref(w->call);
  if (w->timer != nullptr) sd_event_source_disable_unref(w->timer);
  waiters_.erase(w->self);
}

// A timeout is not an error: the client gets the record as it stands, whatever its state.
int MessagesObject::OnWaitTimer(sd_event_source*, std::uint64_t, void* userdata) {
  auto* w = static_cast<Waiter*>(userdata);
  w->owner->Answer(w, nullptr);
  return 0;
}

// The sender is passed to on_peer before dispatch. A negative return makes sd-bus send an error
// reply: -EINVAL for an unknown member, -ENOMEM for any exception.
int MessagesObject::OnMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<MessagesObject*>(userdata);
  try {
    const char* sender = sd_bus_message_get_sender(m);
    if (sender != nullptr && self->options_.on_peer) self->options_.on_peer(sender);
    const std::string_view member = sd_bus_message_get_member(m);
    if (member == "Submit") return self->Submit(m);
    if (member == "Get") return self->Get(m);
    if (member == "Wait") return self->Wait(m);
    if (member == "List") return self->List(m);
    if (member == "Cancel") return self->Cancel(m);
    return -EINVAL;
  } catch (...) {
    return -ENOMEM;
  }
}

// A negative r means the arguments could not be read; a refusal with a name is answered with that
// error. When Insert reports that the message existed, its id is still returned, but nothing is
// logged, signalled or scheduled.
int MessagesObject::Submit(sd_bus_message* m) {
  SubmitArgs args;
  SubmitRefusal refusal;
  int r = ReadSubmitArgs(m, &args, &refusal);
  if (r < 0) return r;
  if (!refusal.name.empty()) return ReplyError(m, refusal.name.c_str(), refusal.text);
  if (!EnsureStore(m, &r)) return r;

  messages::NewMessage n;
  n.key = args.key;
  n.number = args.number;
  n.text = args.text;
  // kUcs2 gives "ucs2"; any other choice gives "gsm7".
  n.encoding = args.chosen == messages::Encoding::kUcs2 ? "ucs2" : "gsm7";
  n.parts = args.parts;
  n.validity_minutes = args.codec.validity_minutes;
  n.max_parts = args.codec.max_parts;
  n.delivery_report = args.codec.status_report;
  n.created = NowUs();
  std::string id;
  bool existed = false;
  const HRESULT hr = store_->Insert(n, &id, &existed);
  if (hr.Failed()) {
    return ReplyError(m, "Storage",
                      "the message cannot be stored: " + ToHex(hr) + " " +
                          std::string(DescribeHResult(hr).meaning));
  }
  // Stored and synced: from here on it survives anything.
  r = sd_bus_reply_method_return(m, "s", id.c_str());
  if (!existed) {
    log_.WriteLog(Format("Info: message %s submitted: %u part(s), %s", id.c_str(), args.parts,
                         n.encoding.c_str()));
    MessageRecord record;
    bool found = false;
    if (store_->Get(id, &record, &found).Succeeded() && found) Changed(record, -1);
    Schedule({messages::Sender::Next::kNow, 0});
  }
  return r;
}

// Answers with the full record, text included; an unknown id gets UnknownMessage.
int MessagesObject::Get(sd_bus_message* m) {
  const char* id = nullptr;
  int r = sd_bus_message_read(m, "s", &id);
  if (r < 0) return r;
  MessageRecord record;
  if (!FindRecord(m, id, &record, &r)) return r;
  sd_bus_message* raw = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
  bus::MessagePtr reply(raw);
  if ((r = AppendRecord(raw, record, true, -1)) < 0) return r;
  return sd_bus_send(nullptr, raw, nullptr);
}

// A timeout_ms of 0 gets an answer at once, whatever the state: a queued message comes back as
// queued.
int MessagesObject::Wait(sd_bus_message* m) {
  const char* id = nullptr;
  const char* until = nullptr;
  std::uint32_t timeout_ms = 0;
  int r = sd_bus_message_read(m, "ssu", &id, &until, &timeout_ms);
  if (r < 0) return r;
  const std::string want = until;
  if (want != "sent" && want != "final") {
    return ReplyError(m, kInvalidArgs, "until must be \"sent\" or \"final\", not \"" + want + "\"");
  }
  MessageRecord record;
  if (!FindRecord(m, id, &record, &r)) return r;
  if (Reached(record, want) || timeout_ms == 0) {
    sd_bus_message* raw = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
    bus::MessagePtr reply(raw);
    if ((r = AppendRecord(raw, record, true, -1)) < 0) return r;
    return sd_bus_send(nullptr, raw, nullptr);
  }
  // Answered later: from the change that satisfies it, or from its timer.
  Waiter& w = waiters_.emplace_back();
  // prev(end) is the element just added.
  w.self = std::prev(waiters_.end());
  w.owner = this;
  w.id = id;
  w.until = want;
  // Keeps the call alive after this returns; Answer sends the reply later.
  w.call = sd_bus_message_ref(m);
  // Monotonic, so changes to the wall clock do not move it. The cast to 64 bits comes before the
  // multiply: 4294967295 * 1000 would overflow 32 bits, while 1500 ms gives 1'500'000 µs.
  r = sd_event_add_time_relative(loop_, &w.timer, CLOCK_MONOTONIC,
                                 static_cast<std::uint64_t>(timeout_ms) * 1000, kAccuracyUsec,
                                 OnWaitTimer, &w);
  // Without a timer the call is answered now, with the record just read, as if it had timed out.
  if (r < 0) {
    w.timer = nullptr;
    Answer(&w, &record);
  }
  // Returns 1 without a reply, because the reply comes later from Answer.
  return 1;
}

// The state must be empty or one of kStates; any other is refused before the store is opened.
// limit is passed on unchanged.
int MessagesObject::List(sd_bus_message* m) {
  const char* state = nullptr;
  std::uint32_t limit = 0;
  int r = sd_bus_message_read(m, "su", &state, &limit);
  if (r < 0) return r;
  const std::string_view want = state;
  bool known = want.empty();
  for (std::string_view s : kStates) known = known || s == want;
  if (!known) return ReplyError(m, kInvalidArgs, "no such state: \"" + std::string(want) + "\"");
  if (!EnsureStore(m, &r)) return r;
  std::vector<std::string> ids;
  const HRESULT hr = store_->List(state, limit, &ids);
  if (hr.Failed()) return ReplyError(m, "Storage", "the store cannot be read: " + ToHex(hr));
  sd_bus_message* raw = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &raw)) < 0) return r;
  bus::MessagePtr reply(raw);
  if ((r = sd_bus_message_open_container(raw, 'a', "s")) < 0) return r;
  for (const std::string& id : ids) {
    if ((r = sd_bus_message_append_basic(raw, 's', id.c_str())) < 0) return r;
  }
  if ((r = sd_bus_message_close_container(raw)) < 0) return r;
  return sd_bus_send(nullptr, raw, nullptr);
}

// Only a queued message can be cancelled; any other state is refused, and the error names that
// state.
int MessagesObject::Cancel(sd_bus_message* m) {
  const char* id = nullptr;
  int r = sd_bus_message_read(m, "s", &id);
  if (r < 0) return r;
  MessageRecord record;
  if (!FindRecord(m, id, &record, &r)) return r;
  if (record.state != "queued") {
    return ReplyError(m, "NotCancellable", "message " + record.id + " is " + record.state);
  }
  record.state = "cancelled";
  // finished is set to the current time along with the new state.
  record.finished = NowUs();
  const HRESULT hr = store_->Update(record);
  if (hr.Failed()) return ReplyError(m, "Storage", "the store cannot be written: " + ToHex(hr));
  log_.WriteLog("Info: message " + record.id + " cancelled");
  r = sd_bus_reply_method_return(m, "");
  // Changed runs after the reply, so the caller has its answer before the signal and before any
  // Wait on this id is answered.
  Changed(record, -1);
  Schedule({messages::Sender::Next::kNow, 0});  // the next one, or idle
  return r;
}

}  // namespace tarvel::server
