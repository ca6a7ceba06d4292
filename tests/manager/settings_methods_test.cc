// The seven settings and status methods.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "manager/ini.h"
#include "manager_fixture.h"
#include "support/pty.h"

namespace tarvel {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// The field types mirror GetSettings' out-parameters: a 32-bit Baudrate and six 16-bit fields. So
// values from a get compare in those widths.
struct Numbers {
  std::int32_t baud;
  std::int16_t data, parity, stop, hand, timeout, charset;
  bool operator==(const Numbers&) const = default;
};

// Every value differs from both the construction values and the load defaults, so each set shows
// up in a get and in the file.
const Numbers kSetValues{9600, 7, 2, 2, 0, 5, 1};

class SettingsMethodsTest : public testing::ManagerTest {
 protected:
  // Init on a settings file whose port names no device: S_OK, port closed.
  void InitWith(const std::string& text) {
    WriteFile(ini_path(), text);
    // Init reads ini_path(), so the file has to be written first.
    ASSERT_EQ(m->Init(), S_OK);
  }
  Numbers GetNumbers(std::u16string* port = nullptr) {
    Numbers n{};
    // A null port pointer is passed when no port is wanted.
    EXPECT_EQ(
        m->GetSettings(port, &n.baud, &n.data, &n.parity, &n.stop, &n.hand, &n.timeout, &n.charset),
        S_OK);
    return n;
  }
  HRESULT Set(const std::u16string& port, const Numbers& n) {
    return m->SetSettings(port, n.baud, n.data, n.parity, n.stop, n.hand, n.timeout, n.charset);
  }
  HRESULT Set2(const std::u16string& modem, const std::u16string& port) {
    const Numbers& n = kSetValues;
    return m->SetSettings2(modem, port, n.baud, n.data, n.parity, n.stop, n.hand, n.timeout,
                           n.charset);
  }
  HRESULT Set3(const std::u16string& modem, const std::u16string& init, std::int16_t cr) {
    const Numbers& n = kSetValues;
    // The port argument is empty, so Set3 leaves Port as it is.
    return m->SetSettings3(modem, u"", n.baud, n.data, n.parity, n.stop, n.hand, n.timeout,
                           n.charset, init, cr);
  }
  struct Got3 {
    Variant modems;
    std::u16string modem, init;
    // Starts at -1 so that a cr left unwritten shows.
    std::int16_t cr = -1;
  };
  Got3 Get3() {
    Got3 g;
    // Only the list, modem, init and cr pointers are given; the rest are null.
    EXPECT_EQ(m->GetSettings3(&g.modems, &g.modem, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, &g.init, &g.cr),
              S_OK);
    return g;
  }
  std::string FileLine(const std::string& section, const std::string& key) {
    // Reads the saved file afresh each time, giving "<missing>" when the key is absent.
    return IniText(ReadFile(ini_path())).Get(section, key).value_or("<missing>");
  }
};

TEST_F(SettingsMethodsTest, GetsBeforeInitReportConstructionValues) {
  std::u16string port = u"sentinel";
  // Before Init, a get reports 19200 baud and an empty port.
  EXPECT_EQ(GetNumbers(&port), (Numbers{19200, 8, 0, 0, 1, 0, 0}));
  EXPECT_EQ(port, u"");

  Variant list2 = Variant::Strings({u"old"});
  std::u16string modem = u"sentinel";
  // GetSettings2 replaces the one-string array with an array of no strings and clears the modem
  // name.
  ASSERT_EQ(m->GetSettings2(&list2, &modem, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
            S_OK);
  EXPECT_EQ(list2.type, Variant::Type::StringArray);  // zero elements, still an array
  EXPECT_TRUE(list2.strings.empty());
  EXPECT_EQ(modem, u"");

  m->Port = u"/dev/x";
  Got3 g;
  g.modems = Variant::Strings({u"old"});
  g.init = u"sentinel";
  // With no profiles and no modem pointer, GetSettings3 resets the variant to Empty instead of an
  // empty array. It still reports an empty init and CR 0.
  ASSERT_EQ(m->GetSettings3(&g.modems, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, &g.init, &g.cr),
            S_OK);
  EXPECT_EQ(g.modems.type, Variant::Type::Empty);  // no array at all
  EXPECT_TRUE(g.modems.strings.empty());
  EXPECT_EQ(g.init, u"");
  EXPECT_EQ(g.cr, 0);

  // Seeded with -1 so that each flag written as 0 shows.
  std::int8_t flags[4] = {-1, -1, -1, -1};
  ASSERT_EQ(m->GetSMSManagerStatus(&flags[0], &flags[1], &flags[2], &flags[3]), S_OK);
  EXPECT_EQ(std::vector<std::int8_t>(flags, flags + 4), (std::vector<std::int8_t>{0, 0, 0, 0}));
}

TEST_F(SettingsMethodsTest, SetBeforeInitChangesMemoryButIsNotSaved) {
  // Before Init SetSettings returns 0xE0000003, yet the numbers, Port and DevicePath already hold
  // the new values, and nothing is written: the directory stays empty.
  EXPECT_EQ(Set(u"/dev/x", kSetValues).Bits(), 0xE0000003u);
  std::u16string port;
  EXPECT_EQ(GetNumbers(&port), kSetValues);
  EXPECT_EQ(port, u"/dev/x");
  EXPECT_EQ(m->DevicePath, u"/dev/x");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(SettingsMethodsTest, NumbersCrossIn32And16Bits) {
  // The file holds 32-bit values. 70000 is 65536 + 4464, so the 16-bit ReadTimeout reads as 4464
  // and -70000 reads as -4464, while DataBits 65535 reads as -1.
  InitWith(
      "[General]\nBaudrate=70000\nDataBits=65535\nReadTimeout=70000\nSMSCharacterSet=-70000\n");
  // A get reports the low 16 bits of the six short settings, all 32 of Baudrate.
  EXPECT_EQ(GetNumbers(), (Numbers{70000, -1, 0, 0, 1, 4464, -4464}));

  // A set stores the short sign-extended, and the file holds signed decimals.
  ASSERT_EQ(Set(u"", Numbers{-70000, -1, 0, 0, 1, -32768, 0}), S_OK);
  // The short -1 widens to -1 in the 32-bit field, not to 65535.
  EXPECT_EQ(m->DataBits, -1);
  EXPECT_EQ(m->ReadTimeout, -32768);
  EXPECT_EQ(GetNumbers(), (Numbers{-70000, -1, 0, 0, 1, -32768, 0}));
  EXPECT_EQ(FileLine("General", "Baudrate"), "-70000");
  EXPECT_EQ(FileLine("General", "DataBits"), "-1");
  EXPECT_EQ(FileLine("General", "ReadTimeout"), "-32768");
  // Baudrate keeps all 32 bits through set, get and file, so 70000 comes back as 70000.
  ASSERT_EQ(Set(u"", Numbers{70000, 8, 0, 0, 1, 0, 0}), S_OK);
  EXPECT_EQ(GetNumbers().baud, 70000);
  EXPECT_EQ(FileLine("General", "Baudrate"), "70000");
}

TEST_F(SettingsMethodsTest, EmptyPortKeepsPortButStillDetectsAndSaves) {
  devices = FixedDeviceSource({{u"Office Modem", u"/dev/tarvel-none-0"}}, {});
  InitWith("[General]\nPort=Office Modem\n");
  EXPECT_EQ(m->DevicePath, u"/dev/tarvel-none-0");
  // devices is the object the manager points to, so this edit is seen by the detection that the
  // next set runs.
  devices.modems.Modems[0].DevicePath = u"/dev/tarvel-none-1";
  // An empty port keeps Port, but detection still runs and DevicePath follows the changed path.
  // The numbers are saved as well.
  ASSERT_EQ(Set(u"", kSetValues), S_OK);
  EXPECT_EQ(m->Port, u"Office Modem");
  EXPECT_EQ(m->DevicePath, u"/dev/tarvel-none-1");
  EXPECT_EQ(FileLine("General", "Port"), "Office Modem");
  EXPECT_EQ(FileLine("General", "Baudrate"), "9600");
  EXPECT_EQ(FileLine("General", "SMSCharacterSet"), "1");
}

TEST_F(SettingsMethodsTest, SetSettings2SelectsModemOnlyWhenGivenAndKeepsTerminator) {
  InitWith("[General]\nCurrent Modem=Nokia\n[Nokia]\nCR=1\n[Siemens]\nCR=2\n");
  ASSERT_STREQ(m->CommandTerminator, "\r");
  // An empty modem name keeps CurrentModem at Nokia.
  ASSERT_EQ(Set2(u"", u""), S_OK);
  EXPECT_EQ(m->CurrentModem, u"Nokia");
  ASSERT_EQ(Set2(u"Siemens", u"/dev/b"), S_OK);
  EXPECT_EQ(m->CurrentModem, u"Siemens");
  EXPECT_EQ(m->Port, u"/dev/b");
  EXPECT_EQ(FileLine("General", "Current Modem"), "Siemens");
  // The new modem's terminator takes effect at the next Init, not now.
  EXPECT_STREQ(m->CommandTerminator, "\r");
  ASSERT_EQ(m->Init(), S_OK);
  EXPECT_STREQ(m->CommandTerminator, "\r\n");
}

TEST_F(SettingsMethodsTest, ModemListsJoinNameInitAndCr) {
  // Each entry joins name, init and CR with '#' and no escaping, so "A#B" with "AT#X;ATZ" and 1
  // gives "A#B#AT#X;ATZ#1". The list keeps CR's full 32 bits (65538).
  InitWith("[General]\nCurrent Modem=A#B\n[Generic]\nCR=65538\n[A#B]\nCR=1\nInit=AT#X;ATZ\n");
  const std::vector<std::u16string> expected{u"Generic##65538", u"A#B#AT#X;ATZ#1"};
  Variant list2;
  std::u16string modem;
  ASSERT_EQ(m->GetSettings2(&list2, &modem, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
            S_OK);
  EXPECT_EQ(list2.strings, expected);
  EXPECT_EQ(modem, u"A#B");

  Got3 g = Get3();
  EXPECT_EQ(g.modems.type, Variant::Type::StringArray);
  EXPECT_EQ(g.modems.strings, expected);
  EXPECT_EQ(g.init, u"AT#X;ATZ");
  EXPECT_EQ(g.cr, 1);

  ASSERT_EQ(Set2(u"Generic", u""), S_OK);
  g = Get3();
  EXPECT_EQ(g.init, u"");
  EXPECT_EQ(g.cr, 2);  // the low 16 bits of 65538

  // Selecting a name with no profile keeps the list and reports an empty init and CR 0.
  ASSERT_EQ(Set2(u"Nokia", u""), S_OK);  // no profile of that name
  g = Get3();
  EXPECT_EQ(g.modems.strings, expected);
  EXPECT_EQ(g.init, u"");
  EXPECT_EQ(g.cr, 0);
}

TEST_F(SettingsMethodsTest, MissingVariantIsPointerErrorAndWritesNothing) {
  InitWith("[General]\n[Generic]\n");
  std::u16string modem = u"sentinel";
  std::int32_t baud = -1;
  // A null variant pointer makes both calls return E_POINTER, and the sentinels show that no
  // out-parameter was written.
  EXPECT_EQ(m->GetSettings2(nullptr, &modem, nullptr, &baud, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
            E_POINTER);
  std::u16string init = u"sentinel";
  EXPECT_EQ(m->GetSettings3(nullptr, &modem, nullptr, &baud, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, &init, nullptr),
            E_POINTER);
  EXPECT_EQ(modem, u"sentinel");
  EXPECT_EQ(baud, -1);
  EXPECT_EQ(init, u"sentinel");
}

TEST_F(SettingsMethodsTest, SetSettings3UpdatesOnlyTheNamedProfile) {
  const std::string others = "[Other]\nCR=2\nInit=AT+O\n";
  const std::string file = "[General]\nCurrent Modem=Generic\n[Generic]\nCR=1\nInit=ATZ\n" + others;
  struct Case {
    std::int16_t cr_index;
    std::u16string init;
    std::int32_t cr;
    std::string section;
  };
  // A cr_index of 2 sets CR, while 0 and -3 keep the old 1. Init is always replaced, even by an
  // empty string.
  const Case cases[] = {
      {2, u"AT+NEW", 2, "[Generic]\nCR=2\nInit=AT+NEW\n"},
      {0, u"AT+NEW", 1, "[Generic]\nCR=1\nInit=AT+NEW\n"},
      {-3, u"", 1, "[Generic]\nCR=1\nInit=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cr_index);
    m = MakeManager();
    InitWith(file);
    ASSERT_EQ(Set3(u"Generic", c.init, c.cr_index), S_OK);
    EXPECT_EQ(m->ModemProfiles[0].CR, c.cr);
    EXPECT_EQ(m->ModemProfiles[0].Init, c.init);
    const std::string text = ReadFile(ini_path());
    // Only the Generic section changes in the file; [Other] stays byte for byte.
    EXPECT_EQ(text.substr(text.find("[Generic]")), c.section + others);
  }

  // An empty name keeps the current modem and matches no profile.
  m = MakeManager();
  InitWith(file);
  // Neither AT+X nor 2 reaches the Generic profile.
  ASSERT_EQ(Set3(u"", u"AT+X", 2), S_OK);
  EXPECT_EQ(m->CurrentModem, u"Generic");
  EXPECT_EQ(m->ModemProfiles[0].Init, u"ATZ");
  EXPECT_EQ(m->ModemProfiles[0].CR, 1);
}

TEST_F(SettingsMethodsTest, SetSettings3NamingModemWithoutSectionAddsItAtTheEnd) {
  const std::string modems = "[Generic]\nCR=1\nInit=ATZ\n[Other]\nCR=2\nInit=AT+O\n";
  const struct {
    std::int16_t cr_index;
    std::int32_t cr;
  } cases[] = {{2, 2}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cr_index);
    m = MakeManager();
    InitWith("[General]\nCurrent Modem=Generic\n" + modems);
    // A modem name without a profile becomes CurrentModem, is appended as the third profile and
    // gets a new section at the end of the file. Its CR is written as given, 2 or 0.
    ASSERT_EQ(Set3(u"Nokia", u"AT+N", c.cr_index), S_OK);
    EXPECT_EQ(m->CurrentModem, u"Nokia");
    ASSERT_EQ(m->ModemProfiles.size(), 3u);
    EXPECT_EQ(m->ModemProfiles[2].Name, u"Nokia");
    const std::string text = ReadFile(ini_path());
    EXPECT_EQ(text.substr(text.find("[Generic]")),
              modems + "[Nokia]\nCR=" + std::to_string(c.cr) + "\nInit=AT+N\n");
    // What a client reads back, now and after the file is read again.
    for (int reload = 0; reload < 2; ++reload) {
      const Got3 got = Get3();
      EXPECT_EQ(got.init, u"AT+N");
      EXPECT_EQ(got.cr, c.cr);
      m = MakeManager();
      ASSERT_EQ(m->Init(), S_OK);
    }
  }
}

TEST_F(SettingsMethodsTest, SetSettings3RefusesAnInitStringThatInjectsOrSends) {
  const std::string file =
      "[General]\nCurrent Modem=Generic\nPort=/dev/a\n[Generic]\nCR=1\nInit=ATZ\n";
  InitWith(file);
  const struct {
    std::u16string init;
    const char* fault;
  } cases[] = {
      {u"AT+CMEE=1\rAT+CMGS=\"+1900555\"\rPREMIUM\x1A",
       "it holds <CR>, which ends or cancels a command line: the modem would read the rest as "
       "something else"},
      {u"AT+CPIN=\"1234\";ATD+1900555;",
       "its command 'ATD+1900555' dials a number, which an init string must not do"},
  };
  for (const auto& c : cases) {
    const Numbers& n = kSetValues;
    // An init string holding a CR, or one whose command dials with ATD, is refused with
    // E_INVALIDARG. The modem, port, numbers, profile and file all stay as they were, and the log
    // gives the reason.
    EXPECT_EQ(m->SetSettings3(u"Nokia", u"/dev/b", n.baud, n.data, n.parity, n.stop, n.hand,
                              n.timeout, n.charset, c.init, 2),
              E_INVALIDARG);
    // Nothing changed: not the modem, the port, the numbers, the profile or the file.
    EXPECT_EQ(m->CurrentModem, u"Generic");
    EXPECT_EQ(m->Port, u"/dev/a");
    EXPECT_EQ(m->Baudrate, 115200);
    EXPECT_EQ(m->ModemProfiles[0].Init, u"ATZ");
    EXPECT_EQ(m->ModemProfiles[0].CR, 1);
    EXPECT_EQ(ReadFile(ini_path()), file);
    EXPECT_EQ(LogMessages().back(),
              std::string("Error: Refused init string: ") + c.fault + "; settings not changed");
  }
}

TEST_F(SettingsMethodsTest, InitIgnoresAnInitStringInTheFileThatInjectsOrSends) {
  InitWith(
      "[General]\nCurrent Modem=Generic\n[Generic]\nInit=AT+CPIN=\"1234\";AT+CMGW=\"+1900\"\n"
      "[Other]\nInit=AT+CMEE=1\n");
  // At Init a stored init string with a +CMGW command becomes empty for that profile only. [Other]
  // keeps its string, the refusal is logged once, and GetSettings3 then reports an empty init.
  EXPECT_EQ(m->ModemProfiles[0].Init, u"");
  EXPECT_EQ(m->ModemProfiles[1].Init, u"AT+CMEE=1");
  EXPECT_EQ(CountLogLines("Error: Ignored the init string of modem 'Generic': its command "
                          "'AT+CMGW=\"+1900\"' sends a message (+CMGW), which an init string "
                          "must not do"),
            1);
  EXPECT_EQ(Get3().init, u"");
}

TEST_F(SettingsMethodsTest, FailedSaveLeavesMemoryChangedAndFileAsItWas) {
  const std::string file = "[General]\nCurrent Modem=Generic\nPort=/dev/a\n[Generic]\nCR=1\n";
  InitWith(file);
  const int holder = open(ini_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  // With the file locked, each set's save fails with 0xE0000003. Memory already holds the new
  // numbers and port, as each later get shows, while the file stays byte for byte.
  const std::pair<const char*, std::function<HRESULT()>> calls[] = {
      {"SetSettings", [&] { return Set(u"/dev/b", kSetValues); }},
      {"SetSettings2", [&] { return Set2(u"Nokia", u"/dev/b"); }},
      {"SetSettings3", [&] { return Set3(u"Generic", u"AT+G", 2); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call().Bits(), 0xE0000003u) << name;
    EXPECT_EQ(GetNumbers(), kSetValues) << name;
    EXPECT_EQ(m->Port, u"/dev/b") << name;
    EXPECT_EQ(ReadFile(ini_path()), file) << name;
  }
  // SetSettings3's profile change also stays in memory although its save failed.
  EXPECT_EQ(m->ModemProfiles[0].Init, u"AT+G");
  close(holder);
}

TEST_F(SettingsMethodsTest, SetMethodsLeaveTheOpenPortAlone) {
  testing::PtyPair pty;
  InitWith("[General]\nPort=" + pty.slave_path() + "\nBaudrate=19200\nHandshaking=0\n");
  ASSERT_TRUE(m->SerialPort.IsOpen());
  ASSERT_EQ(m->IsPortInit, 1);
  // The sets change only fields and DevicePath: the open pty keeps its 19200 baud and both flags
  // stay 1.
  ASSERT_EQ(Set(u"/dev/tarvel-none", kSetValues), S_OK);
  ASSERT_EQ(Set2(u"Nokia", u""), S_OK);
  EXPECT_TRUE(m->SerialPort.IsOpen());
  EXPECT_EQ(m->SerialPort.GetBaudrate(), 19200);
  EXPECT_EQ(m->IsPortOpen, 1);
  EXPECT_EQ(m->IsPortInit, 1);
  EXPECT_EQ(m->DevicePath, u"/dev/tarvel-none");
}

TEST_F(SettingsMethodsTest, ExceptionsAreLoggedAndReportedUnexpected) {
  InitWith("[General]\nPort=/dev/a\n[Generic]\n");
  std::u16string s;
  std::int32_t l = 0;
  std::int16_t h = 0;
  std::int8_t b = 0;
  Variant v;
  const std::pair<const char*, std::function<HRESULT()>> calls[] = {
      {"GetSettings", [&] { return m->GetSettings(&s, &l, &h, &h, &h, &h, &h, &h); }},
      {"GetSettings2", [&] { return m->GetSettings2(&v, &s, &s, &l, &h, &h, &h, &h, &h, &h); }},
      {"GetSettings3",
       [&] { return m->GetSettings3(&v, &s, &s, &l, &h, &h, &h, &h, &h, &h, &s, &h); }},
      {"GetSMSManagerStatus", [&] { return m->GetSMSManagerStatus(&b, &b, &b, &b); }},
      {"SetSettings", [&] { return Set(u"/dev/b", kSetValues); }},
      {"SetSettings2", [&] { return Set2(u"Nokia", u"/dev/b"); }},
      {"SetSettings3", [&] { return Set3(u"Generic", u"AT", 2); }},
  };
  // Each method catches the exception thrown by the hook, logs it under its own name and returns
  // E_UNEXPECTED.
  for (const auto& [name, call] : calls) {
    throw_in = name;
    EXPECT_EQ(call(), E_UNEXPECTED) << name;
    EXPECT_EQ(LogMessages().back(), std::string("Error: Exception occured in ") + name + ".");
  }
  // The hook fires as each method starts, so the throwing sets change neither Port nor
  // CurrentModem.
  EXPECT_EQ(m->Port, u"/dev/a");
  EXPECT_EQ(m->CurrentModem, u"Generic");
}

}  // namespace
}  // namespace tarvel
