// LoadSettings and SaveSettings on small fixture files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <filesystem>

#include "manager/ini.h"
#include "manager_fixture.h"

namespace tarvel {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// This is the exact text SaveSettings writes for a loaded [General] and [Generic] pair with Init
// set to AT+CMEE=1, and it also serves as a load fixture. Its numbers equal kDefaults.
const std::string kExample =
    "[General]\nCurrent Modem=Generic\nPort=COM1\nBaudrate=115200\nDataBits=8\nParity=0\n"
    "StopBits=0\nHandshaking=1\nReadTimeout=0\nSMSCharacterSet=0\n[Generic]\nCR=0\nInit=AT+CMEE="
    "1\n";

// Inserts a CR before every LF, so "a\nb\n" becomes "a\r\nb\r\n".
std::string WithCrlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

using Numbers = std::array<std::int32_t, 7>;  // Baudrate .. SMSCharacterSet
// These are the values a load leaves when the file lacks a key. The Baudrate of 115200 differs
// from the 19200 the manager holds at construction.
constexpr Numbers kDefaults{115200, 8, 0, 0, 1, 0, 0};

struct Profile {
  std::u16string name, init;
  std::int32_t cr;
};

struct LoadCase {
  const char* what;
  std::string file;
  std::u16string modem, port;
  Numbers numbers;
  std::vector<Profile> profiles;
  // Set to "\r\n" before each load, so an unchanged terminator stays visible.
  std::string terminator;  // before loading it is "\r\n"
};

class SettingsFileTest : public testing::ManagerTest {};

// Section and key names match without case, but CurrentModem matches a profile name with case. The
// first section is read as General whatever its name. For a repeated key, or a section repeating a
// name without case, the first one wins. A present but empty value keeps the field, while any
// other number takes its leading digits: "12abc" gives 12, "abc" gives 0, "0x1" gives 0, and
// values past 32 bits clamp to INT32_MAX or INT32_MIN.
TEST_F(SettingsFileTest, LoadFollowsTheFileRules) {
  // clang-format off
  const LoadCase cases[] = {
      {"empty file: defaults", "",
       u"Generic", u"COM1", kDefaults, {}, "\r\n"},
      {"example file", kExample,
       u"Generic", u"COM1", kDefaults, {{u"Generic", u"AT+CMEE=1", 0}}, "\n\r"},
      {"CRLF file", WithCrlf(kExample),
       u"Generic", u"COM1", kDefaults, {{u"Generic", u"AT+CMEE=1", 0}}, "\n\r"},
      {"present but empty keys keep the fields",
       "[General]\nCurrent Modem=\nPort=\n[Generic]\nCR=1\n",
       u"", u"", kDefaults, {{u"Generic", u"", 1}}, "\r\n"},
      {"first section is General whatever its name",
       "[Siemens]\nCR=1\nInit=AT+S\n"
       "[General]\nCurrent Modem=General\nPort=/dev/ttyS1\nBaudrate=9600\n",
       u"General", u"/dev/ttyS1", {9600, 8, 0, 0, 1, 0, 0}, {{u"General", u"", 0}}, "\n\r"},
      {"CR missing gives LF CR", "[General]\nCurrent Modem=M\n[M]\nInit=ATZ\n",
       u"M", u"COM1", kDefaults, {{u"M", u"ATZ", 0}}, "\n\r"},
      {"CR 1 gives CR", "[General]\nCurrent Modem=M\n[M]\nCR=1\n",
       u"M", u"COM1", kDefaults, {{u"M", u"", 1}}, "\r"},
      {"CR 5 leaves the terminator", "[General]\nCurrent Modem=M\n[M]\nCR=5\n",
       u"M", u"COM1", kDefaults, {{u"M", u"", 5}}, "\r\n"},
      {"modem names compare with case", "[General]\nCurrent Modem=generic\n[Generic]\nCR=1\n",
       u"generic", u"COM1", kDefaults, {{u"Generic", u"", 1}}, "\r\n"},
      {"section and key names without case",
       "[general]\nPORT=/dev/a\nbaudrate=1200\nCurrent modem=Nokia\n[NOKIA]\ncr=1\ninit=ATE0\n",
       u"Nokia", u"/dev/a", {1200, 8, 0, 0, 1, 0, 0}, {{u"NOKIA", u"ATE0", 1}}, "\r\n"},
      {"every number",
       "[General]\nBaudrate=-5\nDataBits=7\nParity=2\nStopBits=2\nHandshaking=0\n"
       "ReadTimeout=70000\nSMSCharacterSet=1\n",
       u"Generic", u"COM1", {-5, 7, 2, 2, 0, 70000, 1}, {}, "\r\n"},
      {"malformed numbers",
       "[General]\nBaudrate=12abc\nDataBits=abc\nParity=\nStopBits=99999999999\n"
       "Handshaking=\nReadTimeout=-99999999999\nSMSCharacterSet=0x1\n",
       u"Generic", u"COM1", {12, 0, 0, INT32_MAX, 1, INT32_MIN, 0}, {}, "\r\n"},
      {"duplicates and unknown lines",
       "; c\n[General]\nPort=/dev/a\nPort=/dev/b\nFoo=bar\n[General]\nBaudrate=1\n"
       "[M]\nCR=2\n[m]\nCR=1\n",
       u"Generic", u"/dev/a", kDefaults, {{u"M", u"", 2}}, "\r\n"},
  };
  // clang-format on
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    m = MakeManager();
    // The terminator changes only when a profile's name equals CurrentModem: CR 0 or a missing CR
    // gives "\n\r", and 1 gives "\r". CR 5, an empty file or a name differing in case leave
    // "\r\n".
    std::snprintf(m->CommandTerminator, sizeof m->CommandTerminator, "\r\n");
    LoadFrom(c.file);
    EXPECT_EQ(m->CurrentModem, c.modem);
    EXPECT_EQ(m->Port, c.port);
    EXPECT_EQ((Numbers{m->Baudrate, m->DataBits, m->Parity, m->StopBits, m->Handshaking,
                       m->ReadTimeout, m->SMSCharacterSet}),
              c.numbers);
    // Profiles are listed in file order after General, so entries compare index by index.
    ASSERT_EQ(m->ModemProfiles.size(), c.profiles.size());
    for (std::size_t i = 0; i < c.profiles.size(); ++i) {
      EXPECT_EQ(m->ModemProfiles[i].Name, c.profiles[i].name);
      EXPECT_EQ(m->ModemProfiles[i].Init, c.profiles[i].init);
      EXPECT_EQ(m->ModemProfiles[i].CR, c.profiles[i].cr);
    }
    EXPECT_STREQ(m->CommandTerminator, c.terminator.c_str());
  }
}

// A missing file is created with zero bytes and mode 0600. Port and Baudrate take their load
// defaults, and no handle stays open (-1).
TEST_F(SettingsFileTest, MissingFileIsCreatedEmptyAndPrivate) {
  m->IniFilePath = ToUtf16(ini_path());
  ASSERT_EQ(m->LoadSettings(), S_OK);
  struct stat st;
  ASSERT_EQ(stat(ini_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(m->Port, u"COM1");
  EXPECT_EQ(m->Baudrate, 115200);
  EXPECT_EQ(m->IniFileHandle, -1);
}

// Loading runs detection with the Port just read: a modem name maps to that modem's device path,
// and a plain path maps to itself.
TEST_F(SettingsFileTest, LoadRunsDetectionForThePortJustRead) {
  devices = FixedDeviceSource({{u"Office Modem", u"/dev/ttyACM0"}}, {u"/dev/ttyS0"});
  LoadFrom("[General]\nPort=Office Modem\n");
  EXPECT_EQ(m->DevicePath, u"/dev/ttyACM0");
  LoadFrom("[General]\nPort=/dev/ttyS0\n");
  EXPECT_EQ(m->DevicePath, u"/dev/ttyS0");
}

// Loading the same two sections twice gives 2 profiles, not 4, and a file without [A] drops A. So
// the list is rebuilt on every load rather than merged.
TEST_F(SettingsFileTest, ReloadRebuildsProfilesFromScratch) {
  LoadFrom("[General]\n[A]\n[B]\n");
  LoadFrom("[General]\n[A]\n[B]\n");
  EXPECT_EQ(m->ModemProfiles.size(), 2u);
  LoadFrom("[General]\n[B]\n");
  ASSERT_EQ(m->ModemProfiles.size(), 1u);
  EXPECT_EQ(m->ModemProfiles[0].Name, u"B");
}

TEST_F(SettingsFileTest, ProfileBufferLimitsApply) {
  // General takes 8 units of the 1024-unit list and the final terminator 1;
  // each 60-unit name takes 61, so 16 modems fit and the rest are not loaded.
  std::string file = "[General]\nCurrent Modem=M00" + std::string(57, 'x') + "\n";
  // Each name is "M" plus two digits plus 57 x's, 60 units in all. Budget: 1024 - 8 - 1 = 1015
  // units, and 16 × 61 = 976 fits while 17 × 61 = 1037 does not.
  for (int i = 0; i < 20; ++i) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "M%02d", i);
    file += "[" + std::string(prefix) + std::string(57, 'x') + "]\nCR=1\n";
  }
  // Only the first profile gets the 1500-unit Init, and it is read back cut to 1023 units.
  file.insert(file.find("CR=1\n") + 5, "Init=" + std::string(1500, 'i') + "\n");
  LoadFrom(file);
  ASSERT_EQ(m->ModemProfiles.size(), 16u);
  EXPECT_EQ(m->ModemProfiles[15].Name, u"M15" + std::u16string(57, u'x'));
  EXPECT_EQ(m->ModemProfiles[0].Init, std::u16string(1023, u'i'));
}

TEST_F(SettingsFileTest, HeldLockOrNoPathFailsWithoutReadingOrWriting) {
  WriteFile(ini_path(), kExample);
  const int holder = open(ini_path().c_str(), O_RDONLY | O_CLOEXEC);
  // An exclusive flock held on another descriptor makes load and save both fail with the same
  // result before reading or writing anything. Port keeps the value set here and Baudrate keeps
  // its construction value of 19200.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  m->IniFilePath = ToUtf16(ini_path());
  m->Port = u"/dev/mine";
  EXPECT_EQ(m->LoadSettings().Bits(), 0x80070020u);
  EXPECT_EQ(m->Port, u"/dev/mine");
  EXPECT_EQ(m->Baudrate, 19200);
  EXPECT_EQ(m->SaveSettings().Bits(), 0x80070020u);
  EXPECT_EQ(ReadFile(ini_path()), kExample);
  EXPECT_EQ(m->IniFileHandle, -1);
  close(holder);

  // Before Init there is no path at all.
  m->IniFilePath.clear();
  // An empty IniFilePath gives a different result, again for both calls.
  EXPECT_EQ(m->LoadSettings().Bits(), 0x80070002u);
  EXPECT_EQ(m->SaveSettings().Bits(), 0x80070002u);
}

TEST_F(SettingsFileTest, SaveWritesTheExampleFile) {
  // The loaded file has no General keys and [Generic] has no CR, yet the save writes every General
  // key in a fixed order, and writes CR=0 for the profile.
  LoadFrom("[General]\n[Generic]\n");
  ASSERT_EQ(m->ModemProfiles.size(), 1u);
  m->ModemProfiles[0].Init = u"AT+CMEE=1";
  ASSERT_EQ(m->SaveSettings(), S_OK);
  EXPECT_EQ(ReadFile(ini_path()), kExample);
}

TEST_F(SettingsFileTest, SaveChangesOnlyGeneralAndTheCurrentModem) {
  // Saving rewrites values in place within General and the current modem's section only. Unknown
  // keys (Language, Vendor), comments, blank lines and other sections are kept byte for byte, and
  // General's missing keys are added after its last key line. The Siemens change stays in memory
  // only.
  LoadFrom(
      "; ROZAzo settings\n[General]\nCurrent "
      "Modem=Nokia\nPort=/dev/old\nLanguage=de\nBaudrate=9600\n\n"
      "[Nokia]\nCR=1\nInit=ATZ\nVendor=N\n\n[Siemens]\n; keep me\nCR=2\nInit=AT+S\n");
  m->Port = u"/dev/new";
  m->Baudrate = 19200;
  m->ModemProfiles[0].Init = u"AT+N";
  m->ModemProfiles[0].CR = 2;
  m->ModemProfiles[1].Init = u"changed in memory only";
  ASSERT_EQ(m->SaveSettings(), S_OK);
  EXPECT_EQ(
      ReadFile(ini_path()),
      "; ROZAzo settings\n[General]\nCurrent Modem=Nokia\nPort=/dev/new\nLanguage=de\n"
      "Baudrate=19200\nDataBits=8\nParity=0\nStopBits=0\nHandshaking=1\nReadTimeout=0\n"
      "SMSCharacterSet=0\n\n[Nokia]\nCR=2\nInit=AT+N\nVendor=N\n\n[Siemens]\n; keep me\nCR=2\n"
      "Init=AT+S\n");
}

TEST_F(SettingsFileTest, CurrentModemWithoutProfileGetsNoSection) {
  const std::string modems = "[Nokia]\r\nCR=1\r\nInit=ATZ\r\n";
  // "Motorola" names no profile, and "nokia" differs from [Nokia] in case. Either way only the
  // General key changes: no section is added, [Nokia] is kept, and the CRLF input is written back
  // with LF endings.
  for (const char16_t* current : {u"Motorola", u"nokia"}) {
    SCOPED_TRACE(ToUtf8(current));
    LoadFrom("[General]\r\nPort=/dev/a\r\n" + modems);
    m->CurrentModem = current;
    ASSERT_EQ(m->SaveSettings(), S_OK);
    const std::string text = ReadFile(ini_path());
    EXPECT_EQ(text.substr(text.find("[Nokia]")), "[Nokia]\nCR=1\nInit=ATZ\n");
    EXPECT_EQ(text.find("[Motorola]"), std::string::npos);
    EXPECT_EQ(IniText(text).Get("General", "Current Modem"), ToUtf8(current));
  }
}

TEST_F(SettingsFileTest, NegativeNumbersAreWrittenSigned) {
  LoadFrom("");
  m->Baudrate = -5;
  m->DataBits = -1;
  m->ReadTimeout = INT32_MIN;
  ASSERT_EQ(m->SaveSettings(), S_OK);
  const std::string text = ReadFile(ini_path());
  EXPECT_NE(text.find("\nBaudrate=-5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nDataBits=-1\n"), std::string::npos) << text;
  // Numbers are written and read back as signed decimals, down to INT32_MIN.
  EXPECT_NE(text.find("\nReadTimeout=-2147483648\n"), std::string::npos) << text;
  // And they come back.
  LoadFrom(text);
  EXPECT_EQ(m->Baudrate, -5);
  EXPECT_EQ(m->DataBits, -1);
  EXPECT_EQ(m->ReadTimeout, INT32_MIN);
}

TEST_F(SettingsFileTest, FailedWriteIsReportedAndLeavesTheFileWhole) {
  LoadFrom(kExample);
  m->ModemProfiles[0].Init = std::u16string(4096, u'A');
  // A file size limit makes the write of the new text fail (EFBIG) while the
  // existence check still passes, even for root. In a child, so that the
  // limit never reaches the test's own output.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ turns the size-limit breach into a failed write instead of killing the
    // child, so the exit status reports what SaveSettings returned.
    signal(SIGXFSZ, SIG_IGN);
    // The 1024-byte limit is below the new text, which carries a 4096-unit Init.
    const rlimit limit{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips destructors and gtest teardown in the child.
    _exit(m->SaveSettings().Failed() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as success";
  // The parent finds the old text intact and the directory back to a single entry: the save went
  // through a temporary file that was removed on failure.
  EXPECT_EQ(ReadFile(ini_path()), kExample);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

}  // namespace
}  // namespace tarvel
