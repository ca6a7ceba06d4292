// Delivery reports against the modem simulator, without the bus: the sender
// sets the routing up, the port's read tap hands every byte to the report
// scanner whoever reads it, and the reports are applied to the SQLite store
// and acknowledged between parts, as the server's loop does it.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"
#include "gsm_modem_sim.h"
#include "messages/encoder.h"
#include "messages/reports.h"
#include "messages/sender.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace tarvel::messages {
namespace {

using namespace std::chrono_literals;
using tarvel::testing::MemoryLog;

constexpr std::int64_t kStart = 1'700'000'000LL * 1'000'000;
constexpr char kNumber[] = "+491701234567";

class SimPort final : public PortSource {
 public:
  explicit SimPort(const std::string& device) : device_(device) {}
  HRESULT AcquirePort(CSerial** port, SenderSettings* settings, std::string*) override {
    if (!port_.IsOpen() && port_.Open(ToUtf16(device_), 0, 0, false) != 0) return E_FAIL;
    *port = &port_;
    settings->init_string = "AT+CMEE=1";
    return S_OK;
  }
  CSerial port_;

 private:
  std::string device_;
};

class ReportsSim {
 public:
  explicit ReportsSim(gsmsim::Options options) : sim_(std::move(options)) {
    std::string error;
    EXPECT_TRUE(sim_.Start(&error)) << error;
    ports_ = std::make_unique<SimPort>(sim_.device_path());
    HRESULT hr = S_OK;
    store_ = OpenSqliteStore(dir_.File("ROZAzo.db"), &hr);
    EXPECT_NE(store_, nullptr) << ToHex(hr);
    SenderConfig config;
    config.command_deadline = 2000ms;
    config.body_deadline = 2000ms;
    sender_ = std::make_unique<Sender>(
        *store_, *ports_, log_, [] { return kStart; }, config);
    ports_->port_.set_read_tap([this](std::string_view bytes) { scanner_.Feed(bytes); });
  }

  std::string Submit(const std::string& text) {
    Encoding chosen;
    NewMessage n;
    n.number = kNumber;
    n.text = text;
    EXPECT_EQ(PlanMessage(text, {}, &chosen, &n.parts, nullptr), EncodeStatus::kOk);
    n.encoding = chosen == Encoding::kUcs2 ? "ucs2" : "gsm7";
    n.delivery_report = true;
    n.created = kStart;
    std::string id;
    bool existed = false;
    EXPECT_EQ(store_->Insert(n, &id, &existed), S_OK);
    return id;
  }

  void SendAll() {
    for (int i = 0; i < 50; ++i) {
      const Sender::Step step = sender_->RunOnePart();
      Apply();
      if (step.next != Sender::Next::kNow) return;
    }
    ADD_FAILURE() << "the sender never came to rest";
  }

  // What the server's loop does while idle: read what the port brings, apply
  // the reports found (whoever read them) and acknowledge them.
  void Pump(std::chrono::milliseconds limit) {
    pollfd p{ports_->port_.PortHandle, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      char buf[256];
      std::uint32_t n = 0;
      while (ports_->port_.Read(buf, sizeof buf, &n, nullptr, kInfinite) == 0 && n > 0) {
      }
    }
    Apply();
  }

  // Pumps until the message is final or the time is up.
  MessageRecord PumpUntilFinal(const std::string& id, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const MessageRecord m = Get(id);
      if (m.finished != 0 || std::chrono::steady_clock::now() > end) return m;
      Pump(100ms);
    }
  }

  MessageRecord Get(const std::string& id) {
    MessageRecord m;
    bool found = false;
    EXPECT_EQ(store_->Get(id, &m, &found), S_OK);
    return m;
  }

  gsmsim::Simulator sim_;
  std::vector<std::uint32_t> delivered_parts;  // as each applied report left it
  std::vector<int> parts_reported;
  MemoryLog log_;
  std::unique_ptr<Sender> sender_;

 private:
  void Apply() {
    unsigned acks = 0;
    for (const Unsolicited& u : scanner_.Take()) {
      ++acks;
      StatusReport r;
      if (!ParseCds(u, &r)) continue;
      AppliedReport a;
      EXPECT_EQ(ApplyStatusReport(*store_, log_, r, kStart, &a), S_OK);
      if (!a.matched) continue;
      delivered_parts.push_back(a.message.delivered_parts);
      parts_reported.push_back(static_cast<int>(a.part));
    }
    if (acks > 0) {
      EXPECT_TRUE(sender_->TendReports(acks));
    }
  }

  testing::TempDir dir_;
  std::unique_ptr<SimPort> ports_;
  std::unique_ptr<MessageStore> store_;
  ReportScanner scanner_;
};

std::vector<std::string> States(const gsmsim::Simulator& sim) {
  std::vector<std::string> out;
  for (const gsmsim::StatusReportEntry& e : sim.StatusReports()) out.push_back(e.state);
  return out;
}

// The reports come right after each +CMGS reply: the next part's exchange
// reads them and must neither take them for its answer nor lose them.
TEST(ReportsSim, ThreePartsDeliveredWhileTheirReportsCrossTheNextPartsExchanges) {
  ReportsSim t{gsmsim::Options{}};
  const std::string id = t.Submit(std::string(400, 'd'));  // three GSM parts
  t.SendAll();
  const MessageRecord m = t.PumpUntilFinal(id, 5s);
  EXPECT_EQ(m.state, "delivered") << m.error;
  EXPECT_EQ(m.delivered_parts, 3u);
  EXPECT_EQ(t.delivered_parts, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(t.parts_reported, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(t.sim_.Outbox().size(), 3u);  // every part once: nothing was disturbed
  EXPECT_EQ(States(t.sim_), (std::vector<std::string>{"written", "written", "written"}));
  const std::vector<std::string> commands = t.sim_.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+CNMA"), 0);
}

// A part that failed for good makes the message undeliverable at once, even
// while it is still sending: the parts after it could never make it whole.
TEST(ReportsSim, APermanentFailureOfTheFirstPartStopsTheMessage) {
  gsmsim::Options options;
  options.report_options.parts = {{1, {0x41}, -1}};
  ReportsSim t{options};
  const std::string id = t.Submit(std::string(400, 'u'));
  t.SendAll();
  const MessageRecord m = t.PumpUntilFinal(id, 5s);
  EXPECT_EQ(m.state, "undeliverable");
  EXPECT_EQ(m.error, "part 1 of 3 not delivered: incompatible destination (status 0x41)");
  EXPECT_EQ(m.part_records[0].status, 0x41);
  EXPECT_LT(t.sim_.Outbox().size(), 3u);  // the last part never went out
  EXPECT_EQ(m.part_records[2].state, "pending");
}

// A modem that offers only service 1: every report must be acknowledged
// (the next one comes only then), or the modem stops routing them.
TEST(ReportsSim, UnderServiceOneEveryReportIsAcknowledged) {
  gsmsim::Options options;
  options.offers.csms_service = {1};
  options.report_options.ack_timeout_ms = 3000;
  ReportsSim t{options};
  const std::string id = t.Submit(std::string(400, 'a'));
  t.SendAll();
  const MessageRecord m = t.PumpUntilFinal(id, 8s);
  EXPECT_EQ(m.state, "delivered") << m.error;
  EXPECT_EQ(States(t.sim_),
            (std::vector<std::string>{"acknowledged", "acknowledged", "acknowledged"}));
}

// A modem that cannot route reports to us: the message still goes out and
// waits (its report cannot come); the reason is in the log.
TEST(ReportsSim, WithoutDsOneTheMessageIsSentAndTheReasonLogged) {
  gsmsim::Options options;
  options.offers.cnmi_ds = {0, 2};
  ReportsSim t{options};
  const std::string id = t.Submit("no route");
  t.SendAll();
  EXPECT_EQ(t.Get(id).state, "sent");
  EXPECT_EQ(t.Get(id).finished, 0);
  EXPECT_TRUE(t.sim_.WaitForStatusReports(1, 5s));
  EXPECT_EQ(States(t.sim_), std::vector<std::string>{"not routed"});
  const auto& lines = t.log_.lines;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Error: delivery reports: the modem offers no ds=1", 0) == 0;
  }));
}

}  // namespace
}  // namespace tarvel::messages
