// Text and PDU sends against the modem simulator over a real pty.
#include <gtest/gtest.h>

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
