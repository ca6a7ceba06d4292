// Text and PDU sends against the modem simulator over a real pty.
#include <gtest/gtest.h>

#include "common/gsm_alphabet.h"
#include "common/text.h"
#include "modem/sms_send.h"
#include "scripted_port.h"
#include "sim_link.h"

namespace tarvel {
namespace {

using testing::SimLink;

TEST(SimSend, TextAndUcs2MessagesArriveWithNumberAndText) {
  SimLink m;
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(SendTextMessage(m.link, {1, 1}, u"+49 170 1234567", u"Hello world", 0), S_OK);
  ASSERT_EQ(SendPDUMessage(m.link, {1, 1}, u"+49 170 7654321", u"Gr\u00fc\u00dfe \U0001F600!"),
            S_OK);
  ASSERT_TRUE(m.sim.WaitForOutbox(2, std::chrono::seconds(5)));
  const auto outbox = m.sim.Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0].mode, "text");
  EXPECT_EQ(outbox[0].number, "491701234567");
  EXPECT_EQ(outbox[0].text, "Hello world");
  EXPECT_EQ(outbox[1].mode, "pdu");
  EXPECT_EQ(outbox[1].number, "491707654321");
  EXPECT_EQ(outbox[1].type_of_address, 0x91);
  EXPECT_EQ(outbox[1].dcs, 8);
  EXPECT_EQ(outbox[1].text,
            "Gr\xC3\xBC\xC3\x9F"
            "e \xF0\x9F\x98\x80!");
}

// The simulator reads text-mode bytes as GSM codes, as a modem under
// AT+CSCS="GSM" does: what it decodes is what the recipient would see.
TEST(SimSend, TextModeTextsArriveAsWritten) {
  // Every character of the default alphabet, but the two whose codes are line
  // control (0x08 backspace, 0x1A Ctrl-Z); the escape 0x1B is no character.
  // "@" (0x00) leads: the modem's echo of it must not hide its answer.
  std::u16string alphabet;
  for (int code = 0; code < 128; ++code) {
    if (code == 0x08 || code == 0x1A || code == 0x1B) continue;
    alphabet += static_cast<char16_t>(GsmDefaultChar(static_cast<std::uint8_t>(code)));
  }
  const std::u16string texts[] = {u"Gr\u00fc\u00dfe, se\u00f1or! 50\u00a3 @ 12:00", alphabet};
  SimLink m;
  ASSERT_TRUE(m.ok());
  for (const std::u16string& text : texts) {
    EXPECT_EQ(SendTextMessage(m.link, {1, 1}, u"+49 170 1234567", text, 0), S_OK);
  }
  ASSERT_TRUE(m.sim.WaitForOutbox(2, std::chrono::seconds(5)));
  const auto outbox = m.sim.Outbox();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(outbox[i].mode, "text");
    EXPECT_EQ(outbox[i].text, ToUtf8(texts[i]));
  }
}

TEST(SimSend, TextModeRefusesWhatOnlyPduModeCarries) {
  const std::u16string text = u"a_b@example.com $5 {ok}";
  SimLink m;
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(SendTextMessage(m.link, {1, 1}, u"+49 170 1234567", text, 0), E_INVALIDARG);
  EXPECT_TRUE(m.sim.Commands().empty());
  EXPECT_EQ(SendPDUMessage(m.link, {1, 1}, u"+49 170 1234567", text), S_OK);
  ASSERT_TRUE(m.sim.WaitForOutbox(1, std::chrono::seconds(5)));
  ASSERT_EQ(m.sim.Outbox().size(), 1u);
  EXPECT_EQ(m.sim.Outbox()[0].mode, "pdu");
  EXPECT_EQ(m.sim.Outbox()[0].text, ToUtf8(text));
}

TEST(SimSend, RefusedNumbersAndTextsNeverReachTheModem) {
  SimLink m;
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(SendTextMessage(m.link, {1, 1}, u"123\";+CMGD=1,4;\"", u"hi", 0), E_INVALIDARG);
  EXPECT_EQ(SendTextMessage(m.link, {1, 1}, u"123\rATD5", u"hi", 0), E_INVALIDARG);
  EXPECT_EQ(SendTextMessage(m.link, {1, 1}, u"123",
                            u"hi\x1A"
                            u"AT+CMGD=1,4\r",
                            0),
            E_INVALIDARG);
  EXPECT_EQ(SendTextMessage(m.link, {1, 1}, u"123", u"hi\x1B", 0), E_INVALIDARG);
  EXPECT_EQ(SendPDUMessage(m.link, {1, 1}, u"12#3", u"hi"), E_INVALIDARG);
  // The line is ordered: once this exchange is answered, anything written
  // before it has been seen by the modem.
  EXPECT_EQ(SendATCommand(m.link, "AT", "OK", 500), S_OK);
  EXPECT_EQ(m.sim.Commands(), std::vector<std::string>{"AT"});
  EXPECT_TRUE(m.sim.Outbox().empty());
}

}  // namespace
}  // namespace tarvel
