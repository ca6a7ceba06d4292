#include "messages/sender.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "common/text.h"
#include "messages/encoder.h"

namespace tarvel::messages {
namespace {

constexpr std::int64_t kUsPerMinute = 60LL * 1'000'000;

const PartRecord* FirstPending(const MessageRecord& m) {
  for (const PartRecord& p : m.part_records) {
    if (p.state == "pending") return &p;
  }
  return nullptr;
}

bool NothingWritten(const MessageRecord& m) {
  return std::all_of(m.part_records.begin(), m.part_records.end(),
                     [](const PartRecord& p) { return p.state == "pending"; });
}

bool SamePartStates(const MessageRecord& a, const MessageRecord& b) {
  return std::equal(a.part_records.begin(), a.part_records.end(), b.part_records.begin(),
                    b.part_records.end(), [](const PartRecord& x, const PartRecord& y) {
                      return x.state == y.state && x.reference == y.reference;
                    });
}

SubmitOptions OptionsOf(const MessageRecord& m) {
  SubmitOptions o;
  o.encoding = m.encoding == "ucs2" ? Encoding::kUcs2 : Encoding::kGsm7;
  o.status_report = m.delivery_report;
  o.validity_minutes = m.validity_minutes;
  o.max_parts = m.max_parts;
  return o;
}

// "+CMGS: 12" -> 12; -1 when absent or not a reference.
int Reference(const AtReply& reply) {
  const std::string field = reply.Field("+CMGS:");
  if (field.empty() || field.size() > 3 ||
      field.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const int mr = std::atoi(field.c_str());
  return mr <= 255 ? mr : -1;
}

}  // namespace

bool IsTransientCmsError(int code) {
  switch (code) {
    case 38:   // network out of order
    case 41:   // temporary failure
    case 42:   // congestion
    case 47:   // resources unavailable
    case 331:  // no network service
    case 332:  // network timeout
      return true;
    default:
      return false;
  }
}

Sender::Sender(MessageStore& store, PortSource& ports, LogSink& log,
               std::function<std::int64_t()> now_us, SenderConfig config)
    : store_(store),
      ports_(ports),
      log_(log),
      now_us_(std::move(now_us)),
      config_(std::move(config)) {
  if (config_.backoff_us.empty()) config_.backoff_us.push_back(5'000'000);
}

Sender::~Sender() = default;

std::int64_t Sender::ValidityEnd(const MessageRecord& m) const {
  const std::int64_t window = m.validity_minutes != 0
                                  ? static_cast<std::int64_t>(m.validity_minutes) * kUsPerMinute
                                  : config_.default_validity_us;
  return m.created + window;
}

void Sender::Save(MessageRecord& m, const std::string& old_state, int part) {
  const HRESULT hr = store_.Update(m);
  if (hr.Failed()) {
    log_.WriteLog("Error: message " + m.id + ": the store refused the update (" + ToHex(hr) + ")");
    unsaved_ = m;
    return;
  }
  if (unsaved_ && unsaved_->id == m.id) unsaved_.reset();
  if (!on_change_) return;
  if (part >= 0) on_change_(m, part);
  if (m.state != old_state) on_change_(m, -1);
}

void Sender::DeliverUnsolicited() {
  if (!channel_) return;
  auto& queue = channel_->unsolicited();
  while (!queue.empty()) {
    const Unsolicited u = std::move(queue.front());
    queue.pop_front();
    if (on_unsolicited_) on_unsolicited_(u);
  }
}

Sender::Step Sender::Transient(MessageRecord& m, const std::string& error) {
  ready_ = false;
  port_ = nullptr;  // asked for afresh: the device may have gone
  const std::string old_state = m.state;
  if (attempt_of_ != m.id) ++m.attempts;  // an attempt that failed before it was recorded
  attempt_of_.clear();
  const std::int64_t now = now_us_();
  const std::int64_t end = ValidityEnd(m);
  if (now >= end) return Permanent(m, "validity period ran out; last failure: " + error);
  const std::size_t failures = m.attempts > 0 ? m.attempts - 1 : 0;
  const std::int64_t wait = config_.backoff_us[std::min(failures, config_.backoff_us.size() - 1)];
  m.next_attempt = std::min(now + wait, end);
  m.error = error;
  // Nothing of it went out yet: it is queued again (and can be cancelled).
  m.state = NothingWritten(m) ? "queued" : "sending";
  log_.WriteLog(Format("Info: message %s: attempt %u failed (%s); next in %lld s", m.id.c_str(),
                       m.attempts, error.c_str(),
                       static_cast<long long>((m.next_attempt - now) / 1'000'000)));
  Save(m, old_state, -1);
  return {Next::kAt, m.next_attempt};
}

Sender::Step Sender::Permanent(MessageRecord& m, const std::string& error) {
  const std::string old_state = m.state;
  if (attempt_of_ == m.id) attempt_of_.clear();
  ready_ = false;
  m.state = "failed";
  m.error = error;
  m.finished = now_us_();
  log_.WriteLog("Error: message " + m.id + " failed: " + error);
  Save(m, old_state, -1);
  return {Next::kNow, 0};
}

Sender::Step Sender::Finish(MessageRecord& m, int part) {
  const std::string old_state = m.state;
  if (attempt_of_ == m.id) attempt_of_.clear();
  const std::int64_t now = now_us_();
  std::string unknown;
  for (const PartRecord& p : m.part_records) {
    if (p.state == "unknown")
      unknown += (unknown.empty() ? "" : ", ") + std::to_string(p.index + 1);
  }
  if (!unknown.empty()) {
    m.state = "unknown";
    m.error = "no answer from the modem after the message of part " + unknown +
              " was written: it may or may not have gone out";
    m.finished = now;
  } else {
    m.state = "sent";
    m.error.clear();
    m.sent = now;
    // Waiting for status reports keeps the message open.
    m.finished = m.delivery_report ? 0 : now;
  }
  log_.WriteLog("Info: message " + m.id + " " + m.state);
  Save(m, old_state, part);
  return {Next::kNow, 0};
}

Sender::Step Sender::RunOnePart() {
  const std::int64_t now = now_us_();
  MessageRecord m;
  bool found = false;
  // The oldest unfinished message, due or not: the queue keeps its order.
  HRESULT hr = store_.NextDue(LLONG_MAX, &m, &found);
  if (hr.Failed()) {
    log_.WriteLog("Error: the message store cannot be read (" + ToHex(hr) + ")");
    return {Next::kAt, now + config_.backoff_us.front()};
  }
  if (!found) {
    ready_ = false;  // the next batch starts with the dialogue
    unsaved_.reset();
    if (const HRESULT compacted = store_.Compact(); compacted.Failed())
      log_.WriteLog("Error: the message store cannot be compacted (" + ToHex(compacted) + ")");
    return {Next::kIdle, 0};
  }
  if (unsaved_ && unsaved_->id != m.id) unsaved_.reset();  // it ended otherwise (cancelled)
  if (unsaved_) {
    const bool open = unsaved_->state == "queued" || unsaved_->state == "sending";
    if (open && SamePartStates(*unsaved_, m)) {
      // Only the count, error and back-off of a failed attempt were lost:
      // they go on from memory until a later update stores them.
      m = *unsaved_;
    } else {
      // Nothing more of this message goes out before the store holds what
      // the modem already did with it (or how it ended).
      hr = store_.Update(*unsaved_);
      if (hr.Failed()) return {Next::kAt, now + config_.backoff_us.front()};
      const std::string stored_state = m.state;
      m = *std::exchange(unsaved_, std::nullopt);
      if (on_change_ && m.state != stored_state) on_change_(m, -1);
      if (!open) return {Next::kNow, 0};
    }
  }
  if (m.next_attempt > now) return {Next::kAt, m.next_attempt};
  if (now >= ValidityEnd(m)) {
    return Permanent(m, m.error.empty() ? "validity period ran out"
                                        : "validity period ran out; last failure: " + m.error);
  }

  EncodedMessage encoded;
  const EncodeStatus status = EncodeSubmit(m.number, m.text, OptionsOf(m), m.concat_ref, &encoded);
  if (status != EncodeStatus::kOk) return Permanent(m, "cannot encode: " + encoded.error);
  if (encoded.pdus.size() != m.parts || m.part_records.size() != m.parts) {
    return Permanent(m, Format("the text encodes to %zu parts, the record has %u",
                               encoded.pdus.size(), m.parts));
  }
  const PartRecord* pending = FirstPending(m);
  if (pending == nullptr) return Finish(m, -1);  // what a crash left: nothing more to write
  const std::uint32_t index = pending->index;

  // The port and the dialogue.
  CSerial* port = nullptr;
  SenderSettings settings;
  std::string error;
  hr = ports_.AcquirePort(&port, &settings, &error);
  if (hr.Failed() || port == nullptr) {
    return Transient(m, "no port: " + (error.empty() ? ToHex(hr) : error));
  }
  if (port != port_ || !channel_) {
    channel_ = std::make_unique<AtChannel>(*port, log_, settings.terminator, config_.cancel_fd);
    port_ = port;
    ready_ = false;
    routing_ = {};  // another modem, maybe: its offers are asked afresh
  }
  channel_->set_terminator(settings.terminator);
  if (!ready_) {
    routing_.set_up = false;  // the init string may reset it
    hr = RunChannelDialogue(*channel_, settings.init_string, &dialogue_, &error,
                            config_.command_deadline);
    DeliverUnsolicited();
    if (hr == E_CHANNEL_CANCELLED) return {Next::kCancelled, 0};
    if (hr.Failed()) return Transient(m, error);
    ready_ = true;
  }
  if (!routing_.set_up && (m.delivery_report || ReportsAwaited())) SetUpReports();

  // AT+CMGS=<n> and the prompt.
  const std::string& pdu = encoded.pdus[index];
  AtReply reply = channel_->Command("AT+CMGS=" + std::to_string(encoded.tpdu_lengths[index]),
                                    config_.command_deadline, true);
  DeliverUnsolicited();
  if (reply.outcome != AtOutcome::kPrompt) {
    if (reply.outcome == AtOutcome::kCancelled) return {Next::kCancelled, 0};
    // A prompt that comes after the deadline must not swallow the next
    // command, ours or an automation call's: ESC now, and resynchronise.
    if (reply.outcome == AtOutcome::kTimeout) {
      channel_->Escape();
      dialogue_.maybe_at_prompt = true;
    }
    const std::string what = "AT+CMGS: " + reply.Describe(config_.command_deadline);
    if (reply.outcome == AtOutcome::kCmsError && (reply.code == 304 || reply.code == 305)) {
      ++m.attempts;
      return Permanent(m, what);
    }
    return Transient(m, what);
  }

  // Recorded before the body goes out: from here on the part is never written
  // again by itself.
  const std::string state_before = m.state;
  if (attempt_of_ != m.id) {
    attempt_of_ = m.id;
    ++m.attempts;
  }
  m.state = "sending";
  m.part_records[index].state = "written";
  hr = store_.Update(m);
  if (hr.Failed()) {
    // Unrecorded, the part must not go out: after a crash nothing would say
    // that it may have. The prompt is left and the message waits its turn
    // like after any transient failure.
    channel_->Escape();
    dialogue_.maybe_at_prompt = true;  // the ESC's answer is still to come
    m.state = state_before;
    m.part_records[index].state = "pending";
    log_.WriteLog("Error: message " + m.id + ": the store refused to record part " +
                  std::to_string(index + 1) + " (" + ToHex(hr) + "); it is not sent now");
    return Transient(m, Format("storage: part %u could not be recorded before it went out (%s)",
                               index + 1, ToHex(hr).c_str()));
  }
  unsaved_.reset();  // the update held all of it
  if (on_change_ && state_before != m.state) on_change_(m, -1);

  log_.WriteLog(Format("Info: message %s: part %u of %u", m.id.c_str(), index + 1, m.parts));
  reply = channel_->Body(pdu, config_.body_deadline);
  DeliverUnsolicited();
  const std::string state_written = m.state;
  PartRecord& part = m.part_records[index];
  switch (reply.outcome) {
    case AtOutcome::kOk:
      part.state = "accepted";
      part.reference = Reference(reply);
      if (part.reference < 0) {
        log_.WriteLog("Error: message " + m.id + ": the modem took part " +
                      std::to_string(index + 1) + " without a reference");
      }
      if (FirstPending(m) != nullptr) {
        Save(m, state_written, static_cast<int>(index));
        return {Next::kNow, 0};
      }
      // The last part: accepted and the message's end in one update.
      return Finish(m, static_cast<int>(index));
    case AtOutcome::kError:
    case AtOutcome::kCmeError:
    case AtOutcome::kCmsError: {
      const std::string what = "message: " + reply.Describe(config_.body_deadline);
      if (reply.outcome == AtOutcome::kCmsError && IsTransientCmsError(reply.code)) {
        part.state = "pending";  // refused: it did not go out
        return Transient(m, what);
      }
      part.state = "failed";
      return Permanent(m, what);
    }
    case AtOutcome::kTimeout:
    case AtOutcome::kPortError:
    case AtOutcome::kCancelled:
    case AtOutcome::kPrompt: {
      // Written and never answered: it may have gone out.
      part.state = "unknown";
      ready_ = false;
      port_ = nullptr;
      log_.WriteLog("Error: message " + m.id + ": part " + std::to_string(index + 1) +
                    " unknown: " + reply.Describe(config_.body_deadline));
      const bool cancelled = reply.outcome == AtOutcome::kCancelled;
      if (FirstPending(m) != nullptr) {
        Save(m, state_written, -1);
        if (cancelled) return {Next::kCancelled, 0};
        return {Next::kNow, 0};
      }
      const Step step = Finish(m, -1);
      return cancelled ? Step{Next::kCancelled, 0} : step;
    }
  }
  return {Next::kNow, 0};
}

// Delivery reports.

bool Sender::ReportsAwaited() {
  std::vector<std::string> ids;
  return store_.WaitingForReports(&ids).Succeeded() && !ids.empty();
}

void Sender::SetUpReports() {
  std::string error;
  const HRESULT hr =
      SetUpReportRouting(*channel_, false, &routing_, &error, config_.command_deadline);
  DeliverUnsolicited();
  // A message is worth sending without its report: failures are logged only.
  if (hr.Failed() || !routing_.routes) log_.WriteLog("Error: delivery reports: " + error);
}

bool Sender::TendReports(unsigned acks) {
  CSerial* port = nullptr;
  SenderSettings settings;
  std::string error;
  const HRESULT hr = ports_.AcquirePort(&port, &settings, &error);
  if (hr.Failed() || port == nullptr) {
    log_.WriteLog("Error: delivery reports: no port: " + (error.empty() ? ToHex(hr) : error));
    return false;
  }
  if (port != port_ || !channel_) {
    channel_ = std::make_unique<AtChannel>(*port, log_, settings.terminator, config_.cancel_fd);
    port_ = port;
    ready_ = false;
    routing_ = {};
  }
  channel_->set_terminator(settings.terminator);
  // A prompt left open (an exchange that timed out, a new process) is
  // ended, and the exchange brought back in step, first.
  if (LeavePrompt(*channel_, &dialogue_, &error, config_.command_deadline).Failed()) {
    log_.WriteLog("Error: delivery reports: " + error);
    DeliverUnsolicited();
    return false;
  }
  // Acknowledgements first: the modem waits for them only so long.
  for (unsigned i = 0; i < acks && routing_.needs_ack; ++i) {
    if (AcknowledgeReport(*channel_, &error, config_.command_deadline).Failed()) {
      log_.WriteLog("Error: delivery reports: " + error);
      DeliverUnsolicited();
      return false;
    }
  }
  if (!routing_.set_up) {
    // The other client's dialogue ran the init string; PDU mode is ours to set.
    const HRESULT setup =
        SetUpReportRouting(*channel_, true, &routing_, &error, config_.command_deadline);
    DeliverUnsolicited();
    if (setup.Failed()) {
      log_.WriteLog("Error: delivery reports: " + error);
      return false;
    }
    if (!routing_.routes) log_.WriteLog("Error: delivery reports: " + error);
  }
  DeliverUnsolicited();
  return true;
}

}  // namespace tarvel::messages
