// Sends as the messages path needs them seen: concatenated parts joined into
// messages, copies counted, TP-MR assignment, and the send rules that fail,
// delay or lose chosen sends.
#include "sim_fixture.h"

namespace gsmsim::testing {
namespace {

using tarvel::testing::ReadFile;

// The final reply to a send with reference mr, e.g. Cmgs(1) is "\r\n+CMGS: 1\r\n\r\nOK\r\n".
std::string Cmgs(int mr) {
  return "\r\n+CMGS: " + std::to_string(mr) + "\r\n\r\nOK\r\n";
}

// Splits on LF. Text after the last LF is not returned, so a trailing newline adds no empty line,
// but an unterminated last line is dropped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Substring checks on one JSON line, so field order and extra fields do not matter.
void ExpectFields(const std::string& json, std::initializer_list<const char*> fields) {
  for (const char* f : fields) EXPECT_NE(json.find(f), std::string::npos) << f << " in " << json;
}

// Two UCS2 parts of reference 7 (UDHI set): part 1 with a relative validity of
// one day (A7), part 2 asking for a status report; "c" and U+1F600 as a surrogate pair.
const std::string kPart1 = "005100048121430008A70A05000307020100610062";
const std::string kPart2 = "0061000481214300080C0500030702020063D83DDE00";

TEST_F(SimTest, ConcatenatedPartsAreJoinedAndRepeatedPartsCounted) {
  Start();
  Prepare({});
  // Part 2 alone is accepted and gets reference 1, but makes no message until part 1 is in.
  ASSERT_EQ(SendPdu(kPart2), Cmgs(1));
  EXPECT_TRUE(sim->Messages().empty());
  ASSERT_EQ(SendPdu(kPart1), Cmgs(2));
  std::vector<Message> messages = sim->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "abc\U0001F600");
  EXPECT_EQ(messages[0].number, "1234");
  EXPECT_EQ(messages[0].encoding, "ucs2");
  EXPECT_EQ(messages[0].parts, 2);
  EXPECT_EQ(messages[0].concat_reference, 7);
  EXPECT_EQ(messages[0].references, (std::vector<int>{2, 1}));  // in part order
  EXPECT_FALSE(messages[0].status_report);                      // part 1 did not ask

  std::vector<OutboxEntry> out = sim->Outbox();
  ASSERT_EQ(out.size(), 2u);
  // The first outbox entry is part 2, sent first; its concat reference and total must match the
  // joined message's.
  EXPECT_EQ(std::tie(out[0].concat_reference, out[0].concat_total, out[0].concat_index),
            std::tie(messages[0].concat_reference, messages[0].parts, out[0].concat_index));
  EXPECT_EQ(out[0].concat_index, 2);
  EXPECT_TRUE(out[0].status_report);
  EXPECT_EQ(out[1].validity_minutes, 24 * 60);

  ASSERT_EQ(SendPdu(kPart2), Cmgs(3));  // part 2 again: a copy, not a new message
  // The part's text counts 2 copies while the joined message stays at 1 copy and no second message
  // appears.
  EXPECT_EQ(sim->PartCopies("c\U0001F600"), 2);
  EXPECT_EQ(sim->Outbox().back().copy, 2);
  EXPECT_EQ(sim->MessageCopies("abc\U0001F600"), 1);
  EXPECT_EQ(sim->Messages().size(), 1u);

  // One line per accepted send, so three; parts[1] is part 1, sent second.
  std::vector<std::string> parts = Lines(ReadFile(dir.File("outbox.jsonl")));
  ASSERT_EQ(parts.size(), 3u);
  ExpectFields(parts[1], {"\"encoding\":\"ucs2\"", "\"concat_reference\":7", "\"concat_bits\":8",
                          "\"concat_total\":2", "\"concat_index\":1", "\"status_report\":false",
                          "\"validity_format\":\"relative\"", "\"validity\":167",
                          "\"validity_minutes\":1440", "\"reference\":2", "\"copy\":1"});
  ExpectFields(parts[2], {"\"concat_index\":2", "\"status_report\":true",
                          "\"validity_format\":\"none\"", "\"reference\":3", "\"copy\":2"});
  std::vector<std::string> whole = Lines(ReadFile(dir.File("messages.jsonl")));
  ASSERT_EQ(whole.size(), 1u);
  ExpectFields(whole[0], {"\"text\":\"abc\U0001F600\"", "\"number\":\"1234\"", "\"parts\":2",
                          "\"concat_reference\":7", "\"references\":[2,1]", "\"copy\":1"});
}

TEST_F(SimTest, TextModeSendCarriesCsmpSettings) {
  Start();
  // First octet 0x31: status report asked, relative validity 0x47 (6 h); DCS 8.
  Prepare({"AT+CMGF=1", "AT+CSMP=49,71,0,8", "AT+CSCS=\"UCS2\""});
  ASSERT_EQ(SendText("0041", "0030003100370030"), Cmgs(1));
  OutboxEntry e = sim->Outbox().at(0);
  EXPECT_EQ(e.text, "A");
  EXPECT_EQ(e.encoding, "ucs2");
  EXPECT_TRUE(e.status_report);
  EXPECT_EQ(e.validity_minutes, 6 * 60);
  EXPECT_EQ(sim->Messages().at(0).text, "A");
}

TEST_F(SimTest, ReferencesStartWhereToldAndWrapAt256) {
  Options o;
  o.first_reference = 254;
  Start(o);
  Prepare({"AT+CMGF=1"});
  // Starting at 254, the third send wraps to 0: references run 254, 255, 0, 1.
  for (int mr : {254, 255, 0, 1}) EXPECT_EQ(SendText("x"), Cmgs(mr));
  EXPECT_EQ(sim->Outbox().at(2).reference, 0);
}

// One rule row. In every row, four sends in turn must each give the listed outcome.
struct RuleCase {
  const char* name;
  std::vector<SendRule> rules;
  std::vector<int> outcomes;  // per send: 0 accepted, else the +CMS ERROR code
};

// A rule covers sends first through last, counted from 1; last 0 leaves it open-ended. In the last
// row send 2 matches both rules and gets 42 from the one listed first.
const RuleCase kRules[] = {
    {"nth_send", {{.first = 2, .last = 2, .cms_error = 42}}, {0, 42, 0, 0}},
    {"every_send_from_n_on", {{.first = 3, .last = 0, .cms_error = 500}}, {0, 0, 500, 500}},
    {"first_n_sends", {{.first = 1, .last = 2, .cms_error = 42}}, {42, 42, 0, 0}},
    {"first_covering_rule_wins",
     {{.first = 2, .last = 2, .cms_error = 42}, {.first = 1, .last = 0, .cms_error = 500}},
     {500, 42, 500, 500}},
};

class SendRules : public SimTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(SendRules, FailTheChosenSendsAndCountAgainAfterSetFaults) {
  Options o;
  o.faults.send_rules = GetParam().rules;
  Start(o);
  Prepare({"AT+CMGF=1"});
  int mr = 1;
  // mr is captured by reference and moves on only for accepted sends, so each accepted send
  // expects the next reference.
  auto expect_send = [&](int outcome) {
    std::string want =
        outcome == 0 ? Cmgs(mr++) : "\r\n+CMS ERROR: " + std::to_string(outcome) + "\r\n";
    EXPECT_EQ(SendText("x"), want);
  };
  for (int outcome : GetParam().outcomes) expect_send(outcome);
  // After SetFaults counting starts over, so the next send must answer as the first did.
  sim->SetFaults(o.faults);
  expect_send(GetParam().outcomes[0]);
  // A failed send used no reference: the network never saw it.
  EXPECT_EQ(static_cast<int>(sim->Outbox().size()), mr - 1);
}

INSTANTIATE_TEST_SUITE_P(Table, SendRules, ::testing::ValuesIn(kRules),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, LostReplyLeavesTheMessageSentAndTheModemListening) {
  Options o;
  // The first send reaches the outbox, but no reply is written for it.
  o.faults.send_rules = {{.first = 1, .last = 1, .never = true}};
  Start(o);
  Prepare({"AT+CMGF=1"});
  ASSERT_EQ(line->Exchange("AT+CMGS=\"0170\"", "> "), "\r\n> ");
  line->Send("lost\x1A");
  // Waits on the outbox instead of the line, since no reply will come.
  ASSERT_TRUE(sim->WaitForOutbox(1, std::chrono::seconds(3)));
  EXPECT_EQ(line->Exchange("AT"), "\r\nOK\r\n");  // no +CMGS came before it
  // The lost send still used reference 1, so the next one gets 2.
  EXPECT_EQ(SendText("next"), Cmgs(2));
  EXPECT_EQ(sim->PartCopies("lost"), 1);
  EXPECT_EQ(sim->Outbox().at(0).reference, 1);
}

TEST_F(SimTest, HangupAfterTheBodySendsTheMessageWithoutAReplyAndClosesThePty) {
  Options o;
  o.faults.send_rules = {{.first = 1, .last = 1, .hangup = true}};
  Start(o);
  Prepare({"AT+CMGF=1"});
  ASSERT_EQ(line->Exchange("AT+CMGS=\"0170\"", "> "), "\r\n> ");
  line->Send("gone\x1A");
  EXPECT_EQ(line->ReadFinal(), "");  // no +CMGS before the line dropped
  EXPECT_TRUE(line->WaitForHangup(std::chrono::seconds(3)));
  EXPECT_EQ(sim->PartCopies("gone"), 1);

  sim->SetFaults(Faults{});
  // The old line is gone after the hang-up, so a new ModemLine opens the device path again; the
  // reply on this line includes the command's echo.
  line = std::make_unique<ModemLine>(sim->device_path());
  EXPECT_EQ(line->Exchange("AT"), "AT\r\r\nOK\r\n");
}

TEST_F(SimTest, DelayedReplyCoversOnlyTheChosenSend) {
  Options o;
  // Only the second send's reply is held, by 400 ms.
  o.faults.send_rules = {{.first = 2, .last = 2, .delay_ms = 400}};
  Start(o);
  Prepare({"AT+CMGF=1"});
  EXPECT_EQ(SendText("fast"), Cmgs(1));
  ASSERT_EQ(line->Exchange("AT+CMGS=\"0170\"", "> "), "\r\n> ");
  line->Send("slow\x1A");
  // A 200 ms read sees nothing while the delay lasts; the next read gets the reply.
  EXPECT_EQ(line->ReadFinal(std::chrono::milliseconds(200)), "");
  EXPECT_EQ(line->ReadFinal(), Cmgs(2));
  EXPECT_EQ(sim->Outbox().size(), 2u);  // there by the time the reply is
  EXPECT_EQ(SendText("fast again"), Cmgs(3));
}

}  // namespace
}  // namespace gsmsim::testing
