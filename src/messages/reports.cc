/*
 * Turns what the modem sends into delivery reports and applies them to stored messages.
 * ReportScanner::Feed cuts bytes into lines, keeping an unfinished line in partial_ between calls.
 * Line pairs a PDU-mode "+CDS: <n>" header, held in header_ with want_pdu_ set, with the hex line
 * after it, or takes a text-mode line whole; Take then hands the results out. ParseCds decodes one
 * report, and ApplyStatusReport matches it to a waiting part (the store's FindByReference first,
 * then FindBySubscriber), records it with RecordReport and stores the message. ExpireReportWaits
 * separately finishes messages whose wait has run out.
 */
#include "messages/reports.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "common/text.h"

namespace tarvel::messages {
namespace {

// Longer than any report line (a PDU of 176 octets is 352 hex digits): what
// grows past it without a line end is noise, not a report.
constexpr std::size_t kMaxLine = 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool AllHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
}

// The digits of a number, without '+' and the national prefix's zeros.
std::string Significant(std::string_view number) {
  // Example: "+447700900123" gives "447700900123", and "07700900123" gives "7700900123".
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  while (!number.empty() && number.front() == '0') number.remove_prefix(1);
  return std::string(number);
}

// The same number written nationally and internationally ("07700900123" and
// "+447700900123"): one's significant digits end the other's, seven at least
// so that short numbers never match by chance.
bool SameSubscriber(std::string_view a, std::string_view b) {
  std::string x = Significant(a);
  std::string y = Significant(b);
  if (!AllDigits(x) || !AllDigits(y)) return false;
  if (x.size() > y.size()) std::swap(x, y);
  // After the swap x is the shorter one. Example: "7700900123" (10 digits) ends "447700900123", so
  // the two match; a six-digit x never matches.
  return x.size() >= 7 && y.compare(y.size() - x.size(), x.size(), x) == 0;
}

bool Waiting(const PartRecord& p) {
  // A part waits when the modem accepted it and it has either no report yet (negative status) or
  // only a "still trying" one (0x20-0x3F); delivered or failed parts are done.
  return p.state == "accepted" && (p.status < 0 || (p.status >= 0x20 && p.status < 0x40));
}

// The store matches numbers digit for digit; a service centre may write the
// recipient in the other form (national against international). Of the
// messages waiting for reports (sent or still sending), the newest with a
// waiting part under this reference to the same subscriber, and in it the
// lowest such part.
HRESULT FindBySubscriber(MessageStore& store, const StatusReport& report, MessageRecord* out,
                         std::uint32_t* part, bool* found) {
  *found = false;
  std::vector<std::string> ids;
  std::vector<std::string> sending;
  if (const HRESULT hr = store.WaitingForReports(&ids); hr.Failed()) return hr;
  if (const HRESULT hr = store.List("sending", 0, &sending); hr.Failed()) return hr;
  // Messages still sending are searched too, since an earlier part of such a message can already
  // have its report.
  ids.insert(ids.end(), sending.begin(), sending.end());
  // Ids sort as the messages were made.
  std::sort(ids.begin(), ids.end(), std::greater<>());
  for (const std::string& id : ids) {
    MessageRecord m;
    bool got = false;
    if (const HRESULT hr = store.Get(id, &m, &got); hr.Failed()) return hr;
    if (!got || !m.delivery_report || m.finished != 0 ||
        !SameSubscriber(m.number, report.recipient))
      continue;
    // Parts are tried in part_records order, and the first waiting one under the reference wins.
    for (const PartRecord& p : m.part_records) {
      if (p.reference == report.reference && Waiting(p)) {
        *out = std::move(m);
        *part = p.index;
        *found = true;
        return S_OK;
      }
    }
  }
  return S_OK;
}

}  // namespace

// CR and LF each end a line, so a CRLF pair leaves an empty line that is skipped. Bytes past
// kMaxLine are dropped until the next line end.
void ReportScanner::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      if (!partial_.empty()) Line(partial_);
      partial_.clear();
      continue;
    }
    if (partial_.size() >= kMaxLine) continue;  // the rest of an overlong line
    partial_ += c;
  }
}

// The swap leaves found_ empty, so each report is returned by one call only.
std::vector<Unsolicited> ReportScanner::Take() {
  std::vector<Unsolicited> out;
  out.swap(found_);
  return out;
}

void ReportScanner::Line(std::string_view raw) {
  std::string text(raw);
  // A body echoed by the modem may carry the Ctrl-Z.
  text.erase(std::remove(text.begin(), text.end(), '\x1A'), text.end());
  const std::string_view line = Trim(text);
  // A line that Feed capped at kMaxLine arrives at exactly that length and is dropped here as
  // noise.
  if (line.empty() || line.size() >= kMaxLine) return;
  // Only the first non-empty line after a header can be its PDU.
  if (want_pdu_) {
    want_pdu_ = false;
    if (AllHex(line)) {
      found_.push_back({std::move(header_), std::string(line)});
      header_.clear();
      return;
    }
    header_.clear();  // the PDU never came: what came is a line of its own
  }
  // Anywhere in the line: after a prompt ("> +CDS: ...") or glued to an echo.
  const std::size_t at = line.find("+CDS:");
  if (at == std::string_view::npos) return;
  const std::string_view rest = Trim(line.substr(at + 5));
  // "+CDS: 25" is a PDU-mode header. A text-mode report needs a comma, as in "+CDS: 6,12,...".
  // Anything else after "+CDS:" is dropped. The stored text line starts at "+CDS:", without any
  // prompt or echo before it.
  if (AllDigits(rest)) {
    header_ = "+CDS: " + std::string(rest);
    want_pdu_ = true;
  } else if (rest.find(',') != std::string_view::npos) {
    found_.push_back({std::string(line.substr(at)), {}});
  }
}

bool ParseCds(const Unsolicited& cds, StatusReport* out) {
  std::string_view line = cds.line;
  const std::size_t at = line.find("+CDS:");
  if (at == std::string_view::npos) return false;
  line.remove_prefix(at + 5);
  // A non-empty pdu means the PDU form. The header's number, at most three digits, is passed as
  // the length, e.g. "+CDS: 25" gives 25.
  if (!cds.pdu.empty()) {
    const std::string_view length = Trim(line);
    if (!AllDigits(length) || length.size() > 3) return false;
    return ParseStatusReportPdu(cds.pdu, std::atoi(std::string(length).c_str()), out);
  }
  return ParseTextStatusReport(line, out);
}

// 0x00-0x1F is delivered, 0x20-0x3F still trying, and 0x40-0xFF failed.
ReportStatus ClassifyStatus(std::uint8_t st) {
  if (st < 0x20) return ReportStatus::kDelivered;
  if (st < 0x40) return ReportStatus::kTrying;
  return ReportStatus::kFailed;
}

std::string DescribeStatus(std::uint8_t st) {
  const char* what = nullptr;
  // A temporary and a permanent code of the same cause (0x20 and 0x60) share a text; the hex value
  // in the result tells them apart. Unlisted codes fall back to their class, e.g. 0x05 gives
  // "delivered (status 0x05)".
  switch (st) {
    case 0x00:
      what = "received by the recipient";
      break;
    case 0x01:
      what = "forwarded, delivery not confirmed";
      break;
    case 0x02:
      what = "replaced by the service centre";
      break;
    case 0x20:
    case 0x60:
      what = "congestion";
      break;
    case 0x21:
    case 0x61:
      what = "recipient busy";
      break;
    case 0x22:
    case 0x62:
      what = "no response from the recipient";
      break;
    case 0x23:
    case 0x63:
      what = "service rejected";
      break;
    case 0x24:
    case 0x44:
    case 0x64:
      what = "quality of service not available";
      break;
    case 0x25:
    case 0x65:
      what = "error in the recipient";
      break;
    case 0x40:
      what = "remote procedure error";
      break;
    case 0x41:
      what = "incompatible destination";
      break;
    case 0x42:
      what = "connection rejected by the recipient";
      break;
    case 0x43:
      what = "not obtainable";
      break;
    case 0x45:
      what = "no interworking available";
      break;
    case 0x46:
      what = "validity period expired";
      break;
    case 0x47:
      what = "deleted by the sender";
      break;
    case 0x48:
      what = "deleted by the service centre";
      break;
    case 0x49:
      what = "message does not exist";
      break;
    default:
      switch (ClassifyStatus(st)) {
        case ReportStatus::kDelivered:
          what = "delivered";
          break;
        case ReportStatus::kTrying:
          what = "still trying";
          break;
        case ReportStatus::kFailed:
          what = "failed";
          break;
      }
  }
  return Format("%s (status 0x%02X)", what, st);
}

void RecordReport(MessageRecord* m, std::uint32_t part, std::uint8_t st, std::int64_t discharge_us,
                  std::int64_t now_us) {
  // A part index out of range leaves the message untouched.
  if (part >= m->part_records.size()) return;
  PartRecord& p = m->part_records[part];
  p.status = st;
  p.discharge_us = discharge_us;
  // The count is taken again over all parts, so a repeated report for one part is not counted
  // twice.
  m->delivered_parts = static_cast<std::uint32_t>(
      std::count_if(m->part_records.begin(), m->part_records.end(),
                    [](const PartRecord& r) { return r.status >= 0 && r.status < 0x20; }));
  // One failed part settles the message at once, even while other parts still wait. A "still
  // trying" status changes only the part.
  if (ClassifyStatus(st) == ReportStatus::kFailed) {
    m->state = "undeliverable";
    // Example: index 1 of a three-part message with 0x41 gives "part 2 of 3 not delivered:
    // incompatible destination (status 0x41)".
    m->error = (m->parts > 1 ? Format("part %u of %u ", part + 1, m->parts) : std::string()) +
               "not delivered: " + DescribeStatus(st);
    m->finished = now_us;
  } else if (m->delivered_parts == m->part_records.size()) {
    m->state = "delivered";
    m->error.clear();
    m->finished = now_us;
  }
}

HRESULT ApplyStatusReport(MessageStore& store, LogSink& log, const StatusReport& report,
                          std::int64_t now_us, AppliedReport* out) {
  *out = AppliedReport{};
  MessageRecord m;
  std::uint32_t part = 0;
  bool found = false;
  HRESULT hr = store.FindByReference(report.reference, report.recipient, &m, &part, &found);
  // The subscriber search runs only when the store worked but found nothing by reference.
  if (hr.Succeeded() && !found) hr = FindBySubscriber(store, report, &m, &part, &found);
  if (hr.Failed()) {
    log.WriteLog("Error: a status report cannot be matched: the store failed (" + ToHex(hr) + ")");
    return hr;
  }
  if (!found) {
    log.WriteLog(
        Format("Info: status report for reference %u to %s matches no message waiting "
               "for one: dropped (%s)",
               report.reference, report.recipient.c_str(), DescribeStatus(report.status).c_str()));
    return S_OK;
  }
  // The state before the report is kept so that the log line and the caller can tell whether it
  // changed.
  out->old_state = m.state;
  RecordReport(&m, part, report.status, report.discharge_time_us, now_us);
  hr = store.Update(m);
  if (hr.Failed()) {
    log.WriteLog("Error: message " + m.id + ": the store refused the status report (" + ToHex(hr) +
                 ")");
    return hr;
  }
  log.WriteLog(Format("Info: message %s: part %u of %u: %s", m.id.c_str(), part + 1, m.parts,
                      DescribeStatus(report.status).c_str()) +
               (m.state != out->old_state ? "; " + m.state : std::string()));
  out->matched = true;
  out->part = part;
  out->message = std::move(m);
  return S_OK;
}

HRESULT ExpireReportWaits(MessageStore& store, LogSink& log, std::int64_t now_us,
                          std::vector<MessageRecord>* expired, std::int64_t* next_us) {
  expired->clear();
  *next_us = 0;
  std::vector<std::string> ids;
  if (const HRESULT hr = store.WaitingForReports(&ids); hr.Failed()) return hr;
  for (const std::string& id : ids) {
    MessageRecord m;
    bool found = false;
    if (const HRESULT hr = store.Get(id, &m, &found); hr.Failed()) return hr;
    if (!found) continue;
    // The wait counts from sent, or from created while sent is still 0.
    const std::int64_t end = (m.sent != 0 ? m.sent : m.created) + kReportWaitUs;
    if (now_us < end) {
      // Messages still within their wait give the earliest end; *next_us stays 0 when none does.
      if (*next_us == 0 || end < *next_us) *next_us = end;
      continue;
    }
    // The state is not changed: only the error and the finished time are set.
    m.error = "no delivery report";
    m.finished = now_us;
    // A store failure ends the pass. Messages already expired stay stored, and they are in
    // *expired.
    if (const HRESULT hr = store.Update(m); hr.Failed()) return hr;
    log.WriteLog("Info: message " + m.id + ": no delivery report within 72 h: it stays sent");
    expired->push_back(std::move(m));
  }
  return S_OK;
}

}  // namespace tarvel::messages
