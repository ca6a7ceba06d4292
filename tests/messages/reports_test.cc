// Delivery reports: finding +CDS reports in the modem's bytes, what a report
// does to its message, matching in the SQLite store, and the 72 h wait.
#include "messages/reports.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/temp_dir.h"

namespace tarvel::messages {
namespace {

using testing::MemoryLog;
using testing::TempDir;

// Base send time in microseconds, the unit of every time in this file; kHour is one hour in the
// same unit.
constexpr std::int64_t kT0 = 1'800'000'000LL * 1000 * 1000;
constexpr std::int64_t kHour = 3600LL * 1000 * 1000;

// An SMS-STATUS-REPORT after 3GPP TS 23.040 9.2.2.3 with an empty
// service-centre field; `recipient` digits, '+' for international.
std::string ReportPdu(int reference, const std::string& recipient, int status, int* tpdu_length) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Each octet becomes two uppercase hex digits; since >> binds tighter than &, the high digit is
  // (v >> 4) & 15, and only the low eight bits of v survive.
  auto octet = [](int v) { return std::string{kHex[v >> 4 & 15], kHex[v & 15]}; };
  // A leading '+' selects the international type-of-address octet and is not itself encoded as a
  // digit.
  const bool international = !recipient.empty() && recipient[0] == '+';
  std::string digits = international ? recipient.substr(1) : recipient;
  // The address-length octet counts digits, so it is taken before the 'F' pad is added: 11 digits
  // such as 07700900123 give 0B, not 0C.
  std::string tpdu = "06" + octet(reference) + octet(static_cast<int>(digits.size())) +
                     (international ? "91" : "81");
  if (digits.size() % 2 != 0) digits += 'F';
  // Semi-octet order swaps each digit pair: 447700900123 becomes 447700091032.
  for (std::size_t i = 0; i < digits.size(); i += 2) tpdu += {digits[i + 1], digits[i]};
  tpdu += "42107081000000";  // 2024-01-07 18:00:00 UTC
  // The second stamp is the discharge time that ParseCds is expected to return.
  tpdu += "42107081100000";  // 2024-01-07 18:01:00 UTC
  tpdu += octet(status);
  *tpdu_length = static_cast<int>(tpdu.size() / 2);
  // The length excludes the leading 00 (the empty service-centre field), matching the +CDS count:
  // for +447700900123 it is 25 octets, four header octets, six address octets, two seven-octet
  // stamps and the status.
  return "00" + tpdu;
}

std::string CdsBytes(int reference, const std::string& recipient, int status) {
  int length = 0;
  const std::string pdu = ReportPdu(reference, recipient, status, &length);
  // A PDU-mode unsolicited report: a header line with the TPDU length, then the hex PDU line, each
  // framed by CRLF.
  return "\r\n+CDS: " + std::to_string(length) + "\r\n" + pdu + "\r\n";
}

std::vector<std::string> Lines(const std::vector<Unsolicited>& found) {
  std::vector<std::string> out;
  // A text-mode report carries its fields in the header line and has no PDU, so only the line
  // appears.
  for (const Unsolicited& u : found) out.push_back(u.line + (u.pdu.empty() ? "" : "|" + u.pdu));
  return out;
}

TEST(ReportScanner, FindsReportsAmongEverythingElseAModemSends) {
  int length = 0;
  const std::string pdu = ReportPdu(7, "+447700900123", 0, &length);
  const std::string header = "+CDS: " + std::to_string(length);
  // A text-mode report: all its fields, reference 12 among them, are on this one line, and no PDU
  // line follows it.
  const std::string text =
      R"(+CDS: 6,12,"+447700900123",145,"24/01/02,10:00:00+04","24/01/02,10:00:05+04",0)";
  const struct {
    const char* name;
    std::string bytes;
    // The reports expected, in the form Lines builds.
    std::vector<std::string> found;
  } cases[] = {
      {"PDU mode", "\r\n" + header + "\r\n" + pdu + "\r\n", {header + "|" + pdu}},
      {"text mode", "\r\n" + text + "\r\n", {text}},
      {"answers, echoes and other codes around it",
       "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n\r\n+CMTI: \"SM\",3\r\n\r\n+CDSI: \"SM\",4\r\n"
       "\r\n" +
           header + "\r\n" + pdu + "\r\n\r\nRING\r\n+CREG: 1\r\n",
       {header + "|" + pdu}},
      {"after the prompt", "\r\n> " + header + "\r\n" + pdu + "\r\n", {header + "|" + pdu}},
      {"a header whose PDU never came",
       "\r\n" + header + "\r\nOK\r\n" + header + "\r\n" + pdu + "\r\n",
       {header + "|" + pdu}},
      {"a header right after a header",
       header + "\r\n" + header + "\r\n" + pdu + "\r\n",
       {header + "|" + pdu}},
      {"an overlong line without an end first",
       std::string(5000, '\x01') + "\r\n" + header + "\r\n" + pdu + "\r\n",
       {header + "|" + pdu}},
      {"two in a row", header + "\r\n" + pdu + "\r\n" + text + "\r\n", {header + "|" + pdu, text}},
      {"Ctrl-Z of an echoed body",
       "0011000B\x1A\r\n" + header + "\r\n" + pdu + "\x1A\r\n",
       {header + "|" + pdu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportScanner whole;
    whole.Feed(c.bytes);
    // The case's bytes go in with a single Feed, and Take hands over what was found.
    EXPECT_EQ(Lines(whole.Take()), c.found);
    // Take empties the found list, so a second call returns nothing.
    EXPECT_TRUE(whole.Take().empty());
    // Cut between two reads anywhere: the same reports.
    for (std::size_t cut = 1; cut < c.bytes.size(); cut += 7) {
      // A fresh scanner for each cut; the first Feed may end inside the header, the PDU or a CRLF,
      // so partial lines must survive between calls.
      ReportScanner split;
      split.Feed(c.bytes.substr(0, cut));
      std::vector<Unsolicited> found = split.Take();
      split.Feed(c.bytes.substr(cut));
      // Reports from both Takes are joined in order; none may be lost or found twice at the cut.
      for (Unsolicited& u : split.Take()) found.push_back(std::move(u));
      // ASSERT stops this case at the first failing cut, whose position the message prints.
      ASSERT_EQ(Lines(found), c.found) << "cut at " << cut;
    }
  }
}

TEST(ReportScanner, SaysWhenAReportIsUnderWay) {
  ReportScanner s;
  EXPECT_FALSE(s.midway());
  // A header with no line end yet already counts as under way.
  s.Feed("\r\n+CDS: 2");
  EXPECT_TRUE(s.midway());
  s.Feed("5\r\n");
  EXPECT_TRUE(s.midway());  // the PDU line is to come
  // Once the line after the header is complete, midway is false, even though 0006 is not the 25
  // octets the header named.
  s.Feed("0006\r\n");
  EXPECT_FALSE(s.midway());
}

TEST(ParseCds, ReadsBothFormsAndRefusesABadLength) {
  int length = 0;
  // Reference 200 and status 0x41 put a value above 127 in the reference and a status in the
  // failure range.
  const std::string pdu = ReportPdu(200, "+447700900123", 0x41, &length);
  StatusReport r;
  ASSERT_TRUE(ParseCds({"+CDS: " + std::to_string(length), pdu}, &r));
  EXPECT_EQ(r.reference, 200);
  EXPECT_EQ(r.recipient, "+447700900123");
  EXPECT_EQ(r.status, 0x41);
  // Taken from the second of the two stamps, in microseconds.
  EXPECT_EQ(r.discharge_time_us, 1704650460LL * 1000 * 1000);
  // Without the service-centre field, as some modems send it.
  ASSERT_TRUE(ParseCds({"+CDS: " + std::to_string(length), pdu.substr(2)}, &r));
  // With the empty service-centre octet dropped, the same header length is still accepted and the
  // reference reads the same.
  EXPECT_EQ(r.reference, 200);
  // In text mode the second element is empty and every field comes from the header line.
  ASSERT_TRUE(ParseCds(
      {R"(+CDS: 6,12,"+447700900123",145,"24/01/02,10:00:00+04","24/01/02,10:00:05+04",0)", ""},
      &r));
  EXPECT_EQ(r.reference, 12);
  // A declared length that disagrees with the PDU is refused, as are one far beyond it and a
  // header other than +CDS.
  EXPECT_FALSE(ParseCds({"+CDS: " + std::to_string(length + 2), pdu}, &r));
  EXPECT_FALSE(ParseCds({"+CDS: 9999", pdu}, &r));
  EXPECT_FALSE(ParseCds({"+CMT: 25", pdu}, &r));
}

TEST(ClassifyStatus, ThreeRangesOfTpSt) {
  const struct {
    std::uint8_t st;
    ReportStatus want;
  } cases[] = {{0x00, ReportStatus::kDelivered}, {0x1F, ReportStatus::kDelivered},
               {0x20, ReportStatus::kTrying},    {0x3F, ReportStatus::kTrying},
               {0x40, ReportStatus::kFailed},    {0x7F, ReportStatus::kFailed},
               {0xFF, ReportStatus::kFailed}};
  // TP-ST 0x00–0x1F is delivered, 0x20–0x3F still trying, and everything from 0x40 up, 0xFF
  // included, failed; both ends of each range are checked.
  for (const auto& c : cases) EXPECT_EQ(ClassifyStatus(c.st), c.want) << int(c.st);
  // DescribeStatus appends the status as two uppercase hex digits to its text.
  EXPECT_EQ(DescribeStatus(0x41), "incompatible destination (status 0x41)");
  EXPECT_EQ(DescribeStatus(0x3A), "still trying (status 0x3A)");
}

// A message already sent and waiting for reports, its parts accepted under references starting at
// 10.
MessageRecord SentMessage(std::uint32_t parts) {
  MessageRecord m;
  m.id = "m";
  m.state = "sent";
  m.parts = parts;
  m.delivery_report = true;
  m.sent = kT0;
  for (std::uint32_t i = 0; i < parts; ++i)
    m.part_records.push_back({i, "accepted", static_cast<std::int32_t>(i + 10), -1, 0});
  return m;
}

TEST(RecordReport, SettlesTheMessageOnlyWhenEveryPartIsDeliveredOrOneFailed) {
  struct Report {
    std::uint32_t part;
    std::uint8_t st;
    // The message after it.
    const char* state;
    // Parts counted delivered so far; a still-trying report adds nothing.
    std::uint32_t delivered_parts;
    // When true, finished must equal that report's time; otherwise it stays 0.
    bool finished;
  };
  const struct {
    const char* name;
    std::uint32_t parts;
    std::vector<Report> reports;
    // A failure names the part counted from 1 and the total, which are left out for a one-part
    // message; an empty text means no error.
    const char* error;  // at the end
  } cases[] = {
      {"three parts delivered in any order",
       3,
       {{1, 0x00, "sent", 1, false}, {0, 0x01, "sent", 2, false}, {2, 0x02, "delivered", 3, true}},
       ""},
      {"still trying, then delivered",
       2,
       {{0, 0x00, "sent", 1, false}, {1, 0x21, "sent", 1, false}, {1, 0x00, "delivered", 2, true}},
       ""},
      {"one part failed after another was delivered",
       3,
       {{0, 0x00, "sent", 1, false}, {1, 0x41, "undeliverable", 1, true}},
       "part 2 of 3 not delivered: incompatible destination (status 0x41)"},
      {"one part, validity expired",
       1,
       {{0, 0x46, "undeliverable", 0, true}},
       "not delivered: validity period expired (status 0x46)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRecord m = SentMessage(c.parts);
    std::int64_t now = kT0;
    for (const Report& r : c.reports) {
      // Each report comes an hour after the previous one, so finished shows which report settled
      // the message.
      now += kHour;
      // The discharge time is one microsecond before now, so the stored discharge and finished
      // times can be told apart.
      RecordReport(&m, r.part, r.st, now - 1, now);
      EXPECT_EQ(m.state, r.state) << "after part " << r.part;
      EXPECT_EQ(m.delivered_parts, r.delivered_parts);
      EXPECT_EQ(m.finished, r.finished ? now : 0);
      // The part keeps the raw status and discharge time of its latest report, still-trying ones
      // included.
      EXPECT_EQ(m.part_records[r.part].status, r.st);
      EXPECT_EQ(m.part_records[r.part].discharge_us, now - 1);
    }
    EXPECT_EQ(m.error, c.error);
  }
}

// Fixture over a real SQLite store: Sent stages messages as the sender leaves them, and Apply
// pushes one report through scanner, parser and store.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HRESULT hr = S_OK;
    // Each test gets a fresh database file in its own temp dir; the HRESULT is printed in hex if
    // opening fails.
    store_ = OpenSqliteStore(dir_.File("ROZAzo.db"), &hr);
    ASSERT_NE(store_, nullptr) << ToHex(hr);
  }
  // A message sent and waiting for reports, its parts accepted under `refs`.
  std::string Sent(const std::string& number, std::vector<int> refs, bool report = true) {
    NewMessage n;
    n.number = number;
    n.text = "x";
    n.encoding = "gsm7";
    n.parts = static_cast<std::uint32_t>(refs.size());
    n.delivery_report = report;
    n.created = kT0;
    std::string id;
    bool existed = false;
    EXPECT_EQ(store_->Insert(n, &id, &existed), S_OK);
    MessageRecord m = Get(id);
    m.state = "sent";
    m.sent = kT0 + kHour;
    // Without a report the message is final at once, so finished equals sent; with one, finished
    // stays 0 while it waits.
    m.finished = report ? 0 : m.sent;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      m.part_records[i].state = "accepted";
      // Part i is accepted under refs[i], so a reference picks out its part.
      m.part_records[i].reference = refs[i];
    }
    EXPECT_EQ(store_->Update(m), S_OK);
    return id;
  }
  MessageRecord Get(const std::string& id) {
    MessageRecord m;
    bool found = false;
    EXPECT_EQ(store_->Get(id, &m, &found), S_OK);
    EXPECT_TRUE(found);
    return m;
  }
  AppliedReport Apply(int reference, const std::string& recipient, int status) {
    const std::string bytes = CdsBytes(reference, recipient, status);
    ReportScanner scanner;
    scanner.Feed(bytes);
    const std::vector<Unsolicited> found = scanner.Take();
    EXPECT_EQ(found.size(), 1u);
    StatusReport report;
    // The empty check keeps found[0] from being read when the scanner found nothing.
    EXPECT_TRUE(!found.empty() && ParseCds(found[0], &report));
    AppliedReport applied;
    // now is fixed at kT0 + 2 h, which is the time finished takes when a report settles a message.
    EXPECT_EQ(ApplyStatusReport(*store_, log_, report, kT0 + 2 * kHour, &applied), S_OK);
    return applied;
  }

  TempDir dir_;
  MemoryLog log_;
  std::unique_ptr<MessageStore> store_;
};

TEST_F(ApplyTest, ThreePartsBecomeDeliveredWithTheThirdReport) {
  const std::string id = Sent("+447700900123", {5, 6, 7});
  // Parts 1 and 0 report first, out of order; ref - 5 is the part index, since refs 5, 6 and 7
  // went to parts 0, 1 and 2.
  for (int ref : {6, 5}) {
    const AppliedReport a = Apply(ref, "+447700900123", 0x00);
    ASSERT_TRUE(a.matched);
    EXPECT_EQ(a.part, static_cast<std::uint32_t>(ref - 5));
    EXPECT_EQ(a.old_state, "sent");
    EXPECT_EQ(a.message.state, "sent");
  }
  const AppliedReport last = Apply(7, "+447700900123", 0x00);
  ASSERT_TRUE(last.matched);
  EXPECT_EQ(last.message.state, "delivered");
  const MessageRecord stored = Get(id);
  EXPECT_EQ(stored.state, "delivered");
  EXPECT_EQ(stored.delivered_parts, 3u);
  // finished is the apply time, not the discharge time, which is kept per part.
  EXPECT_EQ(stored.finished, kT0 + 2 * kHour);
  EXPECT_EQ(stored.part_records[2].discharge_us, 1704650460LL * 1000 * 1000);
  // A repeated report finds no part waiting any more.
  EXPECT_FALSE(Apply(7, "+447700900123", 0x00).matched);
}

TEST_F(ApplyTest, WrappedReferenceGoesToTheNewestMessageAndUnmatchedAreDropped) {
  const std::string old_msg = Sent("+447700900123", {200});
  const std::string new_msg = Sent("+447700900123", {200});
  const std::string other = Sent("+447700900999", {201});
  const std::string no_report = Sent("+447700900123", {202}, false);
  // Two messages share reference 200 to one number: the report goes to the newer one, and 0x41
  // makes it undeliverable.
  EXPECT_EQ(Apply(200, "+447700900123", 0x41).message.id, new_msg);
  EXPECT_EQ(Get(new_msg).state, "undeliverable");
  // The newer message no longer waits, so the same reference now reaches the older one.
  EXPECT_EQ(Apply(200, "+447700900123", 0x00).message.id, old_msg);
  // Cleared so that only the three unmatched reports below are logged.
  log_.lines.clear();
  EXPECT_FALSE(Apply(201, "+447700900123", 0x00).matched);  // another recipient
  EXPECT_FALSE(Apply(202, "+447700900123", 0x00).matched);  // no report asked
  EXPECT_FALSE(Apply(99, "+447700900123", 0x00).matched);
  EXPECT_EQ(Get(other).state, "sent");
  EXPECT_EQ(Get(no_report).part_records[0].status, -1);
  // One log line per dropped report; the last, for reference 99, gives the reference, the
  // recipient and the described status.
  ASSERT_EQ(log_.lines.size(), 3u);
  EXPECT_EQ(log_.lines[2],
            "Info: status report for reference 99 to +447700900123 matches no message waiting for "
            "one: dropped (received by the recipient (status 0x00))");
}

TEST_F(ApplyTest, NationalAndInternationalFormsOfTheSameNumberMatch) {
  const struct {
    const char* sent_to;
    const char* reported;
    bool matched;
  } cases[] = {
      {"07700900123", "+447700900123", true},
      {"+447700900123", "07700900123", true},
      {"00447700900123", "+447700900123", true},
      {"07700900123", "+447700900124", false},
      {"0123", "+44123", false},  // too short to tell
  };
  // Each case gets its own reference, so a report can only match the message sent in that case,
  // not a message left from an earlier case.
  int ref = 0;
  for (const auto& c : cases) {
    Sent(c.sent_to, {++ref});
    EXPECT_EQ(Apply(ref, c.reported, 0x00).matched, c.matched) << c.sent_to << " " << c.reported;
  }
}

TEST_F(ApplyTest, AWaitOf72HoursFromTheSendEndsSentWithoutReport) {
  const std::string a = Sent("+447700900123", {1, 2});  // sent at kT0 + 1 h
  std::vector<MessageRecord> expired;
  std::int64_t next = -1;
  // One microsecond before 72 h after the send, nothing expires and next names the exact deadline.
  ASSERT_EQ(ExpireReportWaits(*store_, log_, kT0 + 73 * kHour - 1, &expired, &next), S_OK);
  EXPECT_TRUE(expired.empty());
  EXPECT_EQ(next, kT0 + 73 * kHour);
  // Part 1's report counts toward delivered_parts but leaves the message waiting for part 2.
  ASSERT_TRUE(Apply(1, "+447700900123", 0x00).matched);

  // At the deadline itself the wait ends; a next of 0 means nothing else is waiting.
  ASSERT_EQ(ExpireReportWaits(*store_, log_, kT0 + 73 * kHour, &expired, &next), S_OK);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(next, 0);
  const MessageRecord m = Get(a);
  // The message stays sent rather than failing; only error and finished record that no report
  // came.
  EXPECT_EQ(m.state, "sent");
  EXPECT_EQ(m.error, "no delivery report");
  EXPECT_EQ(m.finished, kT0 + 73 * kHour);
  EXPECT_EQ(m.delivered_parts, 1u);
  std::vector<std::string> waiting;
  ASSERT_EQ(store_->WaitingForReports(&waiting), S_OK);
  // Nothing waits for reports any more, so the late report for part 2 matches nothing.
  EXPECT_TRUE(waiting.empty());
  EXPECT_FALSE(Apply(2, "+447700900123", 0x00).matched);  // too late
}

}  // namespace
}  // namespace tarvel::messages
