// Routing status reports to us: the message service level (AT+CSMS) and the
// new-message indications (AT+CNMI) chosen from what the modem says it offers
// (their test forms), so that a modem offering only some values still works.
//
// Choices (3GPP TS 27.005 3.2.1, 3.4.1):
// - Service 0 where offered: no acknowledgement is needed. Under service 1 a
//   routed report must be acknowledged with AT+CNMA in time, or the modem
//   stops routing altogether; a report that comes while another client's
//   exchange holds the port cannot be acknowledged in time.
// - ds=1: reports come as "+CDS:" lines. Without ds=1 they cannot reach us.
// - mode 2 (buffer while the line is busy, then flush), else 1, else 3.
// - mt and bm as they were when they do not take messages away from the SIM's
//   storage (0 or 1); otherwise 0, else 1. Direct routing (2, 3) would turn
//   every incoming message into a line only we see and, under service 1, one
//   we would have to acknowledge.
// - bfr 0 (flush what the modem buffered) where offered.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "modem/at_channel.h"

namespace tarvel {

// The value lists of a test-form answer, one per parameter: "(0-2),(0,1)"
// gives {{0,1,2},{0,1}}; "()" an empty list. The answer's prefix ("+CNMI:")
// is skipped when present. Empty when the answer has no parenthesised list
// (it then tells nothing).
std::vector<std::vector<int>> ParseTestForm(std::string_view answer);

// The numbers of a read-form answer, "+CNMI: 2,1,0,0,0" -> {2,1,0,0,0};
// a field that is no number is -1.
std::vector<int> ParseReadForm(std::string_view answer);

struct ServiceChoice {
  int set = -1;            // the AT+CSMS value to set; -1: leave it as it is
  bool needs_ack = false;  // reports routed to us must be acknowledged
};
// offered: the list of AT+CSMS=? (empty when unknown); current: the service
// of AT+CSMS? (-1 when unknown).
ServiceChoice ChooseService(const std::vector<int>& offered, int current);

struct CnmiChoice {
  bool routes = false;          // ds=1 is possible
  std::vector<int> values;      // mode, mt, bm, ds[, bfr]
  std::string why_not;          // when !routes
  std::string Command() const;  // "AT+CNMI=2,0,0,1,0"
};
// offered: the lists of AT+CNMI=? (empty when unknown: the common values are
// tried); current: the values of AT+CNMI? (may be short or empty).
CnmiChoice ChooseCnmi(const std::vector<std::vector<int>>& offered,
                      const std::vector<int>& current);

// What the setup found, kept by its owner per port. The test forms are asked
// once per port; the settings again after anything that may have reset them
// (the dialogue's init string, another client's exchange).
struct ReportRouting {
  bool asked = false;  // the test forms were asked on this port
  std::vector<int> services_offered;
  std::vector<std::vector<int>> cnmi_offered;
  bool set_up = false;     // the settings below are in force
  bool routes = false;     // reports come to us as +CDS
  bool needs_ack = false;  // each one must be acknowledged with AT+CNMA
};

// Sets the modem up to route status reports to us: AT+CMGF=0 first when
// `pdu_mode` (reports then come in PDU mode), the test forms when not yet
// asked, the current values, AT+CSMS and AT+CNMI. Commands the modem refuses
// are worked around where a choice remains; S_OK with state->routes false
// when it cannot route reports at all (*error says why). A failed exchange
// (silence, a port error, cancellation) returns its HRESULT.
HRESULT SetUpReportRouting(AtChannel& channel, bool pdu_mode, ReportRouting* state,
                           std::string* error, std::chrono::milliseconds limit = kCommandDeadline);

// AT+CNMA: a positive acknowledgement of the last report. A modem that
// expected none answers +CMS ERROR 340; that is no failure.
HRESULT AcknowledgeReport(AtChannel& channel, std::string* error,
                          std::chrono::milliseconds limit = kCommandDeadline);

}  // namespace tarvel
