// The simulator's SMS-SUBMIT decoder against PDUs from two independent
// sources: gammu's encoder (captured from a simulator transcript) and PDUs
// put together field by field after 3GPP TS 23.040, 9.2.2.2 and 9.2.3.
#include "pdu.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace gsmsim {
namespace {

struct DecodeCase {
  const char* name;
  std::string hex;
  std::string number;
  int type_of_address;
  int dcs;
  std::string text;
  std::string udh;
  std::string smsc;
  int concat_reference = -1;
  int concat_total = 0;
  int concat_index = 0;
};

// The announced AT+CMGS length: the PDU's octets after the SMSC part.
int TpduLength(const std::string& hex) {
  int smsc = std::stoi(hex.substr(0, 2), nullptr, 16);
  return static_cast<int>(hex.size() / 2) - 1 - smsc;
}

const DecodeCase kCases[] = {
    // gammu 1.42, "sendsms TEXT": SMSC from AT+CSCA?, relative validity FF.
    {"gammu_7bit_even_number", "079194710167000011000C819471103254760000FF0BC8329BFD06DDDF723619",
     "491701234567", 0x81, 0x00, "Hello world", "", "491710760000"},
    {"gammu_7bit_extension_table_plus_number",
     "079194710167000011000A9194711032540000FF261B14352CB797D99B1468FC9ED3E7A0DAA60CDAF0DEEB8D0FB4E"
     "9"
     "6D281BE0E6B57901",
     "4917012345", 0x91, 0x00, "{Tarvel} costs 5\u20AC [ok] ~^|\\\\", "", "491710760000"},
    {"gammu_ucs2_non_bmp_odd_number",
     "079194710167000011000B819471103254F60008FF140047007200FC00DF00650020D83DDE00002020AC",
     "49170123456", 0x81, 0x08, "Gr\u00FC\u00DFe \U0001F600 \u20AC", "", "491710760000"},
    {"gammu_7bit_concatenated_part_with_fill_bit",
     "079194710167000051000C819471103254760000FF120500033702026031D98C56B3DD703917", "491701234567",
     0x81, 0x00, "0123456789.", "0003370202", "491710760000", 0x37, 2, 2},
    {"gammu_ucs2_concatenated_part_with_non_bmp",
     "079194710167000051000A8194711032540008FF8C050003380201005A0077006500690020005400650069006C00"
     "65003A00200047007200FC00DF006500200061007500730020004B00F6006C006E0020D83DDE0000200075006E00"
     "640020006E006F006300680020006D00650068007200200054006500780074002C002000640061006D0069007400"
     "200064006900650020004E006100630068007200690063",
     "4917012345", 0x81, 0x08,
     "Zwei Teile: Gr\u00FC\u00DFe aus K\u00F6ln \U0001F600 und noch mehr Text, damit die Nachric",
     "0003380201", "491710760000", 0x38, 2, 1},
    // Field by field: status report requested, no validity period, UCS2.
    {"status_report_even_number", "0021000A912143658709000806006100620063", "1234567890", 0x91,
     0x08, "abc", "", ""},
    {"status_report_odd_number_filler", "002100099121436587F9000806006100620063", "123456789", 0x91,
     0x08, "abc", "", ""},
    // Relative validity period (one octet) and 7-bit packing of ten septets.
    {"relative_validity_7bit", "0011000B916407281553F80000AA0AE8329BFD4697D9EC37", "46708251358",
     0x91, 0x00, "hellohello", "", ""},
    // Absolute validity period: seven octets to step over.
    {"absolute_validity", "0019000481214300002110621100000002E834", "1234", 0x81, 0x00, "hi", "",
     ""},
    // Alphanumeric address (type of number 101): septets in the semi-octets.
    {"alphanumeric_address",
     "0001000BD0D4B0DC5E66030000"
     "02E834",
     "Tarvel", 0xD0, 0x00, "hi", "", ""},
    // Six header octets are 48 bits: one fill bit, the text starts at septet 7.
    {"udh_fill_bits_7bit", "00410004812143000009050003AA02019069", "1234", 0x81, 0x00, "Hi",
     "0003AA0201", "", 0xAA, 2, 1},
    // The same header before an escape pair: the fill bit, then 1B 65 from bit 49.
    {"udh_fill_bits_before_escape", "00410004812143000009050003AA02013665", "1234", 0x81, 0x00,
     "\u20AC", "0003AA0201", "", 0xAA, 2, 1},
    // A 16-bit reference (IEI 08): seven header octets are eight septets, no fill bits.
    {"udh_16bit_reference_no_fill", "0041000481214300000A06080412340302C834", "1234", 0x81, 0x00,
     "Hi", "080412340302", "", 0x1234, 3, 2},
    // Coding group 1111 with bit 2 set: 8-bit data, shown as ISO 8859-1.
    {"dcs_group_f_8bit", "0001000481214300F60241FF", "1234", 0x81, 0xF6, "A\u00FF", "", ""},
    // A lone high surrogate is not dropped silently.
    {"ucs2_lone_surrogate",
     "000100048121430008"
     "04D83D0041",
     "1234", 0x81, 0x08, "\uFFFDA", "", ""},
};

class SubmitDecodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SubmitDecodes, FieldsAndTextMatchTheEncoder) {
  const DecodeCase& c = GetParam();
  Submit s;
  std::string why;
  ASSERT_TRUE(DecodeSubmit(c.hex, TpduLength(c.hex), &s, &why)) << why;
  EXPECT_EQ(s.number, c.number);
  EXPECT_EQ(s.type_of_address, c.type_of_address);
  EXPECT_EQ(s.dcs, c.dcs);
  EXPECT_EQ(s.text, c.text);
  EXPECT_EQ(BytesToHex(s.udh), c.udh);
  EXPECT_EQ(s.smsc, c.smsc);
  EXPECT_EQ(s.concatenation.reference, c.concat_reference);
  EXPECT_EQ(s.concatenation.total, c.concat_total);
  EXPECT_EQ(s.concatenation.index, c.concat_index);
}

INSTANTIATE_TEST_SUITE_P(Table, SubmitDecodes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SubmitDecode, LowerCaseHexIsAccepted) {
  Submit s;
  std::string why;
  EXPECT_TRUE(DecodeSubmit("0021000a912143658709000806006100620063", 18, &s, &why)) << why;
  EXPECT_EQ(s.text, "abc");
  EXPECT_TRUE(s.status_report);
}

struct BadCase {
  const char* name;
  std::string hex;
  int length;
};

const BadCase kBad[] = {
    {"empty", "", 0},
    {"odd_hex_digits", "0021000A91214365870900080600610062006", 18},
    {"not_hex", "0021000A9121436587090008060061006200G3", 18},
    {"announced_length_short", "0021000A912143658709000806006100620063", 17},
    {"announced_length_long", "0021000A912143658709000806006100620063", 19},
    {"trailing_octet", "0021000A91214365870900080600610062006300", 19},
    {"user_data_shorter_than_udl", "0021000A912143658709000808006100620063", 18},
    {"septets_shorter_than_udl", "0011000B916407281553F80000AA0BE8329BFD4697D9EC37", 23},
    {"sms_deliver_not_submit", "0004000A912143658709000806006100620063", 18},
    {"odd_number_without_f_filler", "00210009912143658709000806006100620063", 18},
    {"udh_longer_than_user_data",
     "00410004812143000809"
     "0A0003AA0201004100",
     18},
    {"information_element_past_header",
     "0041000481214300080A"
     "050004AA020100410042",
     19},
    {"ucs2_over_140_octets",
     "000100048121430008"
     "8E" +
         std::string(284, '0'),
     151},
    {"address_over_20_digits", "0001001681" + std::string(22, '1') + "000000", 18},
};

class MalformedPdu : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedPdu, IsRefused) {
  Submit s;
  std::string why;
  EXPECT_FALSE(DecodeSubmit(GetParam().hex, GetParam().length, &s, &why));
  EXPECT_FALSE(why.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedPdu, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConcatCase {
  const char* name;
  std::string udh;
  Concatenation want;
};

const ConcatCase kConcat[] = {
    {"eight_bit", "0003AA0201", {0xAA, 8, 2, 1}},
    {"sixteen_bit", "080412340302", {0x1234, 16, 3, 2}},
    {"after_another_element", "0A02000000030B0303", {0x0B, 8, 3, 3}},
    {"index_zero_ignored", "0003AA0200", {}},
    {"index_above_total_ignored", "0003AA0203", {}},
    {"total_zero_ignored", "0003AA0000", {}},
    {"wrong_element_length_ignored", "0004AA020100", {}},
    {"element_past_the_header", "0003AA02", {}},
    {"none", "", {}},
};

class ConcatenationElement : public ::testing::TestWithParam<ConcatCase> {};

TEST_P(ConcatenationElement, IsFoundOrIgnoredAsAReceiverWould) {
  Bytes udh;
  ASSERT_TRUE(HexToBytes(GetParam().udh, &udh));
  Concatenation c = FindConcatenation(udh);
  const Concatenation& w = GetParam().want;
  EXPECT_EQ(std::tie(c.reference, c.bits, c.total, c.index),
            std::tie(w.reference, w.bits, w.total, w.index));
}

INSTANTIATE_TEST_SUITE_P(Table, ConcatenationElement, ::testing::ValuesIn(kConcat),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelativeValidity, EachRangeOfTheOctetHasItsOwnStep) {
  // 23.040 9.2.3.12.1: 5-minute steps to 12 h, 30-minute steps to 24 h, days to 30, then weeks.
  const std::pair<int, int> kMinutes[] = {{0, 5},           {143, 720},       {144, 750},
                                          {167, 1440},      {168, 2 * 1440},  {196, 30 * 1440},
                                          {197, 5 * 10080}, {255, 63 * 10080}};
  for (auto [vp, minutes] : kMinutes) EXPECT_EQ(RelativeValidityMinutes(vp), minutes) << vp;
}

TEST(StatusReportPdu, LaysOutTheFieldsOf23040) {
  // SMSC +491710760000; 06: SMS-STATUS-REPORT, no more messages; TP-MR 5; TP-RA
  // +491701234567; SCTS 24-01-16 15:53:19 and discharge 15:53:28, both UTC+1
  // (four quarters, "40"); TP-ST 0. python3-gammu's DecodePDU reads this very
  // PDU as reference 5 to +491701234567, delivered, at those two times.
  StatusReport r;
  r.smsc = "491710760000";
  r.smsc_type = 0x91;
  r.message_reference = 5;
  r.recipient = EncodeAddress("491701234567", 0x91);
  r.service_centre_time = {2024, 1, 16, 15, 53, 19, 60};
  r.discharge_time = {2024, 1, 16, 15, 53, 28, 60};
  r.status = 0x00;
  int length = 0;
  EXPECT_EQ(EncodeStatusReport(r, &length),
            "0791947101670000"
            "06"
            "05"
            "0C91947110325476"
            "42106151359140"
            "42106151358240"
            "00");
  EXPECT_EQ(length, 25);
  r.smsc.clear();
  EXPECT_EQ(EncodeStatusReport(r, &length).substr(0, 4), "0006");  // no SMSC: a zero length
}

TEST(StatusReportPdu, AddressesAndTimeZones) {
  const std::pair<std::pair<const char*, int>, const char*> kAddresses[] = {
      {{"491701234567", 0x91}, "0C91947110325476"},
      {{"12345", 0x81}, "05812143F5"},  // odd: F filler
      {{"*31#", 0x81}, "04813AB1"},
      {{"", 0x81}, "0081"},
  };
  for (const auto& [in, hex] : kAddresses) {
    EXPECT_EQ(BytesToHex(EncodeAddress(in.first, in.second)), hex) << in.first;
  }
  // Swapped semi-octets; the zone in quarters of an hour, bit 3 set west of UTC.
  EXPECT_EQ(BytesToHex(EncodeTimestamp({2023, 12, 31, 23, 59, 58, -300})), "3221133295850A");
  EXPECT_EQ(BytesToHex(EncodeTimestamp({2030, 6, 1, 0, 0, 0, 330})), "03601000000022");
  EXPECT_EQ(BytesToHex(EncodeTimestamp({2000, 1, 1, 0, 0, 0, 0})), "00101000000000");
}

TEST(GsmAlphabet, BytesOutsideTheAlphabetShowAsReplacement) {
  // 0x00 is '@', 0x1B 0x65 the euro sign; 0xC3 is a UTF-8 lead byte, not GSM.
  EXPECT_EQ(GsmToUtf8({0x00, 0x1B, 0x65, 0x11, 0xC3}), "@\u20AC_\uFFFD");
}

}  // namespace
}  // namespace gsmsim
