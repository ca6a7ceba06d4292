/*
 * Checks number normalization, the SMS-SUBMIT PDUs that EncodeSubmit builds, and PlanMessage's
 * agreement with it. Each PDU is decoded again with DecodeSubmitPdu to check single fields: first
 * octet, address, validity, coding, concatenation header, user-data length and text. Part
 * splitting is checked at the 160/153 septet and 70/67 unit limits, including escape pairs and
 * surrogate pairs that must not be cut. Failure cases must leave no PDUs and name the offending
 * input in the error.
 */
#include "messages/encoder.h"

#include <gtest/gtest.h>

#include <string>

#include "support/submit_pdu.h"

namespace tarvel::messages {
namespace {

using testing::DecodedSubmit;
using testing::DecodeSubmitPdu;

// Concatenates piece `times` times; zero or a negative count gives an empty string.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Accepts spaces, tabs, parentheses, hyphens, dots and slashes between digits, and a single
// leading plus, even when followed by a space. The limit is 20 digits, with the plus not counted.
// Refuses letters, '*', '#', newlines, a second or inner plus, non-ASCII digits and input with no
// digit at all.
TEST(NormalizeNumber, AcceptsWrittenFormsAndRefusesWhatIsNoNumber) {
  const struct {
    const char* in;
    // Expected outputs may contain spaces for readability; they are erased before comparing, so
    // "+49170123456 78" means "+4917012345678".
    const char* out;  // nullptr: refused
  } cases[] = {
      {"+49 (170) 123-45.67/8", "+49170123456 78"},
      {"0170 1234567", "01701234567"},
      {"\t+1 555\t", "+1555"},
      {" + 44 20", "+4420"},
      {"7", "7"},
      {"12345678901234567890", "12345678901234567890"},
      {"+12345678901234567890", "+12345678901234567890"},
      {"123456789012345678901", nullptr},  // 21 digits: longer than the address field takes
      {"", nullptr},
      {"+", nullptr},
      {" -() ", nullptr},
      {"++49", nullptr},
      {"49+170", nullptr},
      {"0170*31#", nullptr},
      {"0170\n123", nullptr},
      {"017O", nullptr},
      {"\xD9\xA1\xD9\xA2", nullptr},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    // A sentinel value: a refused input must leave the output unwritten.
    std::string out = "untouched";
    const bool ok = NormalizeNumber(c.in, &out);
    if (c.out == nullptr) {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(out, "untouched") << c.in;
    } else {
      std::string want = c.out;
      std::erase(want, ' ');
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(out, want) << c.in;
    }
  }
}

// The worked example of the widely copied PDU-format tutorial
// (dreamfabric.com/sms/): "hellohello" to +46708251358, 4 days' validity.
TEST(EncodeSubmit, MatchesThePublishedSevenBitExample) {
  EncodedMessage out;
  SubmitOptions options;
  // 5760 minutes are four days, which encode as the relative validity octet 0xAA seen after the
  // two 00 octets (PID, DCS) in the expected PDU.
  options.validity_minutes = 4 * 24 * 60;
  ASSERT_EQ(EncodeSubmit("+46708251358", "hellohello", options, 0, &out), EncodeStatus::kOk);
  ASSERT_EQ(out.pdus.size(), 1U);
  // 00 is the empty SMSC field and 11 is SUBMIT with relative validity. Then come TP-MR 00, 0B for
  // eleven digits, 91 for international, and the nibble-swapped digits padded with F. After PID
  // 00, DCS 00 and VP AA, the UDL 0A (10 septets) is followed by 9 packed octets.
  EXPECT_EQ(out.pdus[0], "0011000B916407281553F80000AA0AE8329BFD4697D9EC37");
  // The PDU is 24 octets, and the TPDU length leaves out the leading SMSC length octet: 24 - 1 =
  // 23.
  EXPECT_EQ(out.tpdu_lengths[0], 23);
  EXPECT_EQ(out.encoding, Encoding::kGsm7);
}

// Expected first octets combine 0x01 (SUBMIT), 0x20 (status report requested), 0x10 (relative
// validity) and 0x40 (user-data header); 200 letters need two parts, so they carry 0x40. The 9
// passed to EncodeSubmit is the concatenation reference, so TP-MR still decodes as 0.
TEST(EncodeSubmit, FirstOctetValidityAndAddressFollowTheOptions) {
  const struct {
    bool report;
    std::uint32_t validity;
    int length;  // of the text, 200 makes two parts
    std::uint8_t first_octet;
  } cases[] = {
      {false, 0, 5, 0x01},   {true, 0, 5, 0x21},    {false, 60, 5, 0x11},
      {false, 0, 200, 0x41}, {true, 60, 200, 0x71},
  };
  for (const auto& c : cases) {
    SubmitOptions options;
    options.status_report = c.report;
    options.validity_minutes = c.validity;
    EncodedMessage out;
    ASSERT_EQ(EncodeSubmit("0170-123", std::string(c.length, 'x'), options, 9, &out),
              EncodeStatus::kOk);
    for (const std::string& pdu : out.pdus) {
      DecodedSubmit d;
      std::string why;
      ASSERT_TRUE(DecodeSubmitPdu(pdu, &d, &why)) << why << ": " << pdu;
      EXPECT_EQ(d.smsc_octets, 0);
      EXPECT_EQ(d.first_octet, c.first_octet) << pdu;
      EXPECT_EQ(d.reference, 0);
      // The hyphen is dropped; with no leading plus the type of address is 0x81, while a plus
      // gives 0x91 as in the published example.
      EXPECT_EQ(d.number, "0170123");
      EXPECT_EQ(d.type_of_address, 0x81);
      EXPECT_EQ(d.pid, 0);
      EXPECT_EQ(d.has_validity, c.validity != 0);
      if (c.validity != 0) {
        EXPECT_EQ(d.validity, 11) << "60 minutes are 12 steps of 5";
      }
    }
  }
}

// Up to 720 minutes the value is ceil(m/5)-1, so 6 gives 1. Up to 1440 it is 143+ceil((m-720)/30),
// so 751 gives 145. Up to 30 days it is 166 plus whole days rounded up, so 2881 gives 169. Beyond
// that it is 192 plus weeks rounded up, so 43201 gives 197. Anything past 63 weeks stays at 255.
TEST(EncodeSubmit, ValidityRoundsUpToTheNextPeriodAndStopsAt63Weeks) {
  const struct {
    std::uint32_t minutes;
    int vp;
  } cases[] = {
      {1, 0},
      {5, 0},
      {6, 1},
      {720, 143},
      {721, 144},
      {750, 144},
      {751, 145},
      {1440, 167},
      {1441, 168},
      {2880, 168},
      {2881, 169},
      {43200, 196},
      {43201, 197},
      {5 * 10080, 197},
      {63 * 10080, 255},
      {63 * 10080 + 1, 255},
      {0xFFFFFFFF, 255},
  };
  for (const auto& c : cases) {
    SubmitOptions options;
    options.validity_minutes = c.minutes;
    EncodedMessage out;
    ASSERT_EQ(EncodeSubmit("1", "x", options, 0, &out), EncodeStatus::kOk);
    DecodedSubmit d;
    std::string why;
    ASSERT_TRUE(DecodeSubmitPdu(out.pdus[0], &d, &why)) << why;
    EXPECT_EQ(d.validity, c.vp) << c.minutes << " minutes";
  }
}

// One text, the encoding requested for it and the encoding that must result, with the text length
// of each part in order.
struct PartsCase {
  const char* name;
  std::string text;
  Encoding encoding;         // asked
  Encoding chosen;           // expected
  std::vector<int> lengths;  // septets or UTF-16 units of each part's text
};

TEST(EncodeSubmit, PartsCarryTheWholeTextWithinTheirLimitsAndNeverSplitAPair) {
  const std::string euro = "\u20AC";
  const std::string zhe = "\u0416";
  const std::string smile = "\U0001F600";
  const PartsCase cases[] = {
      {"empty", "", Encoding::kAuto, Encoding::kGsm7, {0}},
      {"160 septets", std::string(160, 'a'), Encoding::kAuto, Encoding::kGsm7, {160}},
      {"161 septets", std::string(161, 'a'), Encoding::kAuto, Encoding::kGsm7, {153, 8}},
      {"306 septets", std::string(306, 'a'), Encoding::kAuto, Encoding::kGsm7, {153, 153}},
      {"307 septets", std::string(307, 'a'), Encoding::kAuto, Encoding::kGsm7, {153, 153, 1}},
      {"escape makes 161",
       std::string(159, 'a') + euro,
       Encoding::kAuto,
       Encoding::kGsm7,
       {153, 8}},
      {"escape pair on the boundary",
       std::string(152, 'a') + euro + "b" + std::string(10, 'c'),
       Encoding::kAuto,
       Encoding::kGsm7,
       {152, 13}},
      {"every extension character", "\f^{}\\[~]|" + euro, Encoding::kGsm7, Encoding::kGsm7, {20}},
      {"70 units", Repeat(zhe, 70), Encoding::kAuto, Encoding::kUcs2, {70}},
      {"71 units", Repeat(zhe, 71), Encoding::kAuto, Encoding::kUcs2, {67, 4}},
      {"134 units", Repeat(zhe, 134), Encoding::kAuto, Encoding::kUcs2, {67, 67}},
      {"135 units", Repeat(zhe, 135), Encoding::kAuto, Encoding::kUcs2, {67, 67, 1}},
      {"surrogate pair on the boundary",
       Repeat(zhe, 66) + smile + Repeat(zhe, 10),
       Encoding::kAuto,
       Encoding::kUcs2,
       {66, 12}},
      {"emoji only", Repeat(smile, 40), Encoding::kAuto, Encoding::kUcs2, {66, 14}},
      {"one letter outside GSM",
       std::string(100, 'a') + "\u00E7",
       Encoding::kAuto,
       Encoding::kUcs2,
       {67, 34}},
      {"ASCII asked as UCS2", "abc", Encoding::kUcs2, Encoding::kUcs2, {3}},
      {"GSM Latin-1 and Greek",
       "\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC\u00DF\u00E9\u0394\u03A9",
       Encoding::kAuto,
       Encoding::kGsm7,
       {10}},
  };
  for (const PartsCase& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitOptions options;
    options.encoding = c.encoding;
    Encoding planned = Encoding::kAuto;
    std::uint32_t planned_parts = 0;
    // PlanMessage must predict the same encoding and part count as EncodeSubmit without producing
    // PDUs; a null error pointer is allowed here.
    ASSERT_EQ(PlanMessage(c.text, options, &planned, &planned_parts, nullptr), EncodeStatus::kOk);
    EncodedMessage out;
    // 0xA7 is the concatenation reference, expected in every part's header below.
    ASSERT_EQ(EncodeSubmit("+4912345", c.text, options, 0xA7, &out), EncodeStatus::kOk);
    EXPECT_EQ(out.encoding, c.chosen);
    EXPECT_EQ(planned, c.chosen);
    EXPECT_EQ(planned_parts, out.pdus.size());
    ASSERT_EQ(out.pdus.size(), c.lengths.size());
    ASSERT_EQ(out.tpdu_lengths.size(), c.lengths.size());

    std::string joined;
    for (std::size_t i = 0; i < out.pdus.size(); ++i) {
      DecodedSubmit d;
      std::string why;
      ASSERT_TRUE(DecodeSubmitPdu(out.pdus[i], &d, &why)) << why << ": " << out.pdus[i];
      EXPECT_EQ(d.tpdu_length, out.tpdu_lengths[i]);
      EXPECT_EQ(d.dcs, c.chosen == Encoding::kGsm7 ? 0x00 : 0x08);
      const bool concatenated = c.lengths.size() > 1;
      if (concatenated) {
        // IEI 00, length 3, reference, total parts, then the part's index counted from 1.
        EXPECT_EQ(d.header, (std::vector<std::uint8_t>{0x05, 0x00, 0x03, 0xA7,
                                                       static_cast<std::uint8_t>(c.lengths.size()),
                                                       static_cast<std::uint8_t>(i + 1)}));
      } else {
        EXPECT_TRUE(d.header.empty());
      }
      // A 6-octet header takes 48 bits, padded to 7 septets in GSM 7-bit, or 3 UTF-16 units in
      // UCS2. UDL counts septets for GSM and octets for UCS2, so UCS2 halves it before
      // subtracting.
      const int header_units = !concatenated ? 0 : c.chosen == Encoding::kGsm7 ? 7 : 3;
      const int text_units =
          c.chosen == Encoding::kGsm7 ? d.udl - header_units : d.udl / 2 - header_units;
      EXPECT_EQ(text_units, c.lengths[i]) << "part " << i + 1;
      joined += d.text;
    }
    EXPECT_EQ(joined, c.text);
  }
}

TEST(EncodeSubmit, SevenBitUserDataAfterAHeaderStartsOnTheNextSeptet) {
  // 05 00 03 ref n i takes 48 bits; one zero fill bit, then 'a' (0x61) from
  // bit 49: the seventh octet is 0x61 << 1 = 0xC2.
  EncodedMessage out;
  // 161 letters split 153 + 8, so the second part carries the 8 letters checked below.
  ASSERT_EQ(EncodeSubmit("1", std::string(161, 'a'), {}, 0x42, &out), EncodeStatus::kOk);
  const std::string& pdu = out.pdus[1];
  // 7 header septets plus 8 letter septets make 105 bits, or 14 octets. The header reads reference
  // 0x42, 2 parts, part 2.
  EXPECT_EQ(pdu.substr(pdu.size() - 2 * 14), "050003420202C2E170381C0E8701") << pdu;
}

// Each failure must clear a stale output, return the given status and put the offending input in
// the error text. For text faults, PlanMessage must agree on both status and message.
TEST(EncodeSubmit, RefusesBadInputWithAMessageThatNamesIt) {
  const struct {
    const char* name;
    std::string number;
    std::string text;
    Encoding encoding;
    std::uint32_t max_parts;
    EncodeStatus status;
    const char* error_has;
  } cases[] = {
      {"empty number", "", "hi", Encoding::kAuto, 10, EncodeStatus::kInvalidNumber, "number"},
      {"letters in number", "+49abc", "hi", Encoding::kAuto, 10, EncodeStatus::kInvalidNumber,
       "+49abc"},
      {"Cyrillic as gsm7", "1", "ok \u0416", Encoding::kGsm7, 10, EncodeStatus::kInvalidText,
       "'\u0416' (U+0416)"},
      {"control character as gsm7", "1", "a\x01", Encoding::kGsm7, 10, EncodeStatus::kInvalidText,
       "(U+0001)"},
      {"cut sequence", "1", "ab\xC3", Encoding::kAuto, 10, EncodeStatus::kInvalidText, "byte 2"},
      {"overlong slash", "1", "\xC0\xAF", Encoding::kAuto, 10, EncodeStatus::kInvalidText, "UTF-8"},
      {"encoded surrogate", "1", "\xED\xA0\x80", Encoding::kUcs2, 10, EncodeStatus::kInvalidText,
       "UTF-8"},
      {"above U+10FFFF", "1", "\xF4\x90\x80\x80", Encoding::kAuto, 10, EncodeStatus::kInvalidText,
       "UTF-8"},
      {"lone continuation", "1", "a\x80", Encoding::kAuto, 10, EncodeStatus::kInvalidText,
       "byte 1"},
      {"invalid byte", "1", "\xFF", Encoding::kAuto, 10, EncodeStatus::kInvalidText, "UTF-8"},
      {"more parts than asked", "1", std::string(307, 'a'), Encoding::kAuto, 2,
       EncodeStatus::kTooLong, "3 parts"},
      {"more than 255 parts", "1", std::string(255 * 153 + 1, 'a'), Encoding::kAuto, 1000,
       EncodeStatus::kTooLong, "256 parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitOptions options;
    options.encoding = c.encoding;
    options.max_parts = c.max_parts;
    EncodedMessage out;
    // A stale entry shows that a refused call clears the output instead of leaving it as it was.
    out.pdus = {"stale"};
    EXPECT_EQ(EncodeSubmit(c.number, c.text, options, 0, &out), c.status);
    EXPECT_TRUE(out.pdus.empty());
    EXPECT_NE(out.error.find(c.error_has), std::string::npos) << out.error;
    // PlanMessage takes no number, so only the text and length cases are repeated through it.
    if (c.status != EncodeStatus::kInvalidNumber) {
      Encoding chosen;
      std::uint32_t parts = 0;
      std::string error;
      EXPECT_EQ(PlanMessage(c.text, options, &chosen, &parts, &error), c.status);
      EXPECT_EQ(error, out.error);
    }
  }
}

// 255 × 153 septets fill exactly 255 full parts, the most a one-octet count allows.
TEST(EncodeSubmit, TakesExactly255PartsWhenAllowed) {
  SubmitOptions options;
  options.max_parts = 255;
  EncodedMessage out;
  ASSERT_EQ(EncodeSubmit("1", std::string(255 * 153, 'a'), options, 0, &out), EncodeStatus::kOk);
  ASSERT_EQ(out.pdus.size(), 255U);
  DecodedSubmit d;
  std::string why;
  ASSERT_TRUE(DecodeSubmitPdu(out.pdus.back(), &d, &why)) << why;
  EXPECT_EQ(d.concat_total, 255);
  EXPECT_EQ(d.concat_index, 255);
}

}  // namespace
}  // namespace tarvel::messages
