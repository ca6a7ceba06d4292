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

// The same with the <length> of the "+CDS: <length>" header, which counts the
// TPDU's octets alone: some modems leave the service-centre field out, and
// the length tells which form came. A PDU as long as the length is the bare
// TPDU (or, when that is no report, a modem that counted the service-centre
// field in); a longer one must start with a service-centre field that makes
// up the difference. false for anything else.
bool ParseStatusReportPdu(std::string_view pdu_hex, int tpdu_length, StatusReport* out);

// A text-mode report (AT+CMGF=1, 3GPP TS 27.005 3.4.1), the rest of the line
// after "+CDS:": <fo>,<mr>,[<ra>],[<tora>],<scts>,<dt>,<st>, the times as
// "yy/MM/dd,hh:mm:ss+zz" (zz in quarter hours). A modem in text mode when a
// report comes (another client's send left it there) sends this form. The
// recipient is taken as the modem wrote it (GSM or IRA characters; four-digit
// UCS2 hex when it is all hex and decodes to a number). The rules for time
// stamps are those of the PDU form.
bool ParseTextStatusReport(std::string_view fields, StatusReport* out);

}  // namespace tarvel::messages
