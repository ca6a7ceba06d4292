// The commands of the messages API (TarvelSMSManager.Messages1): send,
// messages, message, watch, cancel. Failures are D-Bus errors here, not
// result codes.
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <map>

#include "commands.h"
#include "message_view.h"
#include "session.h"

namespace tarvel::cli {
namespace {

constexpr char kPath[] = "/TarvelSMSManager/Messages";
constexpr char kInterface[] = "TarvelSMSManager.Messages1";

// A failed call of the messages API: the API's own refusals, a server
// without the API, or the usual ways of not reaching it.
int Refused(Context& ctx, const Reply& r, bool sending) {
  const std::string& name = r.error_name;
  if (name.rfind("TarvelSMSManager.Error.", 0) == 0 ||
      name == "org.freedesktop.DBus.Error.InvalidArgs") {
    return Complain(ctx, MessagesError(name, r.error_message, ServerDirectory(ctx)));
  }
  if (name == "org.freedesktop.DBus.Error.UnknownObject" ||
      name == "org.freedesktop.DBus.Error.UnknownInterface" ||
      name == "org.freedesktop.DBus.Error.UnknownMethod") {
    return Complain(
        ctx, {"no-messages-api", "the server that answered has no messages API (" + r.error + ")",
              "it is an older server: register the installed one again: " + RegisterCommand(),
              kExitUnreachable});
  }
  return CallFailed(ctx, r, sending);
}

// The record of `id`; false with the failure reported.
bool GetRecord(Context& ctx, const std::string& id, Json* record, int* status) {
  BusClient* bus = Bus(ctx, status);
  if (bus == nullptr) return false;
  const Reply r = bus->CallPlain(
      kPath, kInterface, "Get",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", id.c_str()); },
      Options(ctx, false));
  if (!r.reached) {
    *status = Refused(ctx, r, false);
    return false;
  }
  if (r.outs.size() != 1 || !r.outs[0].is_object()) {
    *status = Complain(
        ctx, {"unreachable", "the server's answer to Get holds no record", "", kExitUnreachable});
    return false;
  }
  *record = r.outs[0];
  return true;
}

// Follows StateChanged signals: the latest details of each message.
struct Changes {
  std::map<std::string, Json> latest;
  std::function<void(const std::string& id, const Json& details)> on_change;
};

int Subscribe(BusClient* bus, Changes* changes) {
  return bus->Subscribe(kPath, kInterface, "StateChanged", [changes](const std::vector<Json>& a) {
    if (a.size() < 3 || !a[0].is_string() || !a[2].is_object()) return;
    const std::string id = a[0].get<std::string>();
    Json details = a[2];
    if (a[1].is_string()) details["state"] = a[1];
    changes->latest[id] = details;
    if (changes->on_change) changes->on_change(id, details);
  });
}

std::uint32_t WaitMs(const Context& ctx) {
  const double ms = ctx.timeout_seconds * 1000;
  return ms >= std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(ms);
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// Waits until the message reaches `until` ("sent" or "final") or --timeout
// passes; the record as it then stands. `progress` shows the latest state on
// a terminal while it waits.
bool WaitRecord(Context& ctx, const std::string& id, const char* until,
                std::function<std::string()> progress, Json* record, int* status) {
  BusClient* bus = Bus(ctx, status);
  if (bus == nullptr) return false;
  CallOptions o = Options(ctx, false);
  // The server answers at its own time-out; ours is a little later.
  o.timeout_usec += 5'000'000;
  if (progress && isatty(STDERR_FILENO)) {
    o.progress_text = std::move(progress);
    o.progress_fd = STDERR_FILENO;
  }
  const std::uint32_t ms = WaitMs(ctx);
  const Reply r = bus->CallPlain(
      kPath, kInterface, "Wait",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "ssu", id.c_str(), until, ms); }, o);
  if (!r.reached) {
    if (r.error_name.rfind("TarvelSMSManager.Error.", 0) == 0) {
      *status = Refused(ctx, r, false);
    } else {
      // The message is stored: it goes out whether or not we hear of it.
      *status = Complain(
          ctx, {"no-answer", "no answer while waiting for message " + id + " (" + r.error + ")",
                "it is stored and goes out by itself; tarvelsms watch " + id + " follows it",
                kExitNoAnswer});
    }
    return false;
  }
  if (r.outs.size() != 1 || !r.outs[0].is_object()) {
    *status = Complain(
        ctx, {"unreachable", "the server's answer to Wait holds no record", "", kExitUnreachable});
    return false;
  }
  *record = r.outs[0];
  return true;
}

// Ends a wait: the record's outcome as the exit status, the summary on
// stdout (or the record under --json), what went wrong on stderr.
int Finish(Context& ctx, const Json& record, WaitFor until) {
  const WaitOutcome o = Outcome(record, until);
  if (ctx.json) {
    Emit(record);
  } else {
    Print(SummaryText(record) + "\n");
  }
  if (!o.done) {
    const std::string id = record.value("id", "");
    Note("message " + id + " is still " + record.value("state", "") + " after " +
         Seconds(ctx.timeout_seconds) + " s");
    Advise("it is stored and goes on by itself; tarvelsms watch " + id +
           " follows it (a longer --timeout waits longer)");
    return kExitNoAnswer;
  }
  if (!o.message.empty()) {
    Note(o.message);
    Advise(o.remedy);
  }
  return o.exit_status;
}

std::string Clock() {
  return LocalTime(static_cast<std::int64_t>(time(nullptr)) * 1000000).substr(11);
}

}  // namespace

int RunSendMessage(Context& ctx, const SendRequest& req) {
  int status = kExitOk;
  BusClient* bus = Bus(ctx, &status);
  if (bus == nullptr) return status;
  // Listening before Submit: the first changes may come before its answer.
  Changes changes;
  if (req.wait != WaitFor::None && Subscribe(bus, &changes) < 0) {
    // Without signals the wait still works; only the progress line is lost.
    changes.latest.clear();
  }

  // Waiting for delivery only makes sense with a report to wait for.
  const bool report = req.report || req.wait == WaitFor::Delivered;
  const Reply submitted = bus->CallPlain(
      kPath, kInterface, "Submit",
      [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "ss", req.number.c_str(), req.text.c_str());
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0 && !req.encoding.empty())
          r = sd_bus_message_append(m, "{sv}", "encoding", "s", req.encoding.c_str());
        if (r >= 0 && report) r = sd_bus_message_append(m, "{sv}", "delivery_report", "b", 1);
        if (r >= 0 && !req.key.empty())
          r = sd_bus_message_append(m, "{sv}", "key", "s", req.key.c_str());
        if (r >= 0 && req.max_parts)
          r = sd_bus_message_append(m, "{sv}", "max_parts", "u", *req.max_parts);
        if (r >= 0 && req.validity_minutes)
          r = sd_bus_message_append(m, "{sv}", "validity_minutes", "u", *req.validity_minutes);
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
      },
      Options(ctx, false));
  if (!submitted.reached) return Refused(ctx, submitted, true);
  if (submitted.outs.size() != 1 || !submitted.outs[0].is_string()) {
    return Complain(
        ctx, {"unreachable", "the server's answer to Submit holds no id", "", kExitUnreachable});
  }
  const std::string id = submitted.outs[0].get<std::string>();

  Json record;
  if (req.wait == WaitFor::None) {
    if (!GetRecord(ctx, id, &record, &status)) return status;
    return Finish(ctx, record, WaitFor::None);
  }
  const auto progress = [&] {
    const auto it = changes.latest.find(id);
    return id + ": " +
           (it == changes.latest.end() ? std::string("queued") : ProgressText(it->second));
  };
  const char* until = req.wait == WaitFor::Sent ? "sent" : "final";
  if (!WaitRecord(ctx, id, until, progress, &record, &status)) return status;
  return Finish(ctx, record, req.wait);
}

int RunMessages(Context& ctx, const std::string& state, std::uint32_t limit) {
  if (!state.empty() && !IsKnownState(state)) {
    return Usage(ctx,
                 "messages: --state takes queued, sending, sent, delivered, undeliverable, "
                 "failed, cancelled or unknown");
  }
  int status = kExitOk;
  BusClient* bus = Bus(ctx, &status);
  if (bus == nullptr) return status;
  const Reply listed = bus->CallPlain(
      kPath, kInterface, "List",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "su", state.c_str(), limit); },
      Options(ctx, false));
  if (!listed.reached) return Refused(ctx, listed, false);
  Json records = Json::array();
  if (!listed.outs.empty() && listed.outs[0].is_array()) {
    for (const Json& id : listed.outs[0]) {
      if (!id.is_string()) continue;
      const Reply got = bus->CallPlain(
          kPath, kInterface, "Get",
          [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "s", id.get<std::string>().c_str());
          },
          Options(ctx, false));
      // A message pruned between List and Get is simply gone.
      if (got.reached && got.outs.size() == 1 && got.outs[0].is_object()) {
        records.push_back(got.outs[0]);
      } else if (!got.reached && got.error_name != "TarvelSMSManager.Error.UnknownMessage") {
        return Refused(ctx, got, false);
      }
    }
  }
  if (ctx.json) {
    Emit(Json{{"messages", records}});
  } else if (records.empty()) {
    Print(state.empty() ? "No messages.\n" : "No messages " + state + ".\n");
  } else {
    Print(ListHeading());
    for (const Json& r : records) Print(ListLine(r));
  }
  return kExitOk;
}

int RunMessage(Context& ctx, const std::string& id) {
  Json record;
  int status = kExitOk;
  if (!GetRecord(ctx, id, &record, &status)) return status;
  if (ctx.json) {
    Emit(record);
  } else {
    Print(RecordText(record));
  }
  return kExitOk;
}

int RunWatch(Context& ctx, const std::string& id) {
  int status = kExitOk;
  BusClient* bus = Bus(ctx, &status);
  if (bus == nullptr) return status;
  // One line per change, as it happens; subscribed before the first look so
  // that no change falls between the two.
  Changes changes;
  std::string last;
  const auto show = [&](const Json& details) {
    if (ctx.json) return;
    std::string line = ProgressText(details);
    if (details.contains("part") && details["part"].is_number_integer()) {
      line += " (part " + std::to_string(details["part"].get<std::int64_t>() + 1);
      if (details.contains("reference")) line += ", reference " + details["reference"].dump();
      line += ")";
    }
    if (line == last) return;
    last = line;
    Print(Clock() + "  " + line + "\n");
    std::fflush(stdout);
  };
  changes.on_change = [&](const std::string& changed, const Json& details) {
    if (changed == id) show(details);
  };
  if (Subscribe(bus, &changes) < 0) changes.on_change = nullptr;

  Json record;
  if (!GetRecord(ctx, id, &record, &status)) return status;
  show(record);
  if (!IsFinal(record) && !WaitRecord(ctx, id, "final", nullptr, &record, &status)) return status;
  return Finish(ctx, record, WaitFor::Delivered);
}

int RunCancel(Context& ctx, const std::string& id) {
  int status = kExitOk;
  BusClient* bus = Bus(ctx, &status);
  if (bus == nullptr) return status;
  const Reply r = bus->CallPlain(
      kPath, kInterface, "Cancel",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", id.c_str()); },
      Options(ctx, false));
  if (!r.reached) return Refused(ctx, r, false);
  Json record;
  if (!GetRecord(ctx, id, &record, &status)) return status;
  if (ctx.json) {
    Emit(record);
  } else {
    Print("Message " + id + " cancelled.\n");
  }
  return kExitOk;
}

}  // namespace tarvel::cli
