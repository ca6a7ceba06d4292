#include "messages/status_report.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::messages {
namespace {

constexpr std::int64_t kSecond = 1000000;

struct Case {
  const char* source;
  std::string pdu;
  std::uint8_t reference;
  const char* recipient;
  std::int64_t service_centre_time_s;  // 0: no date
  std::int64_t discharge_time_s;
  std::uint8_t status;
};

// Reports from modems in the field, as other projects' test suites keep them
// (the expected times are the ones those suites assert), and a few built
// here by hand after 3GPP TS 23.040 9.2.2.3 for what the others lack.
const Case kReports[] = {
    // FrontlineSMS's smslib, CStatusReportMessageTest.testConstruction1: a
    // Kenyan service centre whose service-centre stamp carries the broken
    // zone E1 (taken as UTC, as smslib does) and whose discharge time +3 h.
    {"smslib 1", "079152742205000006070A817020957711112112113391E11121121133912100", 7,
     "0702597711", 1324467199, 1324456399, 0x00},
    {"smslib 2", "079152742205000006080A817020957711112112118374E11121121183742100", 8,
     "0702597711", 1324467527, 1324456727, 0x00},
    // testConstruction3: 17 digits (odd, F-filled) and a permanent error.
    {"smslib 3", "0791527422050000060911818967454365878967F5112112213012E11121122130122140", 9,
     "98765434567898765", 1324469001, 1324458201, 0x40},
    // testConstruction4: no service-centre address, international recipient, +1 h.
    {"smslib 4", "0006D60B911326880736F4111011719551401110117195714000", 214, "+31628870634",
     1294765155, 1294765157, 0x00},
    // testConstruction0 is the bare TPDU; the modem's empty service-centre field put in front.
    {"smslib 0", "0006130C91527420121670110172111332E11101721113322100", 0x13, "+254702216107",
     1319715083, 1319704283, 0x00},
    // HeboTech ATLib, SmsStatusReportDecoderTests: the same report as smslib 4
    // with the service centre +31624000000 in front.
    {"ATLib", "07911326040000F006D60B911326880736F4111011719551401110117195714000", 214,
     "+31628870634", 1294765155, 1294765157, 0x00},
    // fkgi/sms, statusreport_test.go: type 0x80 (unknown), zone +9 h.
    {"fkgi", "0006000480214311302241520463113022415204630000", 0, "1234", 1300771540, 1300771540,
     0x00},
    // Built here: alphanumeric recipient "Info", a zone of -2:30 across a leap
    // day, still-trying status 0x41, and TP-PI with a PID after the status.
    {"alphanumeric, negative zone, trailing TP-PI",
     "0006FF07D049B7F90D"
     "42209232959509"
     "42209232959500"
     "41"
     "0100",
     0xFF, "Info", 1709260199, 1709251199, 0x41},
    // Built here: '*' and '#' in the address, a 1999 stamp, a discharge
    // time in month 13 (no date), status 0x20.
    {"star and hash, 1999, month 13",
     "0006010581"
     "1A00FB"
     "99211332959500"
     "11311000000000"
     "20",
     1, "*100#", 946684799, 0, 0x20},
    // Built here: the longest address an address field holds.
    {"20 digits",
     "000602149121436587092143658709"
     "11101171955140"
     "11101171957140"
     "00",
     2, "+12345678901234567890", 1294765155, 1294765157, 0x00},
};

TEST(ParseStatusReport, ReadsReportsFromTheField) {
  for (const Case& c : kReports) {
    SCOPED_TRACE(c.source);
    StatusReport r;
    ASSERT_TRUE(ParseStatusReport(c.pdu, &r)) << c.pdu;
    EXPECT_EQ(r.reference, c.reference);
    EXPECT_EQ(r.recipient, c.recipient);
    EXPECT_EQ(r.service_centre_time_us, c.service_centre_time_s * kSecond);
    EXPECT_EQ(r.discharge_time_us, c.discharge_time_s * kSecond);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(ParseStatusReport, TakesLowerCaseHexAndTheLineEndAroundIt) {
  StatusReport r;
  ASSERT_TRUE(ParseStatusReport(" 0006d60b911326880736f4111011719551401110117195714000\r\n", &r));
  EXPECT_EQ(r.recipient, "+31628870634");
  EXPECT_EQ(r.reference, 214);
}

TEST(ParseStatusReport, RefusesEveryCutOfAGoodReport) {
  // Down to the status octet everything is needed; each shorter prefix of
  // whole octets is refused, none is read past its end.
  const std::string good = "079152742205000006070A817020957711112112113391E11121121133912100";
  StatusReport r;
  for (std::size_t octets = 0; octets < good.size() / 2; ++octets) {
    EXPECT_FALSE(ParseStatusReport(good.substr(0, octets * 2), &r)) << octets << " octets";
  }
  EXPECT_TRUE(ParseStatusReport(good, &r));
}

TEST(ParseStatusReport, RefusesWhatIsNoStatusReport) {
  const struct {
    const char* name;
    const char* pdu;
  } cases[] = {
      {"odd digit count", "0006D60B911326880736F411101171955140111011719571400"},
      {"not hex", "0006D60B911326880736F41110117195514011101171957140G0"},
      {"blank inside", "0006D60B9113268807  36F4111011719551401110117195714000"},
      // ofono's unit/test-sms.c simple_deliver: an SMS-DELIVER.
      {"SMS-DELIVER",
       "07911326040000F0040B911346610089F60000208062917314480CC8F71D14969741F977FD07"},
      // The PDU-format tutorial's SMS-SUBMIT.
      {"SMS-SUBMIT", "0011000B916407281553F80000AA0AE8329BFD4697D9EC37"},
      {"service-centre field longer than the PDU", "1406D60B911326880736F4"},
      {"F inside the digits", "0006D60B91132688F736F4111011719551401110117195714000"},
      // The "20 digits" report above with one digit more.
      {"address of 21 digits",
       "000602159121436587092143658709F1"
       "11101171955140"
       "11101171957140"
       "00"},
  };
  for (const auto& c : cases) {
    StatusReport r;
    r.reference = 99;
    EXPECT_FALSE(ParseStatusReport(c.pdu, &r)) << c.name;
    EXPECT_EQ(r.reference, 99) << c.name << ": a refused report changed the output";
  }
}

// The length of "+CDS: <length>" counts the TPDU alone; it tells whether the
// modem put the service-centre field in front.
TEST(ParseStatusReportPdu, TheLengthTellsWhetherTheServiceCentreFieldCame) {
  // smslib's testConstruction0, bare: its first octet 06 read as a
  // service-centre length would skip six octets and read nonsense.
  const std::string bare = "06130C91527420121670110172111332E11101721113322100";
  const int length = static_cast<int>(bare.size() / 2);
  const struct {
    const char* name;
    std::string pdu;
    int length;
    bool ok;
  } cases[] = {
      {"bare TPDU", bare, length, true},
      {"empty service-centre field", "00" + bare, length, true},
      {"service centre +31624000000", "07911326040000F0" + bare, length, true},
      {"length counting the service-centre field", "00" + bare, length + 1, true},
      {"length one short", bare, length - 1, false},
      {"length one long", bare, length + 1, false},
      {"service-centre field longer than the difference", "01" + bare, length, false},
      {"no length", bare, 0, false},
      {"not hex", bare.substr(0, bare.size() - 2) + "0G", length, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReport r;
    r.reference = 99;
    ASSERT_EQ(ParseStatusReportPdu(c.pdu, c.length, &r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.reference, 99) << "a refused report changed the output";
      continue;
    }
    EXPECT_EQ(r.reference, 0x13);
    EXPECT_EQ(r.recipient, "+254702216107");
    EXPECT_EQ(r.discharge_time_us, 1319704283 * kSecond);
    EXPECT_EQ(r.status, 0x00);
  }
}

// Text mode (3GPP TS 27.005 3.4.1): what a modem left in text mode by another
// client's send writes after "+CDS:". Built here after the standard's field
// list; the time zones are quarter hours.
TEST(ParseTextStatusReport, ReadsTheFieldsOfTheTextForm) {
  const struct {
    const char* name;
    const char* fields;
    std::uint8_t reference;
    const char* recipient;
    std::int64_t service_centre_time_s;
    std::int64_t discharge_time_s;
    std::uint8_t status;
  } cases[] = {
      {"international, +1 h",
       R"( 6,12,"+447700900123",145,"24/01/02,10:00:00+04","24/01/02,10:00:05+04",0)", 12,
       "+447700900123", 1704186000, 1704186005, 0x00},
      {"type 145 without the '+'",
       R"(6,200,"447700900123",145,"24/01/02,09:00:00+00","23/12/31,20:30:00-08",65)", 200,
       "+447700900123", 1704186000, 1704061800, 0x41},
      {"UCS2 character set",
       R"(6,1,"002B00340034003700370030",145,"24/01/02,09:00:00+00","bad",32)", 1, "+44770",
       1704186000, 0, 0x20},
      {"national, no type", R"(6,7,"07700900123",,"24/02/30,09:00:00+00","24/01/02,09:00:00+00",0)",
       7, "07700900123", 0, 1704186000, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReport r;
    ASSERT_TRUE(ParseTextStatusReport(c.fields, &r));
    EXPECT_EQ(r.reference, c.reference);
    EXPECT_EQ(r.recipient, c.recipient);
    EXPECT_EQ(r.service_centre_time_us, c.service_centre_time_s * kSecond);
    EXPECT_EQ(r.discharge_time_us, c.discharge_time_s * kSecond);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(ParseTextStatusReport, RefusesWhatIsNoTextReport) {
  const char* cases[] = {
      // The PDU form's header.
      " 25",
      // SMS-DELIVER's first octet.
      R"(4,12,"+447700900123",145,"24/01/02,10:00:00+04","24/01/02,10:00:05+04",0)",
      R"(6,12,"+447700900123",145,"24/01/02,10:00:00+04","24/01/02,10:00:05+04")",
      R"(6,12,"+447700900123",145,"24/01/02,10:00:00+04","24/01/02,10:00:05+04",0,1)",
      R"(6,256,"+447700900123",145,"24/01/02,10:00:00+04","24/01/02,10:00:05+04",0)",
      R"(6,12,"+447700900123",145,"24/01/02,10:00:00+04","24/01/02,10:00:05+04",x)",
      R"(6,12,"+447700900123",1x5,"24/01/02,10:00:00+04","24/01/02,10:00:05+04",0)",
  };
  for (const char* fields : cases) {
    StatusReport r;
    r.reference = 99;
    EXPECT_FALSE(ParseTextStatusReport(fields, &r)) << fields;
    EXPECT_EQ(r.reference, 99) << fields;
  }
}

}  // namespace
}  // namespace tarvel::messages
