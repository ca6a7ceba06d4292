#include "server/report_watch.h"

#include <sys/epoll.h>

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace tarvel::server {
namespace {

// Below the bus (0), as the sender: calls that are already waiting go first.
constexpr std::int64_t kPriority = SD_EVENT_PRIORITY_NORMAL + 10;
constexpr std::uint64_t kAccuracyUsec = 1000;
// Retries of a tend that could not reach the modem (no port, port busy, a
// silent modem), the last one repeating.
constexpr std::uint64_t kRetryUs[] = {5'000'000, 30'000'000, 120'000'000, 600'000'000};
// One wake-up reads at most this much: a modem that floods the line cannot
// hold the loop.
constexpr int kMaxReadsPerWake = 64;

}  // namespace

ReportWatch::ReportWatch(sd_event* loop, LogSink& log, Hooks hooks)
    : loop_(loop), log_(log), hooks_(std::move(hooks)) {}

ReportWatch::~ReportWatch() {
  Stop();
}

int ReportWatch::Start() {
  sd_event_source* s = nullptr;
  int r = sd_event_add_time(loop_, &s, CLOCK_MONOTONIC, 0, kAccuracyUsec, OnTend, this);
  if (r < 0) return r;
  tend_ = s;
  sd_event_source_set_priority(s, kPriority);
  sd_event_source_set_enabled(s, SD_EVENT_OFF);
  r = sd_event_add_time(loop_, &s, CLOCK_REALTIME, 0, kAccuracyUsec, OnExpiry, this);
  if (r < 0) return r;
  expiry_ = s;
  sd_event_source_set_priority(s, kPriority);
  sd_event_source_set_enabled(s, SD_EVENT_OFF);
  // A server started again (after a crash, a kill, a quiet end) while
  // messages wait: the port is opened and the routing set up afresh, since
  // the modem may have been reset meanwhile.
  if (Waiting()) {
    route_again_ = true;
    ScheduleTend(0);
  }
  Expire();
  Rearm();
  return 0;
}

void ReportWatch::Stop() {
  stopped_ = true;
  for (sd_event_source** s : {&io_, &tend_, &expiry_}) {
    if (*s != nullptr) sd_event_source_disable_unref(*s);
    *s = nullptr;
  }
}

void ReportWatch::Feed(std::string_view bytes) {
  if (stopped_) return;
  fed_ += bytes.size();
  scanner_.Feed(bytes);
}

void ReportWatch::AfterExchange(bool other_client) {
  if (stopped_) return;
  const bool talked = fed_ != fed_seen_;
  fed_seen_ = fed_;
  Process();
  // The other client's dialogue may have reset the routing (an init string
  // with ATZ or AT&F) and left the modem in text mode.
  if (other_client && talked && Waiting()) {
    route_again_ = true;
    ScheduleTend(0);
  }
  // A message that has just been sent starts a wait: its end is timed.
  int enabled = SD_EVENT_OFF;
  if (expiry_ != nullptr && sd_event_source_get_enabled(expiry_, &enabled) >= 0 &&
      enabled == SD_EVENT_OFF) {
    Expire();
  }
  Rearm();
}

bool ReportWatch::Waiting() {
  messages::MessageStore* store = hooks_.store ? hooks_.store() : nullptr;
  if (store == nullptr) return false;
  std::vector<std::string> ids;
  return store->WaitingForReports(&ids).Succeeded() && !ids.empty();
}

void ReportWatch::Process() {
  std::vector<Unsolicited> found = scanner_.Take();
  if (found.empty()) return;
  messages::MessageStore* store = hooks_.store ? hooks_.store() : nullptr;
  messages::Sender* sender = hooks_.sender ? hooks_.sender() : nullptr;
  bool ended = false;
  for (const Unsolicited& cds : found) {
    messages::StatusReport report;
    if (!messages::ParseCds(cds, &report)) {
      log_.WriteLog("Error: a status report that cannot be read was dropped: '" + cds.line +
                    (cds.pdu.empty() ? "" : "' '" + cds.pdu) + "'");
      continue;
    }
    if (store == nullptr) {
      log_.WriteLog(
          Format("Info: status report for reference %u to %s: no messages are kept: "
                 "dropped",
                 report.reference, report.recipient.c_str()));
      continue;
    }
    messages::AppliedReport applied;
    if (messages::ApplyStatusReport(*store, log_, report, hooks_.now_us(), &applied).Failed() ||
        !applied.matched) {
      continue;
    }
    if (hooks_.changed) hooks_.changed(applied.message, static_cast<int>(applied.part));
    if (applied.message.finished != 0) ended = true;
  }
  // Every report routed to us counts, readable or not: the modem waits for an
  // acknowledgement of each.
  if (sender != nullptr && sender->reports_need_ack()) {
    acks_owed_ += static_cast<unsigned>(found.size());
    ScheduleTend(0);
  }
  if (ended && hooks_.maybe_idle) hooks_.maybe_idle();
}

void ReportWatch::Rearm() {
  if (io_ != nullptr) {
    sd_event_source_disable_unref(io_);
    io_ = nullptr;
  }
  if (stopped_) return;
  CSerial* port = hooks_.port ? hooks_.port() : nullptr;
  if (port == nullptr || !port->IsOpen()) return;
  sd_event_source* s = nullptr;
  if (sd_event_add_io(loop_, &s, port->PortHandle, EPOLLIN, OnReadable, this) < 0) return;
  io_ = s;
  sd_event_source_set_priority(s, kPriority);
}

int ReportWatch::OnReadable(sd_event_source*, int fd, std::uint32_t revents, void* userdata) {
  auto* self = static_cast<ReportWatch*>(userdata);
  CSerial* port = self->hooks_.port ? self->hooks_.port() : nullptr;
  Win32Code rc = win32::kSuccess;
  if (port != nullptr && port->PortHandle == fd) {
    char buffer[512];
    for (int i = 0; i < kMaxReadsPerWake; ++i) {
      std::uint32_t got = 0;
      rc = port->Read(buffer, sizeof buffer, &got, nullptr, kInfinite);  // the tap feeds us
      if (rc != win32::kSuccess || got == 0) break;
    }
  }
  self->fed_seen_ = self->fed_;
  self->Process();
  if (port == nullptr || port->PortHandle != fd || rc != win32::kSuccess ||
      (revents & (EPOLLHUP | EPOLLERR)) != 0) {
    // The device went away, or the port is another one now: watching would
    // spin. The next exchange finds out what is wrong and watches again.
    if (port != nullptr && port->PortHandle == fd) {
      self->log_.WriteLog(
          Format("Info: the port cannot be watched for status reports (%d); "
                 "they are read with the next exchange",
                 rc));
    }
    if (self->io_ != nullptr) {
      sd_event_source_disable_unref(self->io_);
      self->io_ = nullptr;
    }
  }
  return 0;
}

void ReportWatch::ScheduleTend(std::uint64_t delay_us) {
  if (tend_ == nullptr || stopped_) return;
  std::uint64_t now = 0;
  sd_event_now(loop_, CLOCK_MONOTONIC, &now);
  sd_event_source_set_time(tend_, now + delay_us);
  sd_event_source_set_enabled(tend_, SD_EVENT_ONESHOT);
}

int ReportWatch::OnTend(sd_event_source*, std::uint64_t, void* userdata) {
  static_cast<ReportWatch*>(userdata)->Tend();
  return 0;
}

void ReportWatch::Tend() {
  messages::Sender* sender = hooks_.sender ? hooks_.sender() : nullptr;
  if (sender == nullptr || stopped_) return;
  const unsigned acks = acks_owed_;
  acks_owed_ = 0;
  const bool route = route_again_ && Waiting();
  route_again_ = false;
  if (acks == 0 && !route) return;
  if (route) sender->PortTouched();  // set up whatever the other client did
  const bool ok = sender->TendReports(acks);
  fed_seen_ = fed_;
  Process();
  Rearm();
  if (ok) {
    tend_failures_ = 0;
    return;
  }
  // Acknowledgements cannot be late: the modem's time for them has passed.
  // The routing is tried again while messages wait.
  if (Waiting()) {
    route_again_ = true;
    const std::size_t last = std::size(kRetryUs) - 1;
    ScheduleTend(kRetryUs[std::min<std::size_t>(tend_failures_++, last)]);
  }
}

int ReportWatch::OnExpiry(sd_event_source*, std::uint64_t, void* userdata) {
  static_cast<ReportWatch*>(userdata)->Expire();
  return 0;
}

void ReportWatch::Expire() {
  messages::MessageStore* store = hooks_.store ? hooks_.store() : nullptr;
  if (store == nullptr || expiry_ == nullptr || stopped_) return;
  std::vector<messages::MessageRecord> expired;
  std::int64_t next = 0;
  if (messages::ExpireReportWaits(*store, log_, hooks_.now_us(), &expired, &next).Failed()) {
    return;
  }
  for (const messages::MessageRecord& m : expired) {
    if (hooks_.changed) hooks_.changed(m, -1);
  }
  if (next != 0) {
    sd_event_source_set_time(expiry_, static_cast<std::uint64_t>(next));
    sd_event_source_set_enabled(expiry_, SD_EVENT_ONESHOT);
  } else {
    sd_event_source_set_enabled(expiry_, SD_EVENT_OFF);
  }
  if (!expired.empty() && hooks_.maybe_idle) hooks_.maybe_idle();
}

}  // namespace tarvel::server
