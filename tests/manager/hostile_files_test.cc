// The settings file and the log as a careless or hostile environment leaves
// them: not regular files, half-written saves, a directory whose name is not
// UTF-8, and client strings that try to write log lines of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "manager_fixture.h"

namespace tarvel {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// Fixture whose helpers go only through the manager's public calls, so each test sees the same
// flags and return codes a client gets.
class HostileFilesTest : public testing::ManagerTest {
 protected:
  // Reads all four status flags and returns only the second, which is the log-open flag in the
  // order ini, log, open, init; zero means no log is open.
  std::int8_t LogOpen() {
    std::int8_t f[4] = {};
    EXPECT_EQ(m->GetSMSManagerStatus(&f[0], &f[1], &f[2], &f[3]), S_OK);
    return f[1];
  }
  // Sends the port with fixed values (9600, 8, then zeros), so each call differs only in the port
  // string.
  HRESULT SetPort(const std::u16string& port) {
    return m->SetSettings(port, 9600, 8, 0, 0, 0, 0, 0);
  }
  // The file a hostile settings file or log points at; the tests check that its bytes never
  // change.
  std::string victim() const { return dir.File("victim.txt"); }
};

// Each was opened as if it were the file: a FIFO blocked Init in open() for
// ever, a link let saves and trims reach the file it points to.
TEST_F(HostileFilesTest, SettingsFileThatIsNoRegularFileIsRefusedAsAccessDenied) {
  // Each case builds a different non-regular object at the settings path; the lambda gets the
  // victim path so the links can aim at it.
  const struct {
    const char* name;
    std::function<void(const std::string& path, const std::string& victim)> make;
  } cases[] = {
      {"FIFO", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); }},
      {"link", [](const std::string& p, const std::string& v) { symlink(v.c_str(), p.c_str()); }},
      {"dangling link", [](const std::string& p,
                           const std::string& v) { symlink((v + ".missing").c_str(), p.c_str()); }},
      {"directory", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); }},
  };
  // A valid settings text, so a save that wrote through the link would change these bytes.
  const std::string victim_text = "[General]\nPort=/dev/ttyVictim\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is dropped before its log is removed and built again after, so each case starts
    // with a fresh log and exactly one error line to count.
    m.reset();
    std::filesystem::remove(log_path());
    m = MakeManager();
    // remove_all because the previous case may have left a directory at the settings path.
    std::filesystem::remove_all(ini_path());
    WriteFile(victim(), victim_text);
    c.make(ini_path(), victim());
    EXPECT_EQ(m->Init(), E_SMS_SETTINGS_NOT_LOADED);
    EXPECT_EQ(CountLogLines("Error: " + ini_path() +
                            " is not a regular file (a link, a FIFO or a device): not used, "
                            "access denied (5)"),
              1);
    // With the settings file refused, a save is refused too rather than written through the link;
    // the victim must match byte for byte.
    EXPECT_EQ(SetPort(u"/dev/ttyOther"), E_SMS_SETTINGS_NOT_SAVED);
    EXPECT_EQ(ReadFile(victim()), victim_text);
    // The dangling link must not be followed to create its target.
    EXPECT_FALSE(std::filesystem::exists(victim() + ".missing"));
  }
}

// A log linked to another program's file truncated that file at the first
// trim (its first 21,448 lines lost); a FIFO nobody reads blocked every line.
TEST_F(HostileFilesTest, LogThatIsNoRegularFileIsNeverOpened) {
  // 2 MiB, well past the 1,100,000 bytes the later test writes to get past the trim threshold, so
  // a followed link would have been trimmed.
  const std::string big(2 * 1024 * 1024, 'v');
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    m.reset();
    std::filesystem::remove(log_path());
    m = MakeManager();
    WriteFile(victim(), big);
    if (fifo) {
      ASSERT_EQ(mkfifo(log_path().c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(victim().c_str(), log_path().c_str()), 0);
    }
    // Init still succeeds; only logging is off, seen as a zero log flag and a handle of -1.
    EXPECT_EQ(m->Init(), S_OK);
    EXPECT_EQ(LogOpen(), 0);
    EXPECT_EQ(m->LogFileHandle, -1);
    EXPECT_EQ(ReadFile(victim()), big);
  }
}

// The path is swapped for a link after Init opened the log, so the refusal must also happen when
// the trim re-creates the file, not only at open.
TEST_F(HostileFilesTest, LogReplacedByALinkAfterInitIsNotFollowedByTheTrim) {
  ASSERT_EQ(m->Init(), S_OK);
  {
    // The log past the trim threshold, without a trim yet.
    std::ofstream grow(log_path(), std::ios::app | std::ios::binary);
    grow << std::string(1100000, 'x') << "\r\n";
  }
  const std::string victim_text = "another program's data\n";
  WriteFile(victim(), victim_text);
  // The rename leaves the open descriptor on the old file while the path now names a link.
  ASSERT_EQ(rename(log_path().c_str(), dir.File("old.log").c_str()), 0);
  ASSERT_EQ(symlink(victim().c_str(), log_path().c_str()), 0);
  m->WriteLog("Info: the line that trims");
  EXPECT_EQ(ReadFile(victim()), victim_text);
  // After the link is refused, logging stays off.
  EXPECT_EQ(LogOpen(), 0);
}

TEST_F(HostileFilesTest, ClientStringsCanNeitherForgeLogLinesNorWipeTheHistory) {
  ASSERT_EQ(m->Init(), S_OK);  // no port: every send ends after its first line
  // Number and text carry CR LF and an ESC; the log must show them as <CR><LF> and <ESC> inside
  // one line.
  EXPECT_EQ(m->SendTextMessage(u"12\r\n(01/01/2020 00:00:00) Info: forged number",
                               u"hi\r\n(01/01/2020 00:00:00) Info: forged text\x1B", 0),
            E_SMS_NOT_INITIALIZED);
  // 1,100,000 units are logged as the first 1000 and a count: 1,100,000 - 1000 gives "(1099000
  // more)", so one call cannot push the log past the trim threshold.
  EXPECT_EQ(m->SendPDUMessage(u"12", std::u16string(1100000, u'a')), E_SMS_NOT_INITIALIZED);
  EXPECT_EQ(SetPort(u"/dev/x\n(01/01/2020 00:00:00) Info: forged port"), S_OK);
  EXPECT_EQ(m->Init(), S_OK);

  const std::string log = ReadFile(log_path());
  // No forged stamp may follow either kind of line end anywhere in the file.
  EXPECT_EQ(log.find("\n(01/01/2020"), std::string::npos) << log;
  EXPECT_EQ(log.find("\r(01/01/2020"), std::string::npos) << log;
  const std::vector<std::string> lines = LogMessages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), testing::kStartBanner);
  // Every line stays under 1100 characters, the PDU line included with its 1000 'a' plus prefix
  // and count.
  for (const std::string& line : lines) EXPECT_LT(line.size(), 1100u) << line.substr(0, 80);
  EXPECT_EQ(CountLogLines("Info: SendTextMessage to Number:12<CR><LF>(01/01/2020 00:00:00) "
                          "Info: forged number Msg:hi<CR><LF>(01/01/2020 00:00:00) Info: forged "
                          "text<ESC>"),
            1);
  EXPECT_EQ(CountLogLines("Info: SendPDUMessage to Number:12 Msg:" + std::string(1000, 'a') +
                          "... (1099000 more)"),
            1);
}

// Swept temporaries are the settings name, ".tmp-" and six characters; one name with a longer
// suffix and one with another base name must survive both sweeps.
TEST_F(HostileFilesTest, StaleTemporariesGoAtInitAndSaveButNotOneASaveHolds) {
  const std::string stale = ini_path() + ".tmp-Ab12Cd";
  const std::string held = ini_path() + ".tmp-Held01";
  const std::string others[] = {ini_path() + ".tmp-toolong1", dir.File("other.ini.tmp-Ab12Cd")};
  WriteFile(stale, "half a save");
  WriteFile(held, "a save under way");
  for (const std::string& o : others) WriteFile(o, "not ours");
  // An exclusive flock on the held temporary marks a save in progress, which the sweep at Init
  // must skip.
  const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  ASSERT_EQ(m->Init(), S_OK);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(held));
  for (const std::string& o : others) EXPECT_TRUE(std::filesystem::exists(o)) << o;

  // A new stale file after Init shows that the save sweeps too; closing the holder frees the held
  // file, so the save removes it as well.
  WriteFile(stale, "half of another save");
  close(holder);
  EXPECT_EQ(SetPort(u"/dev/ttyS9"), S_OK);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(held));
  for (const std::string& o : others) EXPECT_TRUE(std::filesystem::exists(o)) << o;
}

TEST_F(HostileFilesTest, InstallDirectoryWhoseNameIsNotUtf8Works) {
  // The directory name holds bytes that are not valid UTF-8, and it ends in '/', so the file names
  // are appended directly.
  const std::string weird = dir.File(
      "Gr\xFC\xDF"
      "e-\xFF/");
  ASSERT_EQ(mkdir(weird.c_str(), 0700), 0);
  // Built directly rather than by MakeManager because its directory differs from the fixture's.
  CROZAzo manager(ManagerEnvironment{&clock, &devices, weird, {}});
  EXPECT_EQ(manager.Init(), S_OK);
  EXPECT_EQ(manager.IsINIFileLoad, 1);
  EXPECT_EQ(manager.IsLOGFileOpen, 1);
  EXPECT_EQ(manager.SetSettings(u"/dev/ttyS7", 9600, 8, 0, 0, 0, 0, 0), S_OK);
  EXPECT_NE(ReadFile(weird + "ROZAzo.ini").find("Port=/dev/ttyS7"), std::string::npos);
  EXPECT_NE(ReadFile(weird + "ROZAzo.log").find("Info: INI file read successfully."),
            std::string::npos);
}

}  // namespace
}  // namespace tarvel
