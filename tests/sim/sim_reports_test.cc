// Status reports as a client sees them on the line: when they come (never
// inside a reply or while a command or message is being typed), how +CNMI
// routes them, how +CSMS service 1 wants them acknowledged, and the test
// forms a modem may restrict.
#include "sim_fixture.h"

namespace gsmsim::testing {
namespace {

using tarvel::testing::ReadFile;

// SMS-SUBMIT to +1234567890 (TP-DA 0A912143658709), UCS2 "abc", with and without TP-SRR.
const std::string kAsks = "0021000A912143658709000806006100620063";
const std::string kDoesNotAsk = "0001000A912143658709000806006100620063";
const std::string kRecipient = "0A912143658709";
const std::string kSmsc = "0791947101670000";  // +491710760000, the simulator's AT+CSCA

// One report as ReportsIn finds it: the number from the "+CDS: " line and the hex PDU line after
// it, each without its CR LF.
struct Cds {
  int length;
  std::string pdu;
};

// The complete "+CDS: <length>" / PDU line pairs in what the line carried.
std::vector<Cds> ReportsIn(const std::string& got) {
  std::vector<Cds> out;
  // Each search restarts one past the last match, so each "\r\n+CDS: " header is visited once and
  // in order. A header whose length line or PDU line has not yet ended in CR LF stops the scan, so
  // a report still arriving is not counted.
  for (std::size_t at = got.find("\r\n+CDS: "); at != std::string::npos;
       at = got.find("\r\n+CDS: ", at + 1)) {
    std::size_t length_end = got.find("\r\n", at + 2);
    if (length_end == std::string::npos) break;
    std::size_t pdu_end = got.find("\r\n", length_end + 2);
    if (pdu_end == std::string::npos) break;
    // Offset 8 skips the eight characters of "\r\n+CDS: ". stoi reads the length up to the next CR
    // LF, and the PDU runs from after that CR LF to the one after it.
    out.push_back({std::stoi(got.substr(at + 8, length_end - at - 8)),
                   got.substr(length_end + 2, pdu_end - length_end - 2)});
  }
  return out;
}

// Predicate for ReadWhile: true once at least n complete reports are in what was read, so the read
// stops only after the nth report's PDU line has ended.
auto HasReports(std::size_t n) {
  return [n](const std::string& got) { return ReportsIn(got).size() >= n; };
}

// SMSC, first octet 06, TP-MR, TP-RA, two time stamps, TP-ST; the length counts
// the octets after the SMSC.
void ExpectReport(const Cds& c, int mr, int status) {
  // Expected first octet and TP-MR as four hex digits, e.g. mr 1 gives "0601", and TP-ST as two,
  // e.g. 0x41 gives "41".
  char head[8];
  snprintf(head, sizeof head, "06%02X", mr);
  char tail[4];
  snprintf(tail, sizeof tail, "%02X", status);
  // With the 16-digit SMSC and the 14-digit TP-RA the PDU is 16 + 4 + 14 + 28 + 2 = 64 hex digits,
  // 32 octets. The time stamps take 28 digits and TP-ST the last 2.
  ASSERT_EQ(c.pdu.size(), kSmsc.size() + 4 + kRecipient.size() + 28 + 2) << c.pdu;
  EXPECT_EQ(c.pdu.substr(0, kSmsc.size()), kSmsc);
  EXPECT_EQ(c.pdu.substr(kSmsc.size(), 4), head);
  EXPECT_EQ(c.pdu.substr(kSmsc.size() + 4, kRecipient.size()), kRecipient);
  EXPECT_EQ(c.pdu.substr(c.pdu.size() - 2), tail);
  // The length leaves out the 8 SMSC octets: 32 - 8 = 24, the "+CDS: 24" the tests expect.
  EXPECT_EQ(c.length, static_cast<int>(c.pdu.size() / 2) - 8);
}

// Starts the simulator with given report options and a +CNMI setting, then drives PDU sends
// through the prompt.
class ReportTest : public SimTest {
 protected:
  // The default +CNMI has ds 1, so reports come to the line as +CDS.
  void StartWith(ReportOptions reports, const std::string& cnmi = "AT+CNMI=2,1,0,1,0") {
    Options o;
    o.report_options = reports;
    Start(o);
    Prepare({cnmi});
  }
  // The body after the prompt, Ctrl-Z, and what follows, read until `done`.
  std::string Send(const std::string& pdu, const std::function<bool(const std::string&)>& done) {
    // kAsks is 38 hex digits, 19 octets. Without its one-octet "00" SMSC field that leaves 18, the
    // TPDU length +CMGS is given.
    EXPECT_EQ(line->Exchange("AT+CMGS=18", "> "), "\r\n> ");
    line->Send(pdu + "\x1A");
    return line->ReadWhile(done);
  }
};

TEST_F(ReportTest, ReportFollowsTheReplyOnlyForSendsThatAsked) {
  StartWith({});
  std::string got = Send(kAsks, HasReports(1));
  ASSERT_EQ(got.rfind("\r\n+CMGS: 1\r\n\r\nOK\r\n\r\n+CDS: 24\r\n", 0), 0u) << got;
  ExpectReport(ReportsIn(got).at(0), 1, 0x00);
  // Waiting until the simulator has recorded report 1 keeps the second send from racing it.
  ASSERT_TRUE(sim->WaitForStatusReports(1, std::chrono::seconds(3)));

  // Without TP-SRR nothing is due: the next reply comes alone.
  EXPECT_EQ(Send(kDoesNotAsk, [](const std::string& g) { return g.size() >= 18; }),
            "\r\n+CMGS: 2\r\n\r\nOK\r\n");
  // An exact OK here also shows that no late +CDS came for the send without TP-SRR before the
  // single log entry is checked.
  EXPECT_EQ(line->Exchange("AT"), "\r\nOK\r\n");
  std::vector<StatusReportEntry> reports = sim->StatusReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "report");
  EXPECT_EQ(reports[0].reference, 1);
  EXPECT_EQ(reports[0].number, "1234567890");
  EXPECT_EQ(reports[0].state, "written");
  // The logged PDU is the same one the line carried.
  EXPECT_EQ(reports[0].pdu, ReportsIn(got).at(0).pdu);
}

TEST_F(ReportTest, ReportWaitsForADelayedReplyInProgress) {
  Options o;
  // Every reply is held 200 ms, so +CSQ's reply is still pending when the report falls due. The
  // expected order puts +CDS after both replies.
  o.faults.reply_delay_ms = 200;
  Start(o);
  Prepare({"AT+CNMI=2,1,0,1,0"});
  ASSERT_EQ(line->Exchange("AT+CMGS=18", "> "), "\r\n> ");
  // The next command follows the body at once: its reply is pending when the report falls due.
  line->Send(kAsks + "\x1A" + "AT+CSQ\r");
  // HasReports(1) keeps reading through both replies until the report's PDU line ends.
  std::string got = line->ReadWhile(HasReports(1));
  EXPECT_EQ(got.rfind("\r\n+CMGS: 1\r\n\r\nOK\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n\r\n+CDS: 24\r\n", 0),
            0u)
      << got;
}

TEST_F(ReportTest, ReportWaitsWhileAMessageIsBeingTyped) {
  StartWith({});
  ASSERT_EQ(line->Exchange("AT+CMGS=18", "> "), "\r\n> ");
  // The first body, a second +CMGS and only the first 10 digits of its body go out together, so
  // the second prompt is open when report 1 falls due.
  line->Send(kAsks + "\x1A" + "AT+CMGS=18\r" + kAsks.substr(0, 10));
  // Report 1 is held as "buffered" while a body is being typed; the rest of the body goes out only
  // after that hold is seen.
  ASSERT_TRUE(sim->WaitForStatusReportState(1, "buffered", std::chrono::seconds(3)));
  line->Send(kAsks.substr(10) + "\x1A");
  std::string got = line->ReadWhile(HasReports(2));
  EXPECT_EQ(got.rfind("\r\n+CMGS: 1\r\n\r\nOK\r\n\r\n> \r\n+CMGS: 2\r\n\r\nOK\r\n\r\n+CDS: ", 0),
            0u)
      << got;
  // Both reports come only after the second send's reply, report 1 first.
  std::vector<Cds> reports = ReportsIn(got);
  ExpectReport(reports.at(0), 1, 0);
  ExpectReport(reports.at(1), 2, 0);
}

TEST_F(ReportTest, StatusesPerOptionAndPerPart) {
  ReportOptions r;
  // Status 0x41 applies where parts has no entry. The second send gets two reports in the listed
  // order, and the third send's empty list gives it none.
  r.status = 0x41;
  r.parts = {{.part = 2, .statuses = {0x20, 0x00}}, {.part = 3, .statuses = {}}};
  StartWith(r);
  ExpectReport(ReportsIn(Send(kAsks, HasReports(1))).at(0), 1, 0x41);
  // Each Send reads only its own output, so ReportsIn here sees just the second send's two
  // reports.
  std::vector<Cds> second = ReportsIn(Send(kAsks, HasReports(2)));
  ExpectReport(second.at(0), 2, 0x20);  // still trying, then delivered
  ExpectReport(second.at(1), 2, 0x00);
  // 18 is the length of "\r\n+CMGS: 3\r\n\r\nOK\r\n"; the read stops at the reply because no
  // report follows.
  EXPECT_EQ(Send(kAsks, [](const std::string& g) { return g.size() >= 18; }),
            "\r\n+CMGS: 3\r\n\r\nOK\r\n");
  EXPECT_EQ(line->Exchange("AT"), "\r\nOK\r\n");  // part 3 gets none
  // One entry for the first send, two for the second.
  EXPECT_EQ(sim->StatusReports().size(), 3u);
}

TEST_F(ReportTest, UnknownReferenceAndMalformedReportFollowEachReport) {
  ReportOptions r;
  // With both flags each genuine report is followed by one with an unknown reference and one cut
  // short, so one send yields three +CDS.
  r.unknown_reference = true;
  r.malformed = true;
  StartWith(r);
  std::vector<Cds> got = ReportsIn(Send(kAsks, HasReports(3)));
  ASSERT_EQ(got.size(), 3u);
  ExpectReport(got[0], 1, 0);
  ExpectReport(got[1], 129, 0);  // no send was given 129
  // Cut three octets into the service centre time stamp; the length says so.
  EXPECT_EQ(got[2].length, 2 + 7 + 3);
  // The cut report is the real one's first 20 octets: the 8 SMSC octets plus the 12 its length
  // counts, 40 hex digits.
  EXPECT_EQ(got[2].pdu, got[0].pdu.substr(0, (8 + 12) * 2));
  std::vector<StatusReportEntry> entries = sim->StatusReports();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].kind, "unknown-reference");
  EXPECT_EQ(entries[2].kind, "malformed");
}

TEST_F(ReportTest, ServiceOneHoldsTheNextReportUntilAcknowledged) {
  StartWith({});
  // Under service 1 each report waits for +CNMA before the next is routed. The reply lists support
  // for mt, mo and bm.
  ASSERT_EQ(line->Exchange("AT+CSMS=1"), "\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n");
  ExpectReport(ReportsIn(Send(kAsks, HasReports(1))).at(0), 1, 0);
  EXPECT_EQ(Send(kAsks, [](const std::string& g) { return g.size() >= 18; }),
            "\r\n+CMGS: 2\r\n\r\nOK\r\n");
  // The second report stays "buffered" while the first is unacknowledged; the plain OK that
  // follows shows nothing came.
  ASSERT_TRUE(sim->WaitForStatusReportState(2, "buffered", std::chrono::seconds(3)));
  EXPECT_EQ(line->Exchange("AT"), "\r\nOK\r\n");

  // Sent without Exchange because +CNMA's OK and the released report arrive together; the read
  // runs until the PDU line ends.
  line->Send("AT+CNMA\r");
  std::string got = line->ReadWhile(HasReports(1));
  EXPECT_EQ(got.rfind("\r\nOK\r\n\r\n+CDS: 24\r\n", 0), 0u) << got;
  // The second one is rejected through the prompt form (an RP-ERROR TPDU follows).
  ASSERT_EQ(line->Exchange("AT+CNMA=2,2", "> "), "\r\n> ");
  // "0000" is the body; Ctrl-Z ends it and OK closes the prompt form.
  EXPECT_EQ(line->Exchange("0000\x1A"), "\r\nOK\r\n");
  // Nothing awaits acknowledgement now, so a bare +CNMA fails with 340. Reading until "340\r\n"
  // catches the whole error line.
  EXPECT_EQ(line->Exchange("AT+CNMA", "340\r\n"), "\r\n+CMS ERROR: 340\r\n");
  std::vector<StatusReportEntry> entries = sim->StatusReports();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].state, "acknowledged");
  EXPECT_EQ(entries[1].state, "rejected");
}

TEST_F(ReportTest, UnacknowledgedReportIsNotedAndRoutingStops) {
  ReportOptions r;
  // A report not acknowledged within 100 ms is marked "unacknowledged".
  r.ack_timeout_ms = 100;
  StartWith(r);
  ASSERT_EQ(line->Exchange("AT+CSMS=1"), "\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n");
  ASSERT_EQ(ReportsIn(Send(kAsks, HasReports(1))).size(), 1u);
  ASSERT_TRUE(sim->WaitForStatusReportState(1, "unacknowledged", std::chrono::seconds(3)));
  // After the missed acknowledgement the read form shows mt and ds at 0, down from the 1 and 1
  // that StartWith set.
  EXPECT_EQ(line->Exchange("AT+CNMI?"), "\r\n+CNMI: 2,0,0,0,0\r\n\r\nOK\r\n");
  EXPECT_EQ(Send(kAsks, [](const std::string& g) { return g.size() >= 18; }),
            "\r\n+CMGS: 2\r\n\r\nOK\r\n");
  // With ds now 0, the second send's report is kept off the line.
  EXPECT_TRUE(sim->WaitForStatusReportState(2, "not routed", std::chrono::seconds(3)));
  EXPECT_NE(sim->Transcript().find("not acknowledged in time"), std::string::npos);
}

// One routing row: the +CNMI set before the send, the report's held state, a command that may
// release it, and its final state.
struct RoutingCase {
  const char* name;
  std::string cnmi;        // set before the send
  std::string after_send;  // what follows the body's Ctrl-Z
  const char* held_state;  // the report's state before the trigger
  std::string trigger;     // then this command
  std::string answer;      // and what it brings (a +CDS is checked by its start)
  const char* state;       // the report's final state
};

// The reply to the first send, shared by every row.
const std::string kCmgs1 = "\r\n+CMGS: 1\r\n\r\nOK\r\n";

// The mode 0 rows buffer the report. A later +CNMI with bfr 0 flushes it to the line as "written";
// with bfr 1 it is "discarded".
const RoutingCase kRouting[] = {
    {"ds_0_keeps_it_off_the_line", "AT+CNMI=2,0,0,0,0", kCmgs1, "not routed", "AT", "\r\nOK\r\n",
     "not routed"},
    {"ds_2_stores_and_notifies", "AT+CNMI=2,0,0,2,0", kCmgs1 + "\r\n+CDSI: \"SM\",1\r\n", "stored",
     "AT", "\r\nOK\r\n", "stored"},
    {"mode_0_buffers_until_bfr_0_flushes", "AT+CNMI=0,0,0,1,0", kCmgs1, "buffered",
     "AT+CNMI=2,0,0,1,0", "\r\nOK\r\n\r\n+CDS: 24\r\n", "written"},
    {"mode_0_buffers_until_bfr_1_clears", "AT+CNMI=0,0,0,1,0", kCmgs1, "buffered",
     "AT+CNMI=2,0,0,1,1", "\r\nOK\r\n", "discarded"},
};

class ReportRouting : public ReportTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(ReportRouting, FollowsCnmi) {
  const RoutingCase& c = GetParam();
  StartWith({}, c.cnmi);
  EXPECT_EQ(line->Exchange("AT+CMGS=18", "> "), "\r\n> ");
  line->Send(kAsks + "\x1A");
  EXPECT_EQ(line->ReadUntil(c.after_send), c.after_send);
  ASSERT_TRUE(sim->WaitForStatusReportState(1, c.held_state, std::chrono::seconds(3)));
  line->Send(c.trigger + "\r");
  // When the answer has +CDS, the read must run past OK through the report's PDU line; other rows
  // stop at the first "OK\r\n".
  std::string got = c.answer.find("+CDS") != std::string::npos ? line->ReadWhile(HasReports(1))
                                                               : line->ReadUntil("OK\r\n");
  if (c.answer.find("+CDS") == std::string::npos) {
    EXPECT_EQ(got, c.answer);
  } else {
    // Only the start is compared, since the PDU line after the "+CDS: 24" header is not in the
    // row.
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got;
  }
  EXPECT_TRUE(sim->WaitForStatusReportState(1, c.state, std::chrono::seconds(3)));
}

// Each row is named by its name field, so it shows in results under that name.
INSTANTIATE_TEST_SUITE_P(Table, ReportRouting, ::testing::ValuesIn(kRouting),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportTest, TextModeReportCarriesTheFields) {
  StartWith({});
  ASSERT_EQ(line->Exchange("AT+CMGF=1"), "\r\nOK\r\n");
  // First octet 49 (0x31) asks for a status report; 167 is the relative validity.
  ASSERT_EQ(line->Exchange("AT+CSMP=49,167,0,0"), "\r\nOK\r\n");
  ASSERT_EQ(line->Exchange("AT+CMGS=\"0170\"", "> "), "\r\n> ");
  line->Send("hi\x1A");
  // A text-mode +CDS is one line, so the read ends once a CR LF follows "+CDS:".
  std::string got = line->ReadWhile([](const std::string& g) {
    std::size_t at = g.find("+CDS:");
    return at != std::string::npos && g.find("\r\n", at) != std::string::npos;
  });
  // The fields are first octet 6, TP-MR 1, the recipient, type 129, then the two time stamps and
  // status 0 in the tail.
  const std::string head = "\r\n+CMGS: 1\r\n\r\nOK\r\n\r\n+CDS: 6,1,\"0170\",129,\"";
  const std::string tail = "\",0\r\n";
  ASSERT_EQ(got.rfind(head, 0), 0u) << got;
  ASSERT_GE(got.size(), head.size() + tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
  // The two time stamps, "yy/MM/dd,hh:mm:ss+zz" each, digits shown as 9.
  std::string stamps = got.substr(head.size(), got.size() - head.size() - tail.size());
  // Every digit becomes 9 and a minus becomes plus, so any time and either time-zone sign match
  // the pattern.
  for (char& c : stamps) {
    if (c >= '0' && c <= '9') c = '9';
    if (c == '-') c = '+';
  }
  EXPECT_EQ(stamps, "99/99/99,99:99:99+99\",\"99/99/99,99:99:99+99") << got;
}

TEST_F(ReportTest, ReportsFileHasALinePerStateChange) {
  Options o;
  o.reports = dir.File("reports.jsonl");
  Start(o);
  Prepare({"AT+CNMI=2,1,0,1,0"});
  ASSERT_EQ(line->Exchange("AT+CSMS=1"), "\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n");
  ASSERT_EQ(ReportsIn(Send(kAsks, HasReports(1))).size(), 1u);
  ASSERT_EQ(line->Exchange("AT+CNMA"), "\r\nOK\r\n");
  std::string json = ReadFile(dir.File("reports.jsonl"));
  // Each state the report passed through under service 1 (buffered, then written, then
  // acknowledged) must appear in the file.
  for (const char* state : {"buffered", "written", "acknowledged"}) {
    EXPECT_NE(json.find(std::string("\"state\":\"") + state + "\""), std::string::npos) << json;
  }
  EXPECT_NE(json.find("\"id\":1,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"kind\":\"report\",\"reference\":1,\"number\":\"1234567890\",\"status\":0"),
            std::string::npos)
      << json;
}

struct OfferCase {
  const char* name;
  Offers offers;
  std::string cnmi_test;
  std::string csms_test;
  std::string refused;  // a set command outside the offer
  std::string accepted;
};

// Only mode 1, ds 0 or 2, bm 0 and service 0 are offered. mt and bfr keep their defaults, as the
// expected "(0-3)" and "(0,1)" show.
Offers Restricted() {
  Offers o;
  o.cnmi_mode = {1};
  o.cnmi_ds = {0, 2};
  o.cnmi_bm = {0};
  o.csms_service = {0};
  return o;
}

const OfferCase kOffers[] = {
    {"defaults",
     {},
     "+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)",
     "+CSMS: (0,1)",
     "AT+CNMI=3,0,0,1,0",
     "AT+CNMI=2,1,0,1,0"},
    {"restricted", Restricted(), "+CNMI: (1),(0-3),(0),(0,2),(0,1)", "+CSMS: (0)",
     "AT+CNMI=1,0,0,1,0", "AT+CNMI=1,0,0,2,0"},
    {"service_refused", Restricted(), "+CNMI: (1),(0-3),(0),(0,2),(0,1)", "+CSMS: (0)", "AT+CSMS=1",
     "AT+CSMS=0"},
};

class TestForms : public SimTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(TestForms, OfferOnlyWhatIsAcceptedAndRefuseTheRest) {
  const OfferCase& c = GetParam();
  Options o;
  o.offers = c.offers;
  Start(o);
  Prepare({});
  EXPECT_EQ(line->Exchange("AT+CNMI=?"), "\r\n" + c.cnmi_test + "\r\n\r\nOK\r\n");
  EXPECT_EQ(line->Exchange("AT+CSMS=?"), "\r\n" + c.csms_test + "\r\n\r\nOK\r\n");
  // Each refused set command answers +CMS ERROR 303; the read ends at "303\r\n".
  EXPECT_EQ(line->Exchange(c.refused, "303\r\n"), "\r\n+CMS ERROR: 303\r\n");
  EXPECT_NE(line->Exchange(c.accepted).find("OK\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, TestForms, ::testing::ValuesIn(kOffers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, CsmsReadShowsTheServiceChosen) {
  Start();
  Prepare({});
  // The read form puts the chosen service ahead of the mt, mo and bm support; the set reply leaves
  // the service out.
  EXPECT_EQ(line->Exchange("AT+CSMS?"), "\r\n+CSMS: 0,1,1,1\r\n\r\nOK\r\n");
  ASSERT_EQ(line->Exchange("AT+CSMS=1"), "\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n");
  EXPECT_EQ(line->Exchange("AT+CSMS?"), "\r\n+CSMS: 1,1,1,1\r\n\r\nOK\r\n");
}

}  // namespace
}  // namespace gsmsim::testing
