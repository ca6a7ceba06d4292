// The INI reader and writer: pure functions over small fixture texts, then the
// "no sharing" open on a private directory.
#include "manager/ini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "common/text.h"
#include "support/temp_dir.h"

namespace tarvel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// One lookup case: text to parse, section and key asked, and the value expected, or nullopt when
// the key must not be found.
struct GetCase {
  const char* what;
  std::string text;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

// Names are trimmed and matched without case, the first duplicate key or section wins, keys found
// only in a later duplicate section are not read, and ; or # start a comment only at a line's
// start, while inside a value they are kept.
TEST(IniRead, ValuesFollowTheProfileRules) {
  const GetCase cases[] = {
      {"plain", "[General]\nPort=COM1\n", "General", "Port", "COM1"},
      {"blanks around names and values", "[ General ]\n  Port =  /dev/ttyUSB0 \t\n", "General",
       "Port", "/dev/ttyUSB0"},
      {"CRLF line ends", "[General]\r\nPort=COM1\r\nBaudrate=9600\r\n", "General", "Baudrate",
       "9600"},
      {"missing final newline", "[General]\nPort=COM1", "General", "Port", "COM1"},
      {"names differ only in case", "[GENERAL]\nport=x\n", "General", "Port", "x"},
      {"duplicate key: first wins", "[General]\nPort=a\nPort=b\n", "General", "Port", "a"},
      {"duplicate section: first wins", "[General]\nPort=a\n[general]\nPort=b\nX=1\n", "General",
       "Port", "a"},
      {"later duplicate section is not read", "[General]\nPort=a\n[general]\nX=1\n", "General", "X",
       std::nullopt},
      {"present but empty", "[General]\nCurrent Modem=\n", "General", "Current Modem", ""},
      {"missing key", "[General]\nPort=a\n", "General", "Baudrate", std::nullopt},
      {"missing section", "[General]\nPort=a\n", "Generic", "Port", std::nullopt},
      {"key before any section", "Port=x\n[General]\n", "General", "Port", std::nullopt},
      {"semicolon comment", "[General]\n;Port=x\n", "General", "Port", std::nullopt},
      {"hash comment", "[General]\n# Port=x\n", "General", "Port", std::nullopt},
      {"value keeps = # and quotes", "[M]\nInit=AT+CPIN=\"1234\";AT#X\n", "M", "Init",
       "AT+CPIN=\"1234\";AT#X"},
      {"section ends at the next header", "[A]\n[B]\nk=1\n", "A", "k", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF[General]\nPort=x\n", "General", "Port", "x"},
      {"unclosed header is no section", "[General\nPort=x\n", "General", "Port", std::nullopt},
      {"UTF-8 value", "[M]\nInit=Grüße\n", "M", "Init", "Grüße"},
  };
  for (const GetCase& c : cases) {
    // Each case builds its own IniText, so no case can affect another.
    EXPECT_EQ(IniText(c.text).Get(c.section, c.key), c.expected) << c.what;
  }
}

// One write case: starting text, the key and value to set, and the whole text expected after Set.
struct SetCase {
  const char* what;
  std::string text;
  std::string section, key, value;
  std::string expected;
};

// Set replaces the first matching key in place or inserts after the section's last line, not after
// a comment that leads into the next section; a missing section goes at the end. Lines are written
// with LF, existing spellings stay, and CR or LF in a value become spaces: "AT\r\n[General]..."
// turns into "AT  [General]..." with two spaces.
TEST(IniWrite, RewritesOnlyWhatItMust) {
  const SetCase cases[] = {
      {"replaced in place, comments and unknown keys kept",
       "; top\n[General]\n; note\nPort=COM1\nX=1\n\n[M]\nCR=0\n", "General", "Port", "/dev/a",
       "; top\n[General]\n; note\nPort=/dev/a\nX=1\n\n[M]\nCR=0\n"},
      {"new key after the section's last filled line", "[General]\nPort=a\n\n[M]\nCR=0\n",
       "General", "Baudrate", "1", "[General]\nPort=a\nBaudrate=1\n\n[M]\nCR=0\n"},
      {"new key after the last key, before a comment on the next section",
       "[General]\nPort=a\n\n; modems\n[M]\n", "General", "Baudrate", "1",
       "[General]\nPort=a\nBaudrate=1\n\n; modems\n[M]\n"},
      {"new key in a section of comments only", "[General]\n; none yet\n\n[M]\n", "General", "Port",
       "a", "[General]\n; none yet\nPort=a\n\n[M]\n"},
      {"new key in an empty last section", "[General]\n", "General", "Port", "a",
       "[General]\nPort=a\n"},
      {"new section at the end, final newline added", "[General]\nPort=a", "M", "CR", "1",
       "[General]\nPort=a\n[M]\nCR=1\n"},
      {"empty file", "", "General", "Port", "a", "[General]\nPort=a\n"},
      {"CRLF read, LF written", "[General]\r\nPort=a\r\nX=1\r\n", "General", "Port", "b",
       "[General]\nPort=b\nX=1\n"},
      {"spelling of the file kept", "[general]\nPORT=a\n", "General", "Port", "b",
       "[general]\nPORT=b\n"},
      {"first of duplicate keys replaced", "[G]\nk=1\nk=2\n", "G", "k", "9", "[G]\nk=9\nk=2\n"},
      {"blanks around key dropped", "[G]\n  k = 1\n", "G", "k", "2", "[G]\nk=2\n"},
      {"empty value", "[G]\nk=1\n", "G", "k", "", "[G]\nk=\n"},
      {"byte order mark kept", "\xEF\xBB\xBF[G]\nk=1\n", "G", "k", "2", "\xEF\xBB\xBF[G]\nk=2\n"},
      {"line breaks cannot add lines", "[M]\nInit=\n", "M", "Init",
       "AT\r\n[General]\nPort=/dev/evil", "[M]\nInit=AT  [General] Port=/dev/evil\n"},
      {"value ends at NUL", "[M]\n", "M", "Init", std::string("AT\0rest", 7), "[M]\nInit=AT\n"},
      {"lines before the first section kept", "# header\n\n[G]\n", "G", "k", "1",
       "# header\n\n[G]\nk=1\n"},
  };
  for (const SetCase& c : cases) {
    IniText ini(c.text);
    // Set returns true for any accepted name, even when the value had to be altered.
    EXPECT_TRUE(ini.Set(c.section, c.key, c.value)) << c.what;
    EXPECT_EQ(ini.Text(), c.expected) << c.what;
  }
  // What was written reads back, and an injected line did not become a key.
  IniText ini("[General]\nPort=/dev/a\n[M]\n");
  // The injected header and key become part of Init's value, so General/Port still reads back as
  // /dev/a.
  ini.Set("M", "Init", "x\n[General]\nPort=/dev/evil");
  EXPECT_EQ(IniText(ini.Text()).Get("General", "Port"), "/dev/a");
}

// Section names holding ] or a line break, or empty, and keys holding =, a line break or only
// blanks are refused, and the text stays unchanged.
TEST(IniWrite, NamesTheFormatCannotHoldAreRefused) {
  const std::string text = "[G]\nk=1\n";
  const std::pair<std::string, std::string> bad[] = {
      {"a]b", "k"}, {"a\nb", "k"}, {"", "k"}, {"G", "a=b"}, {"G", "a\nb"}, {"G", " "},
  };
  for (const auto& [section, key] : bad) {
    IniText ini(text);
    EXPECT_FALSE(ini.Set(section, key, "v")) << section << "/" << key;
    EXPECT_EQ(ini.Text(), text);
  }
}

// Only bracketed, non-empty names count; "GENERIC" and "general" repeat earlier names in another
// case and keep the first spelling, and "[ Siemens ]" is trimmed.
TEST(IniRead, SectionNamesAreDistinctInFileOrder) {
  IniText ini("x=1\n[General]\n[Generic]\nCR=0\n[GENERIC]\n[]\n[ Siemens ]\n[general]\n");
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"General", "Generic", "Siemens"}));
}

// An optional sign right before decimal digits, after leading blanks, is read up to the first
// other character and clamped to int32: "12abc" gives 12, "- 5" and "0x10" give 0, and
// "2147483648" gives INT32_MAX.
TEST(IniRead, NumbersAreReadAsDecimalWithClamping) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"115200", 115200},
      {"-1", -1},
      {"+5", 5},
      {"007", 7},
      {" 7", 7},
      {"12abc", 12},
      {"3.5", 3},
      {"abc", 0},
      {"-", 0},
      {"0x10", 0},
      {"- 5", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999", INT32_MIN},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseIniInt(text), expected) << text;

  // Missing and empty values give the default; a present non-number is 0.
  IniText ini("[G]\nempty=\nword=abc\nnum= 42 \n");
  // A missing section or key and an empty value give the default, while a present non-number gives
  // ParseIniInt's 0; " 42 " is trimmed to 42.
  EXPECT_EQ(ProfileInt(ini, "G", "missing", 8), 8);
  EXPECT_EQ(ProfileInt(ini, "X", "num", 8), 8);
  EXPECT_EQ(ProfileInt(ini, "G", "empty", 8), 8);
  EXPECT_EQ(ProfileInt(ini, "G", "word", 8), 0);
  EXPECT_EQ(ProfileInt(ini, "G", "num", 8), 42);
}

// ProfileString converts to UTF-16 and keeps at most 1023 units; a missing key gives the default
// passed in, empty or not.
TEST(IniLimits, OverlongValueIsCutAt1023Units) {
  const std::string long_ascii(1500, 'a');
  IniText ini("[M]\nInit=" + long_ascii + "\nShort=abc\n");
  EXPECT_EQ(ProfileString(ini, "M", "Init", u""), std::u16string(1023, u'a'));
  EXPECT_EQ(ProfileString(ini, "M", "Short", u""), u"abc");
  EXPECT_EQ(ProfileString(ini, "M", "Missing", u"Generic"), u"Generic");
  EXPECT_EQ(ProfileString(ini, "M", "Missing", u""), u"");

  // Counted in UTF-16 units, not bytes; a pair split by the cut goes whole.
  const std::string two_byte = "\xC3\xA9";           // é: 2 bytes, 1 unit
  const std::string four_byte = "\xF0\x9F\x93\xB1";  // a surrogate pair
  std::string accents;
  for (int i = 0; i < 1100; ++i) accents += two_byte;
  // 1100 two-byte characters are 2200 bytes but 1100 units, cut to 1023.
  EXPECT_EQ(ProfileString(IniText("[M]\nInit=" + accents + "\n"), "M", "Init", u"").size(), 1023u);
  // 1022 'a' plus a pair would need units 1023 and 1024; the whole pair goes, so no half of it is
  // left.
  const std::string split =
      std::string(1022, 'a') + four_byte;  // the pair would be units 1023-1024
  EXPECT_EQ(ProfileString(IniText("[M]\nInit=" + split + "\n"), "M", "Init", u""),
            std::u16string(1022, u'a'));
}

TEST(IniLimits, SectionNamesPastTheListSizeAreLeftOut) {
  // "General" takes 8 units with its terminator, the final terminator 1: a
  // name of 1014 units fills the list exactly.
  const std::string exact(1014, 'm');
  std::vector<std::u16string> names =
      ProfileSectionNames(IniText("[General]\n[" + exact + "]\n[x]\n[y]\n"));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], ToUtf16(exact));

  // One unit more and neither it nor any later (shorter) name is loaded; no
  // cut-off name appears. Units, not bytes: "é" is one unit.
  std::string over;
  for (int i = 0; i < 1015; ++i) over += "\xC3\xA9";
  // [a] costs 2 units, so 8 + 2 + 1016 + 1 = 1027 passes 1024: the long name and the [x] after it
  // are left out, though [x] alone would have fit.
  names = ProfileSectionNames(IniText("[General]\n[a]\n[" + over + "]\n[x]\n"));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"General", u"a"}));
}

// 240,000 sections (2.6 MB) once took 93 s, every client waiting: each name
// was compared with every earlier one, and each lookup walked the file.
TEST(IniLimits, FileOfManySectionsIsReadInLinearTime) {
  constexpr int kSections = 240000;
  std::string text = "[General]\nPort=COM1\n";
  for (int i = 0; i < kSections; ++i) text += "[m" + std::to_string(i) + "]\nCR=1\n";
  const auto start = std::chrono::steady_clock::now();
  IniText ini(text);
  EXPECT_EQ(ini.SectionNames().size(), kSections + 1u);
  EXPECT_FALSE(ProfileSectionNames(ini).empty());
  for (int i = 0; i < 1000; ++i) {
    // The names asked differ in case from the file's ("M" for "m", "cr" for "CR").
    EXPECT_EQ(ini.Get("M" + std::to_string(kSections - 1 - i), "cr"), "1");
  }
  // A key added early moves every later line: lookups still find them.
  ASSERT_TRUE(ini.Set("General", "Baudrate", "9600"));
  ASSERT_TRUE(ini.Set("m0", "Init", "ATZ"));
  EXPECT_EQ(ini.Get("m239999", "CR"), "1");
  EXPECT_EQ(ini.Get("m0", "Init"), "ATZ");
  // One 10-second bound covers the parse, the 1000 lookups and both inserts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// --- Files.

TEST(IniFiles, ExistenceCheckCreatesPrivateFileAndHonoursLocks) {
  // OpenIniExclusive creates the file when absent and returns 0 with a locked descriptor, or a
  // win32 code with the output left at -1.
  TempDir dir;
  const std::string path = dir.File("ROZAzo.ini");
  int fd = -1;
  ASSERT_EQ(OpenIniExclusive(path, &fd), 0);
  ASSERT_GE(fd, 0);
  // Close-on-exec, so a child process does not inherit the descriptor and its lock.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // While the first descriptor holds the lock, a second open is refused with
  // the sharing violation and leaves nothing open.
  int second = -1;
  EXPECT_EQ(OpenIniExclusive(path, &second), win32::kSharingViolation);
  EXPECT_EQ(second, -1);
  close(fd);
  ASSERT_EQ(OpenIniExclusive(path, &second), 0);
  close(second);

  // An existing file is left as it was.
  WriteFile(path, "[General]\n");
  ASSERT_EQ(OpenIniExclusive(path, &fd), 0);
  close(fd);
  EXPECT_EQ(ReadFile(path), "[General]\n");

  // A missing parent and an empty path both give the file-not-found code; for a directory only the
  // refusal is checked.
  EXPECT_EQ(OpenIniExclusive(dir.File("no/such/dir/ROZAzo.ini"), &fd), win32::kFileNotFound);
  EXPECT_EQ(OpenIniExclusive("", &fd), win32::kFileNotFound);
  EXPECT_NE(OpenIniExclusive(dir.path(), &fd), 0);  // a directory
}

}  // namespace
}  // namespace tarvel
