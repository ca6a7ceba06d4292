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
#include <string>

#include "fuzz_support.h"
#include "messages/status_report.h"

using tarvel::messages::ParseStatusReport;
using tarvel::messages::StatusReport;

namespace {

bool SameReport(const StatusReport& a, const StatusReport& b) {
  return a.reference == b.reference && a.recipient == b.recipient &&
         a.service_centre_time_us == b.service_centre_time_us &&
         a.discharge_time_us == b.discharge_time_us && a.status == b.status;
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
