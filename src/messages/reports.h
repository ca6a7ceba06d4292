// Delivery reports: finding "+CDS:" reports in what the modem sends, and what
// a report does to its message.
//
// - A part's report is matched by its TP-MR and recipient (the store's
//   FindByReference: references wrap at 256, so the newest part still waiting
//   wins), in a message sent or still sending. An unmatched report is logged
//   and dropped.
// - TP-ST 0x00-0x1F: delivered; 0x20-0x3F: the service centre is still trying
//   (the message stays "sent", the status is kept); 0x40 and above: failed.
// - The message is "delivered" when every part is, "undeliverable" as soon as
//   any part failed; either way it is finished. A message still sending whose
//   first part failed for good is undeliverable at once: its other parts
//   could never make it whole, so they are not sent.
// - A message waits for its reports 72 h from being sent at most; then it
//   stays "sent", finished, with the error "no delivery report".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/log_sink.h"
#include "messages/status_report.h"
#include "messages/store.h"
#include "modem/at_channel.h"

namespace tarvel::messages {

inline constexpr std::int64_t kReportWaitUs = 72LL * 3600 * 1'000'000;

// Finds status reports in the bytes a modem sends, in the order they were
// read, whoever read them: "+CDS: <length>" and the PDU line after it (PDU
// mode), or "+CDS: <fo>,<mr>,..." on one line (text mode). Everything else
// (answers, echoes, other unsolicited codes) is skipped. An unfinished line is
// kept for the next Feed, so a report cut between two reads is found whole.
class ReportScanner {
 public:
  void Feed(std::string_view bytes);
  // The reports found since the last call, oldest first: line is the header
  // ("+CDS: 25" or the whole text-mode line), pdu the line after a PDU-mode
  // header.
  std::vector<Unsolicited> Take();
  // A report or a line is under way.
  bool midway() const { return !partial_.empty() || want_pdu_; }

 private:
  void Line(std::string_view line);

  std::string partial_;
  std::string header_;  // a PDU-mode header waiting for its PDU line
  bool want_pdu_ = false;
  std::vector<Unsolicited> found_;
};

// A found "+CDS:" report decoded (either form). false for a malformed one.
bool ParseCds(const Unsolicited& cds, StatusReport* out);

enum class ReportStatus { kDelivered, kTrying, kFailed };
ReportStatus ClassifyStatus(std::uint8_t tp_st);
// TP-ST for people (3GPP TS 23.040 9.2.3.15): "received by the recipient",
// "recipient busy", "incompatible destination", ... with the value.
std::string DescribeStatus(std::uint8_t tp_st);

// Records a report of part `part` in `m` (pure): the part's status and
// discharge time, delivered_parts, and the message's state, error and finished
// time when the report settles it.
void RecordReport(MessageRecord* m, std::uint32_t part, std::uint8_t tp_st,
                  std::int64_t discharge_us, std::int64_t now_us);

struct AppliedReport {
  bool matched = false;
  MessageRecord message;  // as stored after the report (when matched)
  std::uint32_t part = 0;
  std::string old_state;
};

// Matches `report` to a part waiting for it, records it and stores the
// message. An unmatched report changes nothing (out->matched false) and is
// logged. Store failures are returned (and logged).
HRESULT ApplyStatusReport(MessageStore& store, LogSink& log, const StatusReport& report,
                          std::int64_t now_us, AppliedReport* out);

// Messages waiting for reports: those waiting for more than 72 h since they
// were sent are finished ("sent", error "no delivery report") and returned in
// *expired; *next_us is when the next wait runs out (0: none waits).
HRESULT ExpireReportWaits(MessageStore& store, LogSink& log, std::int64_t now_us,
                          std::vector<MessageRecord>* expired, std::int64_t* next_us);

}  // namespace tarvel::messages
