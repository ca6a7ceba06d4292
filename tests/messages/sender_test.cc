// The sender against the modem simulator on a pty, step by step, with the
// store in memory and the time in the test's hands.
#include "messages/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "gsm_modem_sim.h"
#include "memory_store.h"
#include "messages/encoder.h"
#include "support/fakes.h"

namespace tarvel::messages {
namespace {

using namespace std::chrono_literals;
using tarvel::testing::MemoryLog;
using testing::MemoryStore;

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kStart = 1'700'000'000LL * kSecond;

class SimPorts final : public PortSource {
 public:
  explicit SimPorts(const std::string& device) : device_(device) {}
  HRESULT AcquirePort(CSerial** port, SenderSettings* settings, std::string* error) override {
    ++acquired;
    if (unplugged) {
      *error = "port not found";
      return HRESULT_FROM_WIN32(win32::kFileNotFound);
    }
    if (!port_.IsOpen() && port_.Open(ToUtf16(device_), 0, 0, false) != 0) {
      *error = "cannot open " + device_;
      return E_FAIL;
    }
    *port = &port_;
    settings->init_string = "AT+CMEE=1;AT+CPIN=\"1234\"";
    settings->terminator = "\r";
    return S_OK;
  }
  bool unplugged = false;
  int acquired = 0;

 private:
  std::string device_;
  CSerial port_;
};

struct Change {
  std::string state;
  int part;
  bool operator==(const Change&) const = default;
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    ports = std::make_unique<SimPorts>(sim.device_path());
    config.body_deadline = 300ms;
    config.command_deadline = 1000ms;
    MakeSender();
  }
  void MakeSender() {
    sender = std::make_unique<Sender>(
        store, *ports, log, [this] { return now; }, config);
    sender->set_change_hook([this](const MessageRecord& m, int part) {
      changes.push_back({m.state, part});
    });
  }
  std::string Submit(const std::string& text, std::uint32_t validity_minutes = 0,
                     bool delivery_report = false) {
    Encoding chosen;
    std::uint32_t parts = 0;
    EXPECT_EQ(PlanMessage(text, {}, &chosen, &parts, nullptr), EncodeStatus::kOk);
    NewMessage n;
    n.number = "+491701234567";
    n.text = text;
    n.encoding = chosen == Encoding::kUcs2 ? "ucs2" : "gsm7";
    n.parts = parts;
    n.validity_minutes = validity_minutes;
    n.delivery_report = delivery_report;
    n.created = now;
    std::string id;
    bool existed = false;
    EXPECT_EQ(store.Insert(n, &id, &existed), S_OK);
    return id;
  }
  // Steps until the sender has nothing to do now; returns the last step.
  Sender::Step Drain() {
    Sender::Step step;
    for (int i = 0; i < 100; ++i) {
      step = sender->RunOnePart();
      if (step.next != Sender::Next::kNow) return step;
    }
    ADD_FAILURE() << "the sender never came to rest";
    return step;
  }
  long CountPrefix(const std::string& prefix) {
    const auto commands = sim.Commands();
    return std::count_if(commands.begin(), commands.end(),
                         [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
  long Count(const std::string& command) {
    const auto commands = sim.Commands();
    return std::count(commands.begin(), commands.end(), command);
  }

  gsmsim::Simulator sim{gsmsim::Options{}};
  std::unique_ptr<SimPorts> ports;
  MemoryStore store;
  MemoryLog log;
  std::int64_t now = kStart;
  SenderConfig config;
  std::unique_ptr<Sender> sender;
  std::vector<Change> changes;
};

TEST_F(SenderTest, TwoPartMessageIsSentWithBothReferencesInOrder) {
  const std::string text = std::string(190, 'a') + "\u20AC[]{}";  // 200 characters, 2 GSM parts
  const std::string id = Submit(text);
  EXPECT_EQ(Drain().next, Sender::Next::kIdle);
  const MessageRecord m = store.at(id);
  EXPECT_EQ(m.state, "sent");
  EXPECT_EQ(m.attempts, 1u);
  EXPECT_EQ(m.sent, kStart);
  EXPECT_EQ(m.finished, kStart);  // no report asked: final at once
  const auto outbox = sim.Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  ASSERT_EQ(m.part_records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(m.part_records[i].state, "accepted");
    EXPECT_EQ(m.part_records[i].reference, outbox[i].reference);
  }
  EXPECT_EQ(outbox[0].text + outbox[1].text, text);
  EXPECT_EQ(changes,
            (std::vector<Change>{{"sending", -1}, {"sending", 0}, {"sent", 1}, {"sent", -1}}));
}

TEST_F(SenderTest, DialogueRunsOncePerBatchAndAgainAfterThePortWasUsedElsewhere) {
  Submit("one");
  Submit("two");
  Drain();
  EXPECT_EQ(Count("ATE0"), 1);
  EXPECT_EQ(Count("AT+CMGF=0"), 1);
  Submit("three");
  sender->PortTouched();
  Drain();
  EXPECT_EQ(Count("ATE0"), 2);
  EXPECT_EQ(sim.Outbox().size(), 3u);
}

TEST_F(SenderTest, TransientCmsErrorIsRetriedAfterTheBackoff) {
  const std::string id = Submit("hello");
  gsmsim::Faults faults;
  faults.cms_error = 42;
  sim.SetFaults(faults);
  Sender::Step step = Drain();
  MessageRecord m = store.at(id);
  EXPECT_EQ(m.state, "queued");  // nothing went out: it can still be cancelled
  EXPECT_EQ(m.attempts, 1u);
  EXPECT_EQ(m.error, "message: +CMS ERROR: 42");
  EXPECT_EQ(m.part_records[0].state, "pending");
  ASSERT_EQ(step.next, Sender::Next::kAt);
  EXPECT_EQ(step.at_us, kStart + 5 * kSecond);
  EXPECT_EQ(Drain().next, Sender::Next::kAt);  // not yet due: nothing is written
  EXPECT_EQ(Count("AT+CMGS=18"), 1);

  sim.SetFaults({});
  now += 5 * kSecond;
  EXPECT_EQ(Drain().next, Sender::Next::kIdle);
  m = store.at(id);
  EXPECT_EQ(m.state, "sent");
  EXPECT_EQ(m.attempts, 2u);
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(sim.Outbox().size(), 1u);
  EXPECT_EQ(Count("ATE0"), 2);  // the dialogue again after the failure
}

TEST_F(SenderTest, PermanentCmsErrorFailsAtOnceWithTheCode) {
  const std::string id = Submit("hello");
  gsmsim::Faults faults;
  faults.cms_error = 305;
  sim.SetFaults(faults);
  EXPECT_EQ(Drain().next, Sender::Next::kIdle);
  const MessageRecord m = store.at(id);
  EXPECT_EQ(m.state, "failed");
  EXPECT_NE(m.error.find("+CMS ERROR: 305"), std::string::npos) << m.error;
  EXPECT_EQ(m.finished, kStart);
  EXPECT_EQ(m.part_records[0].state, "failed");
}

// The modem answers the body after the deadline: the part may have gone out,
// so it is never written again, and the late answer does not confuse the
// exchanges of the next message.
TEST_F(SenderTest, BodyWithoutAnswerIsUnknownOnceAndTheNextMessageStillGoesOut) {
  const std::string first = Submit("first");
  gsmsim::Faults faults;
  faults.cmgs_delay_ms = 600;
  sim.SetFaults(faults);
  sender->RunOnePart();
  EXPECT_EQ(store.at(first).state, "unknown");
  EXPECT_EQ(store.at(first).part_records[0].state, "unknown");
  ASSERT_TRUE(sim.WaitForOutbox(1, 5s));
  sim.SetFaults({});
  const std::string second = Submit("second");
  EXPECT_EQ(Drain().next, Sender::Next::kIdle);
  const MessageRecord m = store.at(second);
  EXPECT_EQ(m.state, "sent") << m.error;
  const auto outbox = sim.Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0].text, "first");
  EXPECT_EQ(outbox[1].text, "second");
  EXPECT_EQ(m.part_records[0].reference, outbox[1].reference);
  EXPECT_EQ(CountPrefix("AT+CMGS="), 2);  // "first" was written once
}

TEST_F(SenderTest, PartIsNotWrittenWhenItsRecordCannotBeSynced) {
  const std::string id = Submit("hello");
  store.update_hook = [](const MessageRecord& m) {
    return m.part_records[0].state == "written" ? E_FAIL : S_OK;
  };
  const Sender::Step step = sender->RunOnePart();
  EXPECT_EQ(step.next, Sender::Next::kAt);
  EXPECT_TRUE(sim.Outbox().empty());
  EXPECT_EQ(store.at(id).part_records[0].state, "pending");
  EXPECT_EQ(store.at(id).state, "queued");
  EXPECT_NE(store.at(id).error.find("storage"), std::string::npos) << store.at(id).error;
  store.update_hook = nullptr;
  now += 5 * kSecond;
  EXPECT_EQ(Drain().next, Sender::Next::kIdle);
  EXPECT_EQ(store.at(id).state, "sent");
  // The prompt was ended with ESC, so the next dialogue was not typed into a
  // message: one message in the outbox, the one sent afterwards.
  EXPECT_NE(sim.Transcript().find("<ESC>"), std::string::npos);
  EXPECT_EQ(sim.Outbox().size(), 1u);
}

// The disk fills while part 1 is on the wire: its acceptance cannot be
// stored. Nothing more of the message goes out until the store takes it;
// then part 1 keeps its reference and only part 2 follows.
TEST_F(SenderTest, AcceptedPartThatCannotBeStoredHoldsTheMessageAndKeepsItsReference) {
  const std::string id = Submit(std::string(200, 'a'));  // 2 parts
  bool full = false, lifted = false;
  store.update_hook = [&](const MessageRecord& m) -> HRESULT {
    if (lifted) return S_OK;
    if (full) return HRESULT_FROM_WIN32(win32::kDiskFull);
    full = m.part_records[0].state == "written";  // this one still fits
    return S_OK;
  };
  sender->RunOnePart();
  EXPECT_EQ(sender->RunOnePart().next, Sender::Next::kAt);
  EXPECT_EQ(sim.Outbox().size(), 1u);
  EXPECT_EQ(CountPrefix("AT+CMGS="), 1);  // part 2 not even started
  EXPECT_EQ(store.at(id).part_records[0].state, "written");

  lifted = true;
  now += 5 * kSecond;
  EXPECT_EQ(Drain().next, Sender::Next::kIdle);
  const MessageRecord m = store.at(id);
  EXPECT_EQ(m.state, "sent") << m.error;
  const auto outbox = sim.Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(m.part_records[i].state, "accepted");
    EXPECT_EQ(m.part_records[i].reference, outbox[i].reference);
  }
}

// What a crash leaves: part 1 accepted, part 2 written without an answer
// (made unknown at start), part 3 pending. Only part 3 goes out.
TEST_F(SenderTest, AfterACrashOnlyPendingPartsGoOutAndTheMessageEndsUnknown) {
  const std::string id = Submit(std::string(400, 'x'));  // 3 parts
  MessageRecord m = store.at(id);
  ASSERT_EQ(m.parts, 3u);
  m.state = "sending";
  m.attempts = 1;
  m.part_records[0].state = "accepted";
  m.part_records[0].reference = 200;
  m.part_records[1].state = "unknown";
  ASSERT_EQ(store.Update(m), S_OK);
  EXPECT_EQ(Drain().next, Sender::Next::kIdle);
  m = store.at(id);
  EXPECT_EQ(m.state, "unknown");
  EXPECT_EQ(m.part_records[2].state, "accepted");
  EXPECT_EQ(m.part_records[0].reference, 200);
  const auto outbox = sim.Outbox();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].text, std::string(400 - 2 * 153, 'x'));
  EXPECT_NE(m.error.find("part 2"), std::string::npos) << m.error;
}

TEST_F(SenderTest, HeadOfTheQueueInBackoffHoldsBackTheMessagesBehindIt) {
  const std::string first = Submit("first");
  ports->unplugged = true;
  ASSERT_EQ(sender->RunOnePart().next, Sender::Next::kAt);
  const std::string second = Submit("second");
  ports->unplugged = false;
  const Sender::Step step = Drain();
  EXPECT_EQ(step.next, Sender::Next::kAt);
  EXPECT_EQ(step.at_us, kStart + 5 * kSecond);
  EXPECT_TRUE(sim.Outbox().empty());
  now = step.at_us;
  Drain();
  const auto outbox = sim.Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0].text, "first");
}

TEST_F(SenderTest, BackoffGrowsThenRepeatsUntilTheValidityRunsOut) {
  const std::string id = Submit("hello", 120);  // two hours
  ports->unplugged = true;
  std::vector<std::int64_t> waits;
  for (;;) {
    const Sender::Step step = sender->RunOnePart();
    if (step.next != Sender::Next::kAt) break;
    waits.push_back((step.at_us - now) / kSecond);
    now = step.at_us;
  }
  // 5 s, 30 s, 2 min, 10 min, then every 30 min; the last wait ends where
  // the validity ends, and the message fails there without another try.
  const std::vector<std::int64_t> want = {5, 30, 120, 600, 1800, 1800, 1800, 7200 - 6155};
  EXPECT_EQ(waits, want);
  const MessageRecord m = store.at(id);
  EXPECT_EQ(m.state, "failed");
  EXPECT_EQ(m.error, "validity period ran out; last failure: no port: port not found");
  EXPECT_EQ(m.attempts, 8u);
  EXPECT_EQ(m.finished, kStart + 7200 * kSecond);
}

TEST_F(SenderTest, SilentModemIsTransient) {
  const std::string id = Submit("hello");
  gsmsim::Faults faults;
  faults.silent = true;
  sim.SetFaults(faults);
  const Sender::Step step = sender->RunOnePart();
  EXPECT_EQ(step.next, Sender::Next::kAt);
  const MessageRecord m = store.at(id);
  EXPECT_EQ(m.state, "queued");
  EXPECT_EQ(m.error, "AT+CMGF?: no answer within 1000 ms");
}

TEST_F(SenderTest, NotRegisteredIsTransient) {
  const std::string id = Submit("hello");
  sim.SetRegistration(gsmsim::Registration::Denied);
  EXPECT_EQ(sender->RunOnePart().next, Sender::Next::kAt);
  EXPECT_EQ(store.at(id).error.rfind("not registered", 0), 0u) << store.at(id).error;
  sim.SetRegistration(gsmsim::Registration::Home);
  now += 5 * kSecond;
  Drain();
  EXPECT_EQ(store.at(id).state, "sent");
}

// Delivery reports: the routing is set up after the dialogue only when a
// report is asked or awaited, and again after another client used the port.
TEST_F(SenderTest, ReportRoutingFollowsTheMessagesThatAskForReports) {
  Submit("no report");
  Drain();
  EXPECT_EQ(CountPrefix("AT+CNMI"), 0);
  EXPECT_EQ(CountPrefix("AT+CSMS"), 0);

  const std::string id = Submit(std::string(200, 'r'), 0, true);  // two parts
  Drain();
  const MessageRecord m = store.at(id);
  EXPECT_EQ(m.state, "sent");
  EXPECT_EQ(m.finished, 0);  // waits for its reports
  const auto outbox = sim.Outbox();
  ASSERT_EQ(outbox.size(), 3u);
  EXPECT_FALSE(outbox[0].status_report);
  EXPECT_TRUE(outbox[1].status_report);
  EXPECT_TRUE(outbox[2].status_report);
  // Routed once, before the first part; the modem is at service 0 already,
  // which needs no acknowledgement.
  EXPECT_EQ(Count("AT+CSMS=?"), 1);
  EXPECT_EQ(Count("AT+CSMS?"), 1);
  EXPECT_EQ(CountPrefix("AT+CSMS="), 1);
  EXPECT_EQ(Count("AT+CNMI=2,0,0,1,0"), 1);
  EXPECT_TRUE(sender->reports_routed());
  EXPECT_FALSE(sender->reports_need_ack());

  // Another client used the port: while a message waits, a message without
  // a report of its own routes them again (its dialogue may have reset them),
  // without asking the test forms again.
  sender->PortTouched();
  Submit("no report either");
  Drain();
  EXPECT_EQ(Count("AT+CNMI=2,0,0,1,0"), 2);
  EXPECT_EQ(Count("AT+CSMS=?"), 1);

  // Between parts the owner restores it, in PDU mode, without a dialogue.
  sender->PortTouched();
  EXPECT_FALSE(sender->reports_routed());
  const long dialogues = Count("ATE0");
  const long pdu_modes = Count("AT+CMGF=0");
  EXPECT_TRUE(sender->TendReports(1));
  EXPECT_TRUE(sender->reports_routed());
  EXPECT_EQ(Count("AT+CNMI=2,0,0,1,0"), 3);
  EXPECT_EQ(Count("AT+CMGF=0"), pdu_modes + 1);
  EXPECT_EQ(Count("ATE0"), dialogues);
  EXPECT_EQ(Count("AT+CNMA"), 0);       // service 0: nothing to acknowledge
  EXPECT_TRUE(sender->TendReports(0));  // in force: nothing written
  EXPECT_EQ(Count("AT+CNMI=2,0,0,1,0"), 3);

  ports->unplugged = true;
  sender->PortTouched();
  EXPECT_FALSE(sender->TendReports(0));
}

}  // namespace
}  // namespace tarvel::messages
