// The SMS-STATUS-REPORT parser (3GPP TS 23.040, 9.2.2.3) for the "+CDS:"
// lines a modem sends in PDU mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel::messages {

struct StatusReport {
  std::uint8_t reference = 0;  // TP-MR of the part it reports on
  std::string recipient;       // digits, '+' in front when international
  // µs since the epoch, UTC, the time stamps' own time zone applied.
  std::int64_t service_centre_time_us = 0;
  std::int64_t discharge_time_us = 0;
  std::uint8_t status = 0;  // TP-ST
};

// pdu_hex: the PDU line that follows "+CDS: <length>" in PDU mode (service
// centre address first; blanks and line ends around it are ignored). false
// for anything malformed: not hex, cut short, not an SMS-STATUS-REPORT, an
// address that is no address. Never reads outside the input. A time stamp
// that is no date gives 0 for that time and a time zone that is no zone
// counts as UTC, so that a service centre's sloppy clock never costs the
// report its status.
bool ParseStatusReport(std::string_view pdu_hex, StatusReport* out);

}  // namespace tarvel::messages
