// Status reports on the server's loop.
//
// Every byte the modem sends reaches the report scanner through the port's
// read tap, whoever reads it: an exchange of the messages path, an automation
// call's timed exchange (whose wire and log stay exactly as they are: the tap
// only copies), or this watch. While no exchange runs, the port's descriptor
// is watched on the loop (an sd-event io source, made afresh after every
// exchange, since a call may have closed and reopened the port); what it
// brings is read and dropped but for the reports.
//
// After every exchange and every read of the watch, the reports found are
// applied (messages/reports.h) and signalled. Acknowledgements (AT+CNMA,
// where the service level needs them) and a routing that another client's
// exchange may have reset are tended by the sender, from a source at the
// sender's priority, so that calls already waiting are served first. The end
// of a message's 72 h wait is a timer of its own.
//
// At start, when messages wait for reports, the port is opened and the
// routing set up again: a server that was killed resumes waiting.
//
// Not thread-safe: everything runs on the loop's thread.
#pragma once

#include <systemd/sd-event.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/log_sink.h"
#include "messages/reports.h"
#include "messages/sender.h"
#include "messages/store.h"
#include "serial/serial.h"

namespace tarvel::server {

class ReportWatch {
 public:
  struct Hooks {
    std::function<messages::MessageStore*()> store;  // null while not open
    std::function<messages::Sender*()> sender;       // null while the store is not open
    std::function<CSerial*()> port;                  // the open port, or null
    // A message changed: the signal (with the part reported, or -1) and the
    // waits it answers.
    std::function<void(const messages::MessageRecord&, int part)> changed;
    std::function<std::int64_t()> now_us;
    // A wait for reports ended: the server looks at its lifetime.
    std::function<void()> maybe_idle;
  };

  ReportWatch(sd_event* loop, LogSink& log, Hooks hooks);
  ~ReportWatch();
  ReportWatch(const ReportWatch&) = delete;
  ReportWatch& operator=(const ReportWatch&) = delete;

  // Makes the sources; when messages wait for reports, resumes waiting (port
  // opened, routing set up, the end of each wait timed). 0 or a negative errno.
  int Start();
  // End of serving: sources gone, nothing read or written any more.
  void Stop();

  // The bytes of a read of the port, whoever read them (the read tap).
  void Feed(std::string_view bytes);
  // An exchange is over: reports found meanwhile are applied and the port is
  // watched again. `other_client`: it was an automation call; when it talked
  // to the modem while messages wait, the routing is set up again.
  void AfterExchange(bool other_client);

 private:
  void Process();
  void Rearm();
  void ScheduleTend(std::uint64_t delay_us);
  void Tend();
  void Expire();
  bool Waiting();

  static int OnReadable(sd_event_source* s, int fd, std::uint32_t revents, void* userdata);
  static int OnTend(sd_event_source* s, std::uint64_t usec, void* userdata);
  static int OnExpiry(sd_event_source* s, std::uint64_t usec, void* userdata);

  sd_event* loop_;
  LogSink& log_;
  Hooks hooks_;
  messages::ReportScanner scanner_;
  sd_event_source* io_ = nullptr;
  sd_event_source* tend_ = nullptr;
  sd_event_source* expiry_ = nullptr;
  bool stopped_ = false;
  unsigned acks_owed_ = 0;
  bool route_again_ = false;    // the routing must be set up again
  std::uint64_t fed_ = 0;       // bytes fed so far
  std::uint64_t fed_seen_ = 0;  // ... as of the last exchange's end
  unsigned tend_failures_ = 0;  // in a row, for the retry's back-off
};

}  // namespace tarvel::server
