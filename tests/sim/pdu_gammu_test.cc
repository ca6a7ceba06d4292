// The simulator's SMS-SUBMIT decoder and reassembly against PDUs made by an
// encoder nobody here wrote: gammu's (Debian's python3-gammu). Each text is
// split and encoded by gammu, decoded part by part and joined again; it must
// come back unchanged, whatever the alphabet, escape pairs, fill bits after
// the header, reference size or surrogate pairs near a part boundary.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "pdu.h"
#include "reassembly.h"
#include "support/temp_dir.h"

namespace gsmsim {
namespace {

using tarvel::testing::TempDir;
using tarvel::testing::WriteFile;

// Reads cases as "id<TAB>unicode(0/1)<TAB>text" lines (text JSON-escaped) and
// prints "case<TAB>hex" per part, or NO-GAMMU when the module is missing.
// With "decode", reads status report PDUs on stdin and prints their fields.
constexpr const char* kEncoder = R"PY(
import json, sys
try:
    import gammu
except ImportError:
    print("NO-GAMMU")
    sys.exit(0)
if sys.argv[1] == "decode":
    for line in sys.stdin:
        d = gammu.DecodePDU(bytes.fromhex(line.strip()), True)
        # gammu's DateTime is the service centre time stamp, its SMSCDateTime the discharge time.
        print("%d\t%s\t%d\t%s\t%s" % (d["MessageReference"], d["Number"], d["DeliveryStatus"],
                                   d["DateTime"].isoformat(), d["SMSCDateTime"].isoformat()))
    sys.exit(0)
for n, line in enumerate(open(sys.argv[1], encoding="utf-8")):
    ident, unicode, text = line.rstrip("\n").split("\t", 2)
    parts = gammu.EncodeSMS({"Class": -1, "Unicode": unicode == "1",
                             "Entries": [{"ID": ident, "Buffer": json.loads(text)}]})
    for part in parts:
        part["SMSC"] = {"Location": 0, "Number": "+491710760000"}
        part["Number"] = "+491701234567"
        print("%d\t%s" % (n, gammu.EncodePDU(part, "Submit").hex().upper()))
)PY";

// One round-trip case: text is what gammu splits and encodes and what reassembly must give back
// byte for byte, and parts is how many PDUs gammu must produce for it, checked before any part is
// decoded.
struct GammuCase {
  const char* name;
  const char* id;  // gammu's splitter: 8-bit or 16-bit reference
  bool unicode;
  std::string text;
  int parts;
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Both go to gammu as the entry ID; the test compares c.id against k16 by pointer to expect a
// 16-bit reference, so cases must use these constants, not equal strings.
const char* k8 = "ConcatenatedTextLong";
const char* k16 = "ConcatenatedTextLong16bit";

// Built once and kept in this order: the script numbers its input lines from 0 and pdus_ is keyed
// by that number, so a case's index here is its key there.
const std::vector<GammuCase>& Cases() {
  static const std::vector<GammuCase> cases = {
      {"gsm7_single", k8, false, "Hello, world!", 1},
      {"gsm7_every_extension_character", k8, false, "^{}\\[~]|\u20AC\f", 1},
      {"gsm7_whole_default_alphabet", k8, false,
       "@\u00A3$\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00C7\n\u00D8\u00F8\r\u00C5\u00E5\u0394_"
       "\u03A6\u0393\u039B\u03A9\u03A0\u03A8\u03A3\u0398\u039E\u00C6\u00E6\u00DF\u00C9 !\"#"
       "\u00A4%&'()*+,-./0123456789:;<=>?\u00A1ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00C4\u00D6\u00D1"
       "\u00DC\u00A7\u00BFabcdefghijklmnopqrstuvwxyz\u00E4\u00F6\u00F1\u00FC\u00E0",
       1},
      {"gsm7_exactly_160", k8, false, Repeat("0123456789", 16), 1},
      {"gsm7_two_parts_with_fill_bits", k8, false, Repeat("abcdefghij", 16) + "!", 2},
      {"gsm7_escape_pair_at_the_boundary", k8, false, Repeat("a", 152) + "\u20AC[]{}" + "b", 2},
      {"gsm7_sixteen_bit_reference", k16, false, Repeat("The quick brown fox. ", 10), 2},
      {"ucs2_single_latin_outside_gsm", k8, true, "Za\u017C\u00F3\u0142\u0107 g\u0119\u015Bl\u0105",
       1},
      {"ucs2_cyrillic_six_parts", k8, true, Repeat("\u041F\u0440\u0438\u0432\u0435\u0442 ", 57), 6},
      {"ucs2_emoji_at_the_boundary", k8, true, Repeat("x", 66) + "\U0001F600" + Repeat("y", 10), 2},
      {"ucs2_sixteen_bit_cjk_and_emoji", k16, true,
       Repeat("\u6F22\u5B57", 40) + "\U0001F389" + Repeat("\u304B\u306A", 20), 2},
  };
  return cases;
}

std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The TPDU length AT+CMGS would announce: all octets minus the SMSC length octet and the octets it
// counts; e.g. 38 hex digits starting with 00 give 19 - 1 - 0 = 18.
int TpduLength(const std::string& hex) {
  return static_cast<int>(hex.size() / 2) - 1 - std::stoi(hex.substr(0, 2), nullptr, 16);
}

class GammuPdus : public ::testing::Test {
 protected:
  // Every case is encoded in one python run: starting it per case costs more than the test.
  static void SetUpTestSuite() {
    // Skips instead of failing; SetUp turns a non-empty skip_ into a skip for every test in the
    // suite.
    if (access("/usr/bin/python3", X_OK) != 0) {
      skip_ = "/usr/bin/python3 is missing: ./scripts/deps installs it";
      return;
    }
    TempDir dir;
    std::string input;
    for (const GammuCase& c : Cases()) {
      input += std::string(c.id) + "\t" + (c.unicode ? "1" : "0") + "\t" + JsonQuote(c.text) + "\n";
    }
    WriteFile(dir.File("cases"), input);
    WriteFile(dir.File("encode.py"), kEncoder);
    // 2>&1 puts Python's error text into out, so the exit-status assertion below shows it.
    std::string cmd = "LC_ALL=C.UTF-8 /usr/bin/python3 " + dir.File("encode.py") + " " +
                      dir.File("cases") + " 2>&1";
    FILE* p = popen(cmd.c_str(), "re");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // The script prints NO-GAMMU and exits 0 when the module is absent, so this prefix is checked
    // before the exit status.
    if (out.rfind("NO-GAMMU", 0) == 0) {
      skip_ = "python3-gammu is missing: ./scripts/deps installs it";
      return;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      std::size_t tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      // Each line is "case<TAB>hex"; the parts of one case are printed and appended in order,
      // which the per-part index check relies on.
      pdus_[std::stoi(line.substr(0, tab))].push_back(line.substr(tab + 1));
    }
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Runs the script's decoder on `pdus`, one per line; returns its output.
  static std::string Decode(const std::vector<std::string>& pdus) {
    TempDir dir;
    std::string input;
    for (const std::string& p : pdus) input += p + "\n";
    WriteFile(dir.File("pdus"), input);
    WriteFile(dir.File("encode.py"), kEncoder);
    std::string cmd = "LC_ALL=C.UTF-8 /usr/bin/python3 " + dir.File("encode.py") + " decode < " +
                      dir.File("pdus") + " 2>&1";
    FILE* p = popen(cmd.c_str(), "re");
    // Returning a message makes the caller's comparison fail and show why.
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  static inline std::string skip_;
  static inline std::map<int, std::vector<std::string>> pdus_;
};

TEST_F(GammuPdus, EveryTextComesBackWholeFromItsParts) {
  for (std::size_t k = 0; k < Cases().size(); ++k) {
    const GammuCase& c = Cases()[k];
    SCOPED_TRACE(c.name);
    const std::vector<std::string>& pdus = pdus_[static_cast<int>(k)];
    ASSERT_EQ(static_cast<int>(pdus.size()), c.parts);
    Reassembler joiner;
    std::optional<Message> message;
    for (std::size_t i = 0; i < pdus.size(); ++i) {
      Submit s;
      std::string why;
      // DecodeSubmit refuses a PDU whose TPDU length differs from the announced one, so this also
      // checks TpduLength's arithmetic against gammu's SMSC part.
      ASSERT_TRUE(DecodeSubmit(pdus[i], TpduLength(pdus[i]), &s, &why)) << why << ": " << pdus[i];
      // The script gives the number as +491701234567; the decoded number carries no plus.
      EXPECT_EQ(s.number, "491701234567");
      EXPECT_EQ(AlphabetName(s.alphabet), std::string(c.unicode ? "ucs2" : "gsm7"));
      OutboxEntry e;
      e.number = s.number;
      e.text = s.text;
      e.encoding = AlphabetName(s.alphabet);
      e.reference = static_cast<int>(i);
      // Single-part cases carry no concatenation fields, so the reassembler returns them at once
      // as one-part messages.
      if (c.parts > 1) {
        ASSERT_GE(s.concatenation.reference, 0) << pdus[i];
        EXPECT_EQ(s.concatenation.bits, c.id == k16 ? 16 : 8);
        EXPECT_EQ(s.concatenation.total, c.parts);
        EXPECT_EQ(s.concatenation.index, static_cast<int>(i) + 1);
        e.concat_reference = s.concatenation.reference;
        e.concat_bits = s.concatenation.bits;
        e.concat_total = s.concatenation.total;
        e.concat_index = s.concatenation.index;
      }
      message = joiner.Add(e);
      // Reassembly must yield a message on the last part and on no earlier one.
      EXPECT_EQ(message.has_value(), i + 1 == pdus.size());
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, c.text);
    EXPECT_EQ(message->parts, c.parts);
  }
}

TEST_F(GammuPdus, GammuReadsTheStatusReportsTheSimulatorWrites) {
  StatusReport delivered;
  delivered.smsc = "491710760000";
  delivered.message_reference = 0;
  // Type 0x91 is international, so gammu shows the plus; 0x81 for 12345 shows none, as the
  // expected lines show.
  delivered.recipient = EncodeAddress("491701234567", 0x91);
  // A leap day and a year end test the timestamp digits; the expected times carry no zone, so the
  // offsets 60 and -300 are not compared.
  delivered.service_centre_time = {2024, 2, 29, 23, 59, 59, 60};
  delivered.discharge_time = {2024, 3, 1, 0, 0, 5, 60};
  // Copies delivered, then changes every field gammu prints, and empties the SMSC.
  StatusReport failed = delivered;
  failed.smsc.clear();
  failed.message_reference = 255;
  failed.recipient = EncodeAddress("12345", 0x81);
  failed.service_centre_time = {2023, 12, 31, 23, 59, 58, -300};
  failed.discharge_time = {2024, 1, 1, 0, 1, 2, -300};
  failed.status = 0x41;
  int length = 0;
  // length is written by both calls and left unchecked; one Decode run reads both PDUs, and status
  // 0x41 shows as 65.
  EXPECT_EQ(Decode({EncodeStatusReport(delivered, &length), EncodeStatusReport(failed, &length)}),
            "0\t+491701234567\t0\t2024-02-29T23:59:59\t2024-03-01T00:00:05\n"
            "255\t12345\t65\t2023-12-31T23:59:58\t2024-01-01T00:01:02\n");
}

}  // namespace
}  // namespace gsmsim
