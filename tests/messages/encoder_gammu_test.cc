// The encoder against one nobody on this project wrote: gammu's, through
// Debian's python3-gammu. The two may differ in what is each encoder's own
// choice (the concatenation reference, TP-MR, validity, the service-centre
// field), so the comparison is of what a receiving phone sees: the coding,
// the number of parts, TP-UDL and the user data octets, header included, with
// the reference set to ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "messages/encoder.h"
#include "support/submit_pdu.h"
#include "support/temp_dir.h"

namespace tarvel::messages {
namespace {

using testing::DecodedSubmit;
using testing::DecodeSubmitPdu;

// The concatenation reference handed to our encoder; Comparable writes it into gammu's header as
// well, so the reference each encoder picks cannot cause a mismatch.
constexpr std::uint8_t kRef = 0x5A;

// Concatenates piece `times` times; zero or a negative count gives an empty string.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// One text sent through both encoders. Its expected encoding is checked against our automatic
// choice, and it also tells the script whether to encode as unicode.
struct Case {
  const char* name;
  std::string text;
  Encoding encoding;  // what "auto" must choose
};

// Most texts sit just below or just above a part limit. "307 septets" is 305 letters plus '^', an
// extension character that costs two septets. In "134 units" the emoji is a surrogate pair of two
// UTF-16 units (132 + 2). In the boundary cases, 66 Zhe are followed by an emoji on units 67–68,
// and 152 letters are followed by the euro's escape pair on septets 153–154, so each pair
// straddles a full part.
std::vector<Case> Cases() {
  const std::string zhe = "\u0416";
  const std::string smile = "\U0001F600";
  return {
      {"ASCII", "Meet me at 10:30, bring 2 pens & paper? OK!", Encoding::kGsm7},
      {"every extension character", "\f^{}\\[~]|\u20AC", Encoding::kGsm7},
      {"Latin-1 letters in GSM",
       "\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC\u00DF \u00E9\u00E8\u00F9"
       "\u00EC\u00F2\u00C7\u00D8\u00F8\u00C5\u00E5\u00C6\u00E6\u00C9"
       "\u00D1\u00F1\u00E0 \u00A3\u00A5\u00A7\u00A1\u00BF\u00A4",
       Encoding::kGsm7},
      {"Latin-1 letters outside GSM", "Gar\u00E7on \u00C0 \u00FF \u00EE\u00EA", Encoding::kUcs2},
      {"Greek capitals in GSM", "\u0394\u03A6\u0393\u039B\u03A9\u03A0\u03A8\u03A3\u0398\u039E",
       Encoding::kGsm7},
      {"Greek small letters", "\u03BA\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1", Encoding::kUcs2},
      {"Cyrillic", "\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440!", Encoding::kUcs2},
      {"CJK", "\u4F60\u597D\uFF0C\u4E16\u754C\u3002\u65E5\u672C\u8A9E", Encoding::kUcs2},
      {"emoji across a part boundary", Repeat(zhe, 66) + smile + Repeat(zhe, 10), Encoding::kUcs2},
      {"escape pair across a part boundary", std::string(152, 'a') + "\u20AC" + "tail",
       Encoding::kGsm7},
      {"160 septets", std::string(150, 'x') + "[]{}\u20AC", Encoding::kGsm7},
      {"161 septets", std::string(161, 'y'), Encoding::kGsm7},
      {"306 septets", std::string(306, 'z'), Encoding::kGsm7},
      {"307 septets", std::string(305, 'q') + "^", Encoding::kGsm7},
      {"70 units", Repeat(zhe, 70), Encoding::kUcs2},
      {"71 units", Repeat(zhe, 71), Encoding::kUcs2},
      {"134 units", Repeat(zhe, 132) + smile, Encoding::kUcs2},
      {"135 units", Repeat(zhe, 135), Encoding::kUcs2},
  };
}

// Runs the helper script under a clean environment of its own: UTF-8 for
// Python's file handling whatever the test's locale.
int RunGammu(const std::string& in, const std::string& out, std::string* stderr_text,
             const tarvel::testing::TempDir& dir) {
  // The script's stderr goes to a file in the temporary directory and is read back after it exits,
  // so its messages can be attached to a failure or a skip.
  const std::string err = dir.File("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opens the child's descriptor 2 on that file, truncated, so each run's text starts empty.
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The helper script's path, taken from the GAMMU_ENCODE_SCRIPT macro.
  const std::string script = GAMMU_ENCODE_SCRIPT;
  // The interpreter, the script, then the input and output JSON paths. The const_casts only
  // satisfy posix_spawn's char* parameters; the strings are not modified.
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                  const_cast<char*>(in.c_str()), const_cast<char*>(out.c_str()), nullptr};
  // envp replaces the whole environment, so only this locale and PATH reach the script, whatever
  // the test runner has set.
  char* envp[] = {const_cast<char*>("LC_ALL=C.UTF-8"), const_cast<char*>("PATH=/usr/bin:/bin"),
                  nullptr};
  pid_t pid;
  // posix_spawn, unlike posix_spawnp, takes argv[0] as the path itself, with no PATH search.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  // A spawn failure returns -1, which no real exit code can be; the file actions are destroyed
  // before this return either way.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  *stderr_text = tarvel::testing::ReadFile(err);
  // An exit status is returned only for a normal exit; a child killed by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The user data with the concatenation reference replaced by ours.
std::vector<std::uint8_t> Comparable(const DecodedSubmit& d) {
  // user_data begins with the header octets, so ud[3] is the header's reference octet.
  std::vector<std::uint8_t> ud = d.user_data;
  // The header must be at least 6 octets with IEI 0x00 (8-bit reference concatenation) and length
  // 3. For 05 00 03 ref n i, the reference sits at index 3 and is overwritten; headers of any
  // other shape are compared as they are.
  if (d.header.size() >= 6 && d.header[1] == 0x00 && d.header[2] == 0x03) ud[3] = kRef;
  return ud;
}

// Every case is sent to gammu in one script run. Each of our parts is then decoded beside gammu's,
// and the fields a receiving phone acts on are compared.
TEST(EncoderAgainstGammu, UserDataCodingAndPartsMatchGammusEncoder) {
  // python3 is looked up at this fixed path, the same one RunGammu spawns.
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::vector<Case> cases = Cases();
  tarvel::testing::TempDir dir;
  nlohmann::json input = nlohmann::json::array();
  for (const Case& c : cases) {
    // The unicode flag comes from the expected encoding, so gammu is told the coding that our
    // automatic choice must reach; it does not choose for itself.
    input.push_back({{"text", c.text}, {"unicode", c.encoding == Encoding::kUcs2}});
  }
  tarvel::testing::WriteFile(dir.File("in.json"), input.dump());
  std::string errors;
  const int rc = RunGammu(dir.File("in.json"), dir.File("out.json"), &errors, dir);
  // Exit status 77 is taken as a skip, with the script's stderr as the reason.
  if (rc == 77) GTEST_SKIP() << errors;
  ASSERT_EQ(rc, 0) << errors;
  const nlohmann::json gammu =
      nlohmann::json::parse(tarvel::testing::ReadFile(dir.File("out.json")));
  // One entry per case, in the same order, each an array of PDU hex strings.
  ASSERT_EQ(gammu.size(), cases.size());

  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    EncodedMessage ours;
    // Empty options leave the encoding automatic; the reference is kRef, the value Comparable puts
    // into gammu's header.
    ASSERT_EQ(EncodeSubmit("+4912345", c.text, {}, kRef, &ours), EncodeStatus::kOk);
    EXPECT_EQ(ours.encoding, c.encoding);
    const auto& theirs = gammu[k];
    // Part counts must agree first, because the loop below indexes both lists with the same i.
    ASSERT_EQ(ours.pdus.size(), theirs.size());
    std::string joined;
    for (std::size_t i = 0; i < ours.pdus.size(); ++i) {
      DecodedSubmit a;
      DecodedSubmit b;
      std::string why;
      ASSERT_TRUE(DecodeSubmitPdu(ours.pdus[i], &a, &why)) << why;
      ASSERT_TRUE(DecodeSubmitPdu(theirs[i].get<std::string>(), &b, &why))
          << "gammu's part: " << why;
      EXPECT_EQ(a.dcs, b.dcs) << "part " << i + 1;
      EXPECT_EQ(a.udl, b.udl) << "part " << i + 1;
      // 0x40 is TP-UDHI. The other first-octet bits (status report, validity format) may differ
      // between encoders and are not compared.
      EXPECT_EQ(a.first_octet & 0x40, b.first_octet & 0x40) << "UDHI, part " << i + 1;
      EXPECT_EQ(Comparable(a), Comparable(b)) << "part " << i + 1 << "\nours:   " << ours.pdus[i]
                                              << "\ngammu's: " << theirs[i].get<std::string>();
      EXPECT_EQ(a.number, b.number);
      // gammu's parts as read back by our decoder; joined, they must give the input text again,
      // which checks where gammu split it.
      joined += b.text;
    }
    EXPECT_EQ(joined, c.text) << "gammu's parts read back";
  }
}

}  // namespace
}  // namespace tarvel::messages
