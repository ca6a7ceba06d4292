// TarvelSMSManager.Messages1 through the bus against a real server process
// and the modem simulator: what arrives at the modem, what the record says,
// which input is refused, and that a waiting client holds up nobody.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messages_client.h"
#include "messages_fixture.h"
#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;

constexpr char kNumber[] = "+491701234567";

// n characters of Cyrillic prose (every one outside the GSM alphabet but the blank).
std::string Cyrillic(std::size_t n) {
  // The loop cycles through this sentence, so any length can be made; its letters are all below
  // U+0800, which is why a two-byte UTF-8 branch is enough.
  const std::u32string words = U"Съешь же ещё этих мягких французских булок, да выпей чаю. ";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = words[i % words.size()];
    // ASCII (the blank, comma, period) goes in as one byte. Other letters become two bytes: U+0421
    // gives 0xC0|(0x421>>6)=0xD0 and 0x80|(0x421&0x3F)=0xA1.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class MessagesApi : public MessagesServerTest {
 protected:
  // Each test starts its own server from the test-hooks binary, optionally with a configured
  // simulator and extra environment.
  void Start(Env env = {}, gsmsim::Options sim = {}) {
    StartServer(TARVEL_TESTHOOKS_BINARY, std::move(sim), env);
  }
  // Lists every stored record with an empty state filter; a failed call is reported without
  // stopping the test, and the test then sees an empty list.
  std::vector<std::string> AllIds() {
    std::vector<std::string> ids;
    const CallError e = client->List("", 0, &ids);
    EXPECT_FALSE(e) << e.name << ": " << e.message;
    return ids;
  }

};

TEST_F(MessagesApi, CyrillicTextArrivesAsSixLinkedUcs2PartsWithTheirReferencesInOrder) {
  Start();
  // 400 UCS-2 characters need six concatenated parts: each holds 67 characters after the six-byte
  // header, 5×67=335 is too few, and 6×67=402 is enough.
  const std::string text = Cyrillic(400);
  const std::string id = client->SubmitOrThrow(kNumber, text);
  const MessageView m = client->WaitOrThrow(id, "final", 30s);
  EXPECT_EQ(m.state, "sent") << m.error;
  EXPECT_EQ(m.encoding, "ucs2");
  EXPECT_EQ(m.parts, 6u);
  EXPECT_EQ(m.text, text);
  EXPECT_EQ(m.number, kNumber);
  const auto outbox = server->sim().Outbox();
  ASSERT_EQ(outbox.size(), 6u);
  std::string joined;
  std::vector<std::int32_t> references;
  for (std::size_t i = 0; i < outbox.size(); ++i) {
    // Data coding scheme 8 is UCS-2; each part's header is compared as hex text.
    EXPECT_EQ(outbox[i].dcs, 8);
    // IEI 00, length 3, the shared reference, 6 parts, this part's number.
    ASSERT_EQ(outbox[i].udh.size(), 10u);
    EXPECT_EQ(outbox[i].udh.substr(0, 4), "0003");
    EXPECT_EQ(outbox[i].udh.substr(4, 2), outbox[0].udh.substr(4, 2));
    // The part number is written as a single digit after "0", which holds for the six parts here.
    EXPECT_EQ(outbox[i].udh.substr(6), "060" + std::to_string(i + 1));
    joined += outbox[i].text;
    references.push_back(outbox[i].reference);
  }
  EXPECT_EQ(joined, text);
  // The record's references must match the modem's, part by part and in send order.
  EXPECT_EQ(m.references, references);
  // Reassembled by the simulator from the headers alone: one message, whole.
  const auto messages = server->sim().Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, text);
  EXPECT_EQ(messages[0].parts, 6);
  EXPECT_EQ(messages[0].encoding, "ucs2");
  EXPECT_EQ(messages[0].references, references);
  EXPECT_EQ(messages[0].copy, 1);
}

TEST_F(MessagesApi, TwoHundredCharactersWithExtensionSymbolsAreTwoGsmParts) {
  Start();
  // The euro sign and the brackets and braces are GSM extension characters, each costing two
  // septets, so the text overruns one 160-septet message but still fits in two 153-septet parts.
  const std::string text = "Price: 5\u20AC [a] {b} " + std::string(200 - 19, 'x');
  const std::string id = client->SubmitOrThrow(kNumber, text);
  const MessageView m = client->WaitOrThrow(id, "final", 30s);
  EXPECT_EQ(m.state, "sent") << m.error;
  EXPECT_EQ(m.encoding, "gsm7");
  EXPECT_EQ(m.parts, 2u);
  const auto outbox = server->sim().Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  // Scheme 0 is the GSM default alphabet; only the first part's scheme is checked.
  EXPECT_EQ(outbox[0].dcs, 0);
  EXPECT_EQ(outbox[0].text + outbox[1].text, text);
  EXPECT_EQ(m.references, (std::vector<std::int32_t>{outbox[0].reference, outbox[1].reference}));
  const auto messages = server->sim().Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, text);
  EXPECT_EQ(messages[0].encoding, "gsm7");
  EXPECT_EQ(messages[0].references, m.references);
}

TEST_F(MessagesApi, SecondSubmitWithTheSameKeyReturnsTheFirstIdAndSendsNothing) {
  Start();
  // Options are triples of name, D-Bus type code and value; "s" makes the key a string.
  const std::string first = client->SubmitOrThrow(kNumber, "once", {{"key", "s", "order-17"}});
  client->WaitOrThrow(first, "final", 30s);
  // Repeating the key after the first message is final still returns its id, and nothing new goes
  // out or is stored.
  const std::string second = client->SubmitOrThrow(kNumber, "once", {{"key", "s", "order-17"}});
  EXPECT_EQ(second, first);
  const std::string other = client->SubmitOrThrow(kNumber, "other", {{"key", "s", "order-18"}});
  EXPECT_NE(other, first);
  client->WaitOrThrow(other, "final", 30s);
  const auto outbox = server->sim().Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0].text, "once");
  EXPECT_EQ(outbox[1].text, "other");
  // Two records exist in total, one per distinct key.
  EXPECT_EQ(AllIds().size(), 2u);
}

TEST_F(MessagesApi, TransientCmsErrorIsRetriedAndThenSent) {
  gsmsim::Options sim;
  // The simulator refuses only the first send, with the code given here; the test expects the
  // server to treat it as retryable.
  sim.faults.send_rules = {gsmsim::SendRule{1, 1, 42}};  // the first send only
  Start({}, sim);
  client->WatchSignals();
  const std::string id = client->SubmitOrThrow(kNumber, "try again");
  const MessageView m = client->WaitOrThrow(id, "final", 30s);
  // queued, sending, queued again after the refusal (nothing went out), then
  // sending and sent.
  const auto& signals = client->WaitForSignals(5, 10s);
  // Five signals are expected: queued, sending, queued again, sending, sent. Index 2 is the
  // requeue, carrying the refusal text and one attempt so far.
  ASSERT_EQ(signals.size(), 5u);
  EXPECT_EQ(signals[2].state, "queued");
  EXPECT_EQ(signals[2].details.error, "message: +CMS ERROR: 42");
  EXPECT_EQ(signals[2].details.attempts, 1u);
  EXPECT_EQ(m.state, "sent") << m.error;
  EXPECT_EQ(m.attempts, 2u);
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(server->sim().Outbox().size(), 1u);
}

TEST_F(MessagesApi, PermanentCmsErrorFailsAtOnceWithTheCodeInTheError) {
  gsmsim::Options sim;
  // Every send is refused with this code; the test expects a failure after one attempt, with no
  // retry.
  sim.faults.cms_error = 305;
  Start({}, sim);
  const std::string id = client->SubmitOrThrow(kNumber, "never");
  const MessageView m = client->WaitOrThrow(id, "final", 30s);
  EXPECT_EQ(m.state, "failed");
  EXPECT_NE(m.error.find("+CMS ERROR: 305"), std::string::npos) << m.error;
  EXPECT_EQ(m.attempts, 1u);
  EXPECT_NE(m.finished, 0);
  EXPECT_TRUE(server->sim().Outbox().empty());
}

// One refused call: a label for the failure output, the Submit arguments, and the D-Bus error name
// expected back.
struct BadInput {
  const char* name;
  const char* number;
  std::string text;
  std::vector<SubmitOption> options;
  const char* error;
};

TEST_F(MessagesApi, BadInputGetsADBusErrorAndStoresNothing) {
  Start();
  // Text and option faults map to the manager's own error names; malformed options, including
  // wrong D-Bus types and out-of-range values such as 0 or 256 parts or 0 minutes, map to
  // InvalidArgs. 11×153 GSM characters exceed ten full parts.
  const std::vector<BadInput> cases = {
      {"EmptyNumber", "", "hi", {}, "TarvelSMSManager.Error.InvalidNumber"},
      {"LettersInNumber", "+49 170 CALLME", "hi", {}, "TarvelSMSManager.Error.InvalidNumber"},
      {"MorePartsThanAllowed",
       kNumber,
       std::string(200, 'a'),
       {{"max_parts", "u", "1"}},
       "TarvelSMSManager.Error.TooLong"},
      {"MoreThanTenPartsByDefault",
       kNumber,
       std::string(11 * 153, 'a'),
       {},
       "TarvelSMSManager.Error.TooLong"},
      {"CyrillicInGsm7",
       kNumber,
       "\u0416",
       {{"encoding", "s", "gsm7"}},
       "TarvelSMSManager.Error.InvalidText"},
      {"UnknownOption",
       kNumber,
       "hi",
       {{"priority", "u", "1"}},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"OptionOfTheWrongType",
       kNumber,
       "hi",
       {{"max_parts", "s", "3"}},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"UnknownEncoding",
       kNumber,
       "hi",
       {{"encoding", "s", "latin1"}},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"NoParts",
       kNumber,
       "hi",
       {{"max_parts", "u", "0"}},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"TooManyParts",
       kNumber,
       "hi",
       {{"max_parts", "u", "256"}},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"NoValidity",
       kNumber,
       "hi",
       {{"validity_minutes", "u", "0"}},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"ReportAsString",
       kNumber,
       "hi",
       {{"delivery_report", "s", "yes"}},
       "org.freedesktop.DBus.Error.InvalidArgs"},
  };
  // Each case is checked independently, and every refusal must carry a message, not just a name.
  for (const BadInput& c : cases) {
    std::string id;
    const CallError e = client->Submit(c.number, c.text, c.options, &id);
    EXPECT_EQ(e.name, c.error) << c.name << ": " << e.message;
    EXPECT_FALSE(e.message.empty()) << c.name;
  }
  // No refused call may leave a record or reach the modem.
  EXPECT_TRUE(AllIds().empty());
  EXPECT_TRUE(server->sim().Outbox().empty());
}

TEST_F(MessagesApi, UnknownIdsAndStatesAreRefusedByName) {
  Start();
  MessageView m;
  // Get, Wait and Cancel share one error name for an unknown id.
  EXPECT_EQ(client->Get("no-such-id", &m).name, "TarvelSMSManager.Error.UnknownMessage");
  EXPECT_EQ(client->Wait("no-such-id", "sent", 10, &m).name,
            "TarvelSMSManager.Error.UnknownMessage");
  EXPECT_EQ(client->Cancel("no-such-id").name, "TarvelSMSManager.Error.UnknownMessage");
  std::vector<std::string> ids;
  // An unrecognised state filter is refused as a bad argument.
  EXPECT_EQ(client->List("done", 0, &ids).name, "org.freedesktop.DBus.Error.InvalidArgs");
  const std::string id = client->SubmitOrThrow(kNumber, "hi");
  // The test expects Wait to refuse "delivered" as a target for this message.
  EXPECT_EQ(client->Wait(id, "delivered", 10, &m).name, "org.freedesktop.DBus.Error.InvalidArgs");
  client->WaitOrThrow(id, "final", 30s);
  // Once final, a message cannot be cancelled; the error message names the id and its state.
  const CallError e = client->Cancel(id);
  EXPECT_EQ(e.name, "TarvelSMSManager.Error.NotCancellable");
  EXPECT_EQ(e.message, "message " + id + " is sent");
}

// A modem that is not registered keeps the message queued, where it can be
// cancelled; the waiting client gets the record as it stands when its time is
// up, and meanwhile another client is answered at once.
TEST_F(MessagesApi, QueuedMessageCanBeCancelledAndAWaitHoldsUpNoOtherCall) {
  gsmsim::Options sim;
  // With registration denied, nothing can be sent, so the message stays queued for the whole wait.
  sim.registration = gsmsim::Registration::Denied;
  Start({}, sim);
  const std::string id = client->SubmitOrThrow(kNumber, "not now");

  MessageView waited;
  std::chrono::steady_clock::duration wait_took{};
  // The waiter uses its own bus connection, so its blocked Wait and the Gets below are separate
  // callers.
  std::thread waiter([&] {
    MessagesClient other(server->bus_address());
    const auto start = std::chrono::steady_clock::now();
    const CallError e = other.Wait(id, "sent", 1500, &waited);
    wait_took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(e) << e.message;
  });
  MessageView now;
  // Each Get must be answered within a second while the other client's Wait is still pending.
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(client->Get(id, &now));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  waiter.join();
  // "sent" is never reached, so the Wait runs its whole 1500 ms limit and then returns the record
  // without an error.
  EXPECT_GE(wait_took, 1500ms);
  EXPECT_EQ(waited.state, "queued");
  // rfind from position 0 is a prefix test: the error must begin with "not registered".
  EXPECT_EQ(waited.error.rfind("not registered", 0), 0u) << waited.error;

  ASSERT_FALSE(client->Cancel(id));
  const MessageView m = client->WaitOrThrow(id, "final", 5s);
  EXPECT_EQ(m.state, "cancelled");
  EXPECT_NE(m.finished, 0);
  // Registering only after the cancel shows the cancelled message is not sent later; the outbox
  // holds only the next one.
  server->sim().SetRegistration(gsmsim::Registration::Home);
  const std::string next = client->SubmitOrThrow(kNumber, "now");
  client->WaitOrThrow(next, "final", 30s);
  const auto outbox = server->sim().Outbox();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].text, "now");
}

TEST_F(MessagesApi, StateChangedTellsEveryStateAndEachPartAccepted) {
  Start();
  client->WatchSignals();
  // 200 GSM characters exceed 160, so this is two 153-septet parts.
  const std::string id = client->SubmitOrThrow(kNumber, std::string(200, 'z'));
  client->WaitOrThrow(id, "final", 30s);
  const auto& signals = client->WaitForSignals(5, 10s);
  ASSERT_EQ(signals.size(), 5u);
  // Queued, then sending, then one signal per part accepted (the second also reporting the final
  // state), then the final sent.
  const std::vector<std::string> states = {"queued", "sending", "sending", "sent", "sent"};
  for (std::size_t i = 0; i < signals.size(); ++i) {
    EXPECT_EQ(signals[i].id, id);
    EXPECT_EQ(signals[i].state, states[i]) << i;
    EXPECT_EQ(signals[i].details.state, states[i]) << i;
  }
  const auto outbox = server->sim().Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  // A part signal carries the index and reference of the part just accepted; the last part's
  // signal lists every reference.
  EXPECT_EQ(signals[2].details.part, 0);
  EXPECT_EQ(signals[2].details.reference, outbox[0].reference);
  EXPECT_EQ(signals[3].details.part, 1);
  EXPECT_EQ(signals[3].details.references,
            (std::vector<std::int32_t>{outbox[0].reference, outbox[1].reference}));
  // Part -1 marks the closing signal, which belongs to no single part.
  EXPECT_EQ(signals[4].details.part, -1);
}

// An automation call between two messages of the batch: it is served, and the
// messages path runs its dialogue again afterwards (the call left the modem in
// text mode).
TEST_F(MessagesApi, AutomationSendBetweenMessagesLeavesBothPathsWorking) {
  Start();
  // Initialises the automation object before the batch begins, so its call below runs between two
  // messages.
  server->InitOrThrow();
  const std::string first = client->SubmitOrThrow(kNumber, "first");
  client->WaitOrThrow(first, "final", 30s);
  // A contract send through the automation object, with its own timeout, between two messages-path
  // sends.
  const Answer a =
      CallObject(server->client(), 60s, "SendTextMessage", "ssi", kNumber, "contract", 0);
  EXPECT_EQ(a.hr, kOk);
  const std::string second = client->SubmitOrThrow(kNumber, "second");
  const MessageView m = client->WaitOrThrow(second, "final", 30s);
  EXPECT_EQ(m.state, "sent") << m.error;
  const auto outbox = server->sim().Outbox();
  ASSERT_EQ(outbox.size(), 3u);
  // The automation send uses text mode, and the next messages-path send is in PDU mode again,
  // showing the mode is restored and not assumed.
  EXPECT_EQ(outbox[1].mode, "text");
  EXPECT_EQ(outbox[2].mode, "pdu");
  EXPECT_EQ(outbox[2].text, "second");
}

}  // namespace
}  // namespace tarvel::proof
