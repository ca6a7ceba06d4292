/*
 * Turns message records, JSON objects the messages API returns, into text and decisions: list
 * rows, a detail view, a progress line and a summary, plus whether a wait is over and with which
 * exit status. The readers Text and Number give "" or 0 for missing or mistyped fields, so every
 * formatter works on partial records. Times are microseconds since the epoch, shown in local time.
 * MessagesError maps an error name from that API to a Complaint with a short name for scripts and
 * a remedy.
 */
#include "message_view.h"

#include <time.h>

#include <cstdio>

#include "common/text.h"

namespace tarvel::cli {
namespace {

// Empty when the key is absent or its value is not a string.
std::string Text(const Json& r, const char* key) {
  const auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : "";
}

// Booleans count as 1 or 0, so delivery_report may come either way; absent, floating or string
// values give 0.
std::int64_t Number(const Json& r, const char* key) {
  const auto it = r.find(key);
  if (it == r.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return 0;
}

// Only integer entries are kept; their count is what the formatters show as parts accepted.
std::vector<std::int64_t> References(const Json& r) {
  std::vector<std::int64_t> out;
  const auto it = r.find("references");
  if (it == r.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (v.is_number_integer()) out.push_back(v.get<std::int64_t>());
  }
  return out;
}

std::string Join(const std::vector<std::int64_t>& v) {
  std::string s;
  // {11, 12, 13} gives "11, 12, 13".
  for (std::int64_t n : v) s += (s.empty() ? "" : ", ") + std::to_string(n);
  return s;
}

std::string Fraction(std::int64_t part, std::int64_t whole) {
  return std::to_string(part) + "/" + std::to_string(whole);
}

std::string Parts(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " part" : " parts");
}

// The first `limit` characters of a text on one line.
std::string Excerpt(const std::string& text, std::size_t limit) {
  // The limit counts UTF-16 units, not bytes; line breaks and tabs become blanks to keep one row.
  std::u16string units = ToUtf16(text);
  for (char16_t& u : units) {
    if (u == u'\n' || u == u'\r' || u == u'\t') u = u' ';
  }
  if (units.size() <= limit) return ToUtf8(units);
  // A cut keeps limit - 1 units and adds "…": 50 units at limit 40 keep 39, or 38 when unit 39 is
  // the first half of a surrogate pair.
  std::size_t cut = limit - 1;
  if (units[cut - 1] >= 0xD800 && units[cut - 1] <= 0xDBFF) --cut;  // never half a pair
  return ToUtf8(units.substr(0, cut)) + "\u2026";
}

}  // namespace

// On an unknown word `out` is left as it was.
bool ParseWaitFor(std::string_view text, WaitFor* out) {
  if (text == "none") {
    *out = WaitFor::None;
  } else if (text == "sent") {
    *out = WaitFor::Sent;
  } else if (text == "delivered") {
    *out = WaitFor::Delivered;
  } else {
    return false;
  }
  return true;
}

bool IsKnownState(std::string_view state) {
  for (const char* s : {"queued", "sending", "sent", "delivered", "undeliverable", "failed",
                        "cancelled", "unknown"}) {
    if (state == s) return true;
  }
  return false;
}

bool IsFinal(const Json& record) {
  const std::string state = Text(record, "state");
  // Sent is final only when no delivery report was asked, since otherwise reports are still to
  // come.
  if (state == "sent") return Number(record, "delivery_report") == 0;
  return state == "delivered" || state == "undeliverable" || state == "failed" ||
         state == "cancelled" || state == "unknown";
}

WaitOutcome Outcome(const Json& record, WaitFor until) {
  const std::string id = Text(record, "id");
  const std::string state = Text(record, "state");
  const std::string error = Text(record, "error");
  const std::string why = error.empty() ? "" : ": " + error;
  WaitOutcome o;
  // These end any wait with status 1 whatever was waited for; cancelled gets no remedy.
  if (state == "failed" || state == "undeliverable" || state == "cancelled") {
    o.done = true;
    o.exit_status = kExitFailed;
    o.message = "message " + id + " " + state + why;
    if (state == "undeliverable") {
      o.remedy = "the network could not deliver it; check the number";
    } else if (state == "failed") {
      o.remedy =
          "tarvelsms message " + id + " shows it; ROZAzo.log beside the server has the details";
    }
    return o;
  }
  // Status 4, the same as a call with no answer, since the message may have gone out.
  if (state == "unknown") {
    o.done = true;
    o.exit_status = kExitNoAnswer;
    o.message = "message " + id +
                " is unknown: the modem took a part and never answered, so it may have gone out" +
                why;
    o.remedy =
        "the server does not send it again by itself; check with the recipient before you send it "
        "again";
    return o;
  }
  // Waiting for nothing: any other state, queued included, ends the wait at once.
  if (until == WaitFor::None) {
    o.done = true;
    return o;
  }
  if (state == "delivered") {
    o.done = true;
    return o;
  }
  // Waiting for Delivered with a report asked, sent is not done; queued and sending fall through
  // not done as well.
  if (state == "sent") {
    if (until == WaitFor::Sent) {
      o.done = true;
    } else if (Number(record, "delivery_report") == 0) {
      // No report was asked for: sent is as far as it goes.
      o.done = true;
    }
  }
  return o;
}

std::string ProgressText(const Json& record) {
  const std::string state = Text(record, "state");
  const std::int64_t parts = Number(record, "parts");
  const std::int64_t accepted = static_cast<std::int64_t>(References(record).size());
  const std::int64_t delivered = Number(record, "delivered_parts");
  const std::string error = Text(record, "error");
  if (state == "queued") {
    // A queued message that has attempts and an error is a retry.
    if (Number(record, "attempts") > 0 && !error.empty())
      return "queued, trying again (" + error + ")";
    return "queued";
  }
  if (state == "sending") return "sending: " + Fraction(accepted, parts) + " parts accepted";
  if (state == "sent") {
    std::string s = "sent: " + Fraction(accepted, parts) + " parts accepted";
    if (Number(record, "delivery_report") != 0)
      s += ", waiting for reports: " + Fraction(delivered, parts) + " delivered";
    return s;
  }
  if (state == "delivered") return "delivered: " + Fraction(delivered, parts) + " parts";
  // Other states show the state, with the error after a colon when there is one.
  return error.empty() ? state : state + ": " + error;
}

std::string SummaryText(const Json& record) {
  const std::vector<std::int64_t> refs = References(record);
  const std::int64_t parts = Number(record, "parts");
  std::string s = "Message " + Text(record, "id") + " " + Text(record, "state") + ": " +
                  Parts(parts) + " (" + Text(record, "encoding") + ")";
  if (!refs.empty())
    s += ", " + std::string(refs.size() == 1 ? "reference " : "references ") + Join(refs);
  // "Message 7 sent: 3 parts (gsm7), references 11, 12, 13; delivered 1/3."
  if (Text(record, "state") == "delivered" || Number(record, "delivered_parts") > 0)
    s += "; delivered " + Fraction(Number(record, "delivered_parts"), parts);
  return s + ".";
}

std::string RecordText(const Json& record) {
  std::string s;
  const auto line = [&](const char* label, const std::string& value) {
    char head[32];
    // Each label is padded to 16 columns so the values line up.
    std::snprintf(head, sizeof head, "%-16s", label);
    s += head + value + "\n";
  };
  const std::int64_t parts = Number(record, "parts");
  line("Id", Text(record, "id"));
  line("Number", Text(record, "number"));
  line("State", Text(record, "state"));
  line("Encoding", Text(record, "encoding"));
  line("Parts", std::to_string(parts) + " (" + std::to_string(References(record).size()) +
                    " accepted, " + std::to_string(Number(record, "delivered_parts")) +
                    " delivered)");
  const std::string refs = Join(References(record));
  line("References", refs.empty() ? "-" : refs);
  line("Delivery report", Number(record, "delivery_report") != 0 ? "asked" : "not asked");
  line("Attempts", std::to_string(Number(record, "attempts")));
  line("Created", LocalTime(Number(record, "created")));
  line("Sent", LocalTime(Number(record, "sent")));
  line("Finished", LocalTime(Number(record, "finished")));
  // Each part's last status report: TP-ST below 0x20 delivered, up to 0x3F
  // still trying, above failed; -1 none yet.
  const auto statuses = record.find("part_status");
  // Shown only when a report was asked and part_status is an array.
  if (Number(record, "delivery_report") != 0 && statuses != record.end() && statuses->is_array()) {
    const auto times = record.find("part_discharge");
    std::string reports;
    for (std::size_t i = 0; i < statuses->size(); ++i) {
      const Json& st = (*statuses)[i];
      // A non-integer entry counts as -1, no report yet.
      const std::int64_t v = st.is_number_integer() ? st.get<std::int64_t>() : -1;
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(v & 0xFF));
      std::string one = "part " + std::to_string(i + 1) + " ";
      if (v < 0) {
        one += "no report yet";
      } else {
        // 0x00 reads delivered, 0x30 still trying, 0x45 failed.
        one += std::string(v < 0x20   ? "delivered"
                           : v < 0x40 ? "still trying"
                                      : "failed") +
               " (" + code + ")";
        // A discharge time is added only when the same index holds a positive integer.
        if (times != record.end() && times->is_array() && i < times->size() &&
            (*times)[i].is_number_integer() && (*times)[i].get<std::int64_t>() > 0) {
          one += " " + LocalTime((*times)[i].get<std::int64_t>());
        }
      }
      reports += (reports.empty() ? "" : "; ") + one;
    }
    if (!reports.empty()) line("Reports", reports);
  }
  const std::string error = Text(record, "error");
  if (!error.empty()) line("Error", error);
  if (record.contains("text"))
    line("Text", Json(Text(record, "text")).dump(-1, ' ', false, Json::error_handler_t::replace));
  return s;
}

std::string ListHeading() {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-16s  %-13s  %-19s  %5s  %-16s  %s\n", "ID", "STATE", "CREATED",
                "PARTS", "NUMBER", "TEXT");
  return buf;
}

std::string ListLine(const Json& record) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%-16s  %-13s  %-19s  %5lld  %-16s  ", Text(record, "id").c_str(),
                Text(record, "state").c_str(), LocalTime(Number(record, "created")).c_str(),
                static_cast<long long>(Number(record, "parts")), Text(record, "number").c_str());
  // Rows end with the first 40 units of the text.
  return buf + Excerpt(Text(record, "text"), 40) + "\n";
}

std::string LocalTime(std::int64_t us) {
  // Zero or negative, as for a step not reached yet, shows "-".
  if (us <= 0) return "-";
  // Whole seconds; the sub-second part is dropped.
  const time_t t = static_cast<time_t>(us / 1000000);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return "-";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Complaint MessagesError(std::string_view name, std::string_view message,
                        std::string_view server_dir) {
  constexpr std::string_view kPrefix = "TarvelSMSManager.Error.";
  const std::string detail(message);
  Complaint c;
  c.exit_status = kExitFailed;
  std::string short_name(name);
  // A name without the prefix stays whole, so only the InvalidArgs test or the fallback can match
  // it.
  if (short_name.substr(0, kPrefix.size()) == kPrefix) short_name.erase(0, kPrefix.size());
  c.message = "the server refused: " + detail;
  if (short_name == "InvalidNumber") {
    c.error = "invalid-number";
    c.remedy = "give the number as digits, with + and the country code in front";
  } else if (short_name == "InvalidText") {
    c.error = "invalid-text";
    c.remedy =
        "--encoding gsm7 takes only the GSM alphabet; --encoding auto (the default) or "
        "ucs2 carries any text";
  } else if (short_name == "TooLong") {
    c.error = "too-long";
    c.remedy = "the text needs more parts than --max-parts allows (10 unless given, at most 255)";
  } else if (short_name == "UnknownMessage") {
    c.error = "unknown-message";
    c.remedy = "tarvelsms messages lists the messages the server knows";
  } else if (short_name == "NotCancellable") {
    c.error = "not-cancellable";
    c.remedy = "only a queued message can be cancelled; tarvelsms message ID shows its state";
  } else if (short_name == "Storage") {
    c.error = "storage";
    const std::string db = server_dir.empty() ? std::string("ROZAzo.db beside the server")
                                              : std::string(server_dir) + "/ROZAzo.db";
    c.remedy = "the message store " + db +
               " cannot be written: check the free space and that you can write it and its "
               "directory";
  } else if (name == "org.freedesktop.DBus.Error.InvalidArgs") {
    c.error = "invalid-args";
    c.remedy = "the server may be older than tarvelsms: register the installed one again";
  } else {
    c.error = "refused";
    // The fallback keeps the full error name in the message, since no short name is known for it.
    c.message = "the server refused: " + std::string(name) + ": " + detail;
  }
  return c;
}

}  // namespace tarvel::cli
