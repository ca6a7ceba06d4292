// The status-report parser, on any line a modem could send after "+CDS:".
//
// Input: octet 0 bit 0 set: the rest is the line as it is (hex parsing,
// blanks, odd lengths); clear: the rest is the PDU's octets, given to the
// parser as upper-case hex (so that the fuzzer works on the structure).
//
// Properties:
//   - a refused line leaves the output untouched;
//   - a parsed report parses the same in lower case and with an octet more
//     after it (optional parameters follow the status);
//   - the recipient is '+' and semi-octet characters, or alphanumeric;
//   - each time is 0 or between 1989 and 2090, zones applied.
//   - the length-aware form reads what the plain one reads when given the
//     TPDU's length, and the bare TPDU the same; refused, it leaves the
//     output alone; with any other length it reads nothing or a report;
//   - the text-mode form leaves the output alone when it refuses;
//   - the scanner finds the same reports in the line's bytes however they
//     are cut between reads, and each one it finds decodes or is refused
//     without harm.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "messages/reports.h"
#include "messages/status_report.h"

using tarvel::Unsolicited;
using tarvel::messages::ParseCds;
using tarvel::messages::ParseStatusReport;
using tarvel::messages::ParseStatusReportPdu;
using tarvel::messages::ParseTextStatusReport;
using tarvel::messages::ReportScanner;
using tarvel::messages::StatusReport;

namespace {

bool SameReport(const StatusReport& a, const StatusReport& b) {
  return a.reference == b.reference && a.recipient == b.recipient &&
         a.service_centre_time_us == b.service_centre_time_us &&
         a.discharge_time_us == b.discharge_time_us && a.status == b.status;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The octets of a line of nothing but hex; false otherwise.
bool Octets(const std::string& line, std::vector<unsigned>* out) {
  if (line.empty() || line.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < line.size(); i += 2) {
    const int hi = HexValue(line[i]);
    const int lo = HexValue(line[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned>(hi << 4 | lo));
  }
  return true;
}

std::vector<std::string> Found(ReportScanner* scanner) {
  std::vector<std::string> out;
  for (const Unsolicited& u : scanner->Take()) out.push_back(u.line + "|" + u.pdu);
  return out;
}

// The properties of the length-aware, text-mode and scanner forms.
void CheckOtherForms(const std::string& line, std::size_t cut, const std::string& detail) {
  StatusReport plain;
  const bool plain_ok = ParseStatusReport(line, &plain);
  std::vector<unsigned> octets;
  if (Octets(line, &octets)) {
    const int tpdu_length = static_cast<int>(octets.size()) - 1 - static_cast<int>(octets[0]);
    StatusReport sized;
    if (plain_ok && tpdu_length > 0) {
      FUZZ_CHECK(ParseStatusReportPdu(line, tpdu_length, &sized) && SameReport(plain, sized),
                 "the TPDU's length reads otherwise than the plain parser", detail);
      const std::string bare = line.substr(line.size() - 2 * static_cast<std::size_t>(tpdu_length));
      StatusReport from_bare;
      FUZZ_CHECK(ParseStatusReportPdu(bare, tpdu_length, &from_bare), "the bare TPDU is refused",
                 detail);
    }
    for (int length : {static_cast<int>(octets.size()), static_cast<int>(octets.size()) - 1,
                       static_cast<int>(octets[0])}) {
      StatusReport r;
      r.reference = 0x5A;
      r.recipient = "untouched";
      if (!ParseStatusReportPdu(line, length, &r)) {
        FUZZ_CHECK(r.reference == 0x5A && r.recipient == "untouched",
                   "a refused PDU changed the output", detail);
      }
    }
  }

  StatusReport text;
  text.reference = 0x5A;
  text.recipient = "untouched";
  if (!ParseTextStatusReport(line, &text)) {
    FUZZ_CHECK(text.reference == 0x5A && text.recipient == "untouched",
               "a refused text-mode line changed the output", detail);
  }

  // The line as a modem would send it, cut once between two reads.
  const std::string bytes =
      "\r\n+CDS: " + std::to_string(line.size() / 2) + "\r\n" + line + "\r\n+CDS: " + line + "\r\n";
  ReportScanner whole;
  whole.Feed(bytes);
  const std::vector<std::string> found = Found(&whole);
  ReportScanner split;
  cut %= bytes.size() + 1;
  split.Feed(bytes.substr(0, cut));
  std::vector<std::string> in_pieces = Found(&split);
  split.Feed(bytes.substr(cut));
  for (std::string& f : Found(&split)) in_pieces.push_back(std::move(f));
  FUZZ_CHECK(found == in_pieces, "a cut between reads changes the reports found", detail);
  ReportScanner again;
  again.Feed(bytes);
  for (const Unsolicited& u : again.Take()) {
    StatusReport r;
    ParseCds(u, &r);
  }
}

bool PlausibleTime(std::int64_t us) {
  constexpr std::int64_t kFirst = 599616000LL * 1000000;  // 1989-01-01
  constexpr std::int64_t kLast = 3786912000LL * 1000000;  // 2090-01-01
  return us == 0 || (us >= kFirst && us < kLast);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string line;
  if (data[0] & 1) {
    line.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 1; i < size; ++i) {
      line += kHex[data[i] >> 4];
      line += kHex[data[i] & 0x0F];
    }
  }
  const std::string detail = tarvel::fuzz::Printable(line);

  CheckOtherForms(line, data[0] >> 1, detail);

  StatusReport report;
  report.recipient = "untouched";
  report.reference = 0x5A;
  if (!ParseStatusReport(line, &report)) {
    FUZZ_CHECK(report.recipient == "untouched" && report.reference == 0x5A,
               "a refused line changed the output", detail);
    return 0;
  }

  std::string lower = line;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  StatusReport again;
  FUZZ_CHECK(ParseStatusReport(lower, &again) && SameReport(report, again),
             "lower-case hex reads otherwise", detail);
  std::string longer = line;
  while (!longer.empty() && (longer.back() == ' ' || longer.back() == '\t' ||
                             longer.back() == '\r' || longer.back() == '\n')) {
    longer.pop_back();
  }
  longer += "00";
  FUZZ_CHECK(ParseStatusReport(longer, &again) && SameReport(report, again),
             "an octet after the status changes the report", detail);

  const std::string& r = report.recipient;
  const bool numeric =
      r.find_first_not_of("0123456789*#abc", r[0] == '+' ? 1 : 0) == std::string::npos &&
      r.size() <= 21;
  FUZZ_CHECK(numeric || r.size() <= 3 * 22, "recipient neither numeric nor short", r);
  FUZZ_CHECK(
      PlausibleTime(report.service_centre_time_us) && PlausibleTime(report.discharge_time_us),
      "time outside what two-digit years give", detail);
  return 0;
}
