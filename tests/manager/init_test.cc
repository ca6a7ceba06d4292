// Init: paths, log, banner, settings, and the port set-up on real ptys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "manager_fixture.h"
#include "support/pty.h"

namespace tarvel {
namespace {

using testing::kStartBanner;
using testing::PtyPair;
using testing::WriteFile;

// Flags in the order GetSMSManagerStatus fills them; the -1 defaults expose any flag the call did
// not write, and == compares all four at once.
struct Status {
  std::int8_t ini = -1, log = -1, open = -1, init = -1;
  bool operator==(const Status&) const = default;
};

class InitTest : public testing::ManagerTest {
 protected:
  Status StatusNow() {
    Status s;
    EXPECT_EQ(m->GetSMSManagerStatus(&s.ini, &s.log, &s.open, &s.init), S_OK);
    return s;
  }
  // Position of the first equal message, or the line count when absent, so a missing message never
  // compares as less than lines.size().
  std::size_t IndexOf(const std::string& message) {
    const auto lines = LogMessages();
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), message) - lines.begin());
  }
};

// With no settings file, Init creates an empty private one and loads defaults: port COM1 at
// 115200, which cannot open here, so the open flag is 0 while Init still returns S_OK.
TEST_F(InitTest, WithoutIniFileCreatesItLoadsDefaultsAndTriesCom1) {
  ASSERT_EQ(m->Init(), S_OK);
  EXPECT_EQ(m->IniFilePath, ToUtf16(ini_path()));
  EXPECT_EQ(m->LogFilePath, ToUtf16(log_path()));
  struct stat st;
  ASSERT_EQ(stat(ini_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(StatusNow(), (Status{1, 1, 0, 0}));
  EXPECT_EQ(m->Port, u"COM1");
  EXPECT_EQ(m->Baudrate, 115200);
  EXPECT_FALSE(m->SerialPort.IsOpen());

  const auto lines = LogMessages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), kStartBanner);
  const std::size_t loaded = IndexOf("Info: INI file read successfully.");
  const std::size_t failed =
      IndexOf("Error: Failed to open Device 'COM1' (Device path: COM1), Error code:2.");
  // Both lines must exist, the load before the failed open.
  EXPECT_LT(loaded, failed);
  EXPECT_LT(failed, lines.size());
}

// The friendly name in the settings is resolved to the pty's path through the fixed device list.
TEST_F(InitTest, OpensModemByFriendlyNameAndSecondInitReappliesWithoutBanner) {
  PtyPair pty;
  devices = FixedDeviceSource({{u"Office Modem", ToUtf16(pty.slave_path())}}, {});
  WriteFile(ini_path(), "[General]\nPort=Office Modem\nBaudrate=9600\nHandshaking=0\n");
  ASSERT_EQ(m->Init(), S_OK);
  EXPECT_EQ(StatusNow(), (Status{1, 1, 1, 1}));
  EXPECT_EQ(m->DevicePath, ToUtf16(pty.slave_path()));
  EXPECT_TRUE(m->SerialPort.IsOpen());

  // The second call reloads the file and applies it to the port already open.
  WriteFile(ini_path(), "[General]\nPort=Office Modem\nBaudrate=19200\nHandshaking=0\n");
  ASSERT_EQ(m->Init(), S_OK);
  EXPECT_EQ(m->Baudrate, 19200);
  EXPECT_EQ(StatusNow(), (Status{1, 1, 1, 1}));
  // The banner appears only on the first Init; the load and open lines repeat with each call.
  EXPECT_EQ(CountLogLines(kStartBanner), 1);
  EXPECT_EQ(CountLogLines("Info: INI file read successfully."), 2);
  EXPECT_EQ(CountLogLines("Info: Device 'Office Modem' opened successfully (Device path: " +
                          pty.slave_path() + ")."),
            2);
}

// Closing the first master hangs up its slave; the second Init must open the new node, seen by
// "AT\r" arriving on the new master.
TEST_F(InitTest, InitAfterAHangUpReopensThePortInsteadOfKeepingTheDeadOne) {
  PtyPair unplugged;
  devices = FixedDeviceSource({{u"Office Modem", ToUtf16(unplugged.slave_path())}}, {});
  WriteFile(ini_path(), "[General]\nPort=Office Modem\nHandshaking=0\n");
  ASSERT_EQ(m->Init(), S_OK);
  unplugged.CloseMaster();
  // Plugged in again, the modem comes back on another node.
  PtyPair plugged;
  devices = FixedDeviceSource({{u"Office Modem", ToUtf16(plugged.slave_path())}}, {});
  ASSERT_EQ(m->Init(), S_OK);
  EXPECT_EQ(StatusNow(), (Status{1, 1, 1, 1}));
  ASSERT_EQ(m->SerialPort.WriteString("AT\r", nullptr, nullptr, kInfinite), 0);
  EXPECT_EQ(plugged.ReadUntil("\r", std::chrono::seconds(1)), "AT\r");
}

// Another descriptor holds an exclusive flock, so Init fails before loading: the settings flag is
// 0 and the port empty, but the path is set and only the banner is logged.
TEST_F(InitTest, LockedIniFileIsSettingsNotLoaded) {
  WriteFile(ini_path(), "[General]\nPort=/dev/null\n");
  const int holder = open(ini_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(m->Init().Bits(), 0xE0000002u);
  close(holder);
  EXPECT_EQ(StatusNow(), (Status{0, 1, 0, 0}));
  EXPECT_EQ(m->IniFilePath, ToUtf16(ini_path()));
  EXPECT_EQ(m->Port, u"");
  EXPECT_EQ(LogMessages(), std::vector<std::string>{kStartBanner});
}

// The pty already opened by another CSerial makes the open fail with 0x80070005, the HRESULT form
// of error 5, access denied; settings and log still count as loaded.
TEST_F(InitTest, DeviceHeldElsewhereIsAccessDenied) {
  PtyPair pty;
  CSerial other;
  ASSERT_EQ(other.Open(ToUtf16(pty.slave_path()), 0, 0, false), 0);
  WriteFile(ini_path(), "[General]\nPort=" + pty.slave_path() + "\n");
  EXPECT_EQ(m->Init().Bits(), 0x80070005u);
  EXPECT_EQ(StatusNow(), (Status{1, 1, 0, 0}));
  EXPECT_FALSE(m->SerialPort.IsOpen());
}

// A directory at the log path keeps the log closed on the first Init; once it is removed, the
// second Init opens the log but, no longer first, writes no banner.
TEST_F(InitTest, LogThatCannotOpenLosesTheBannerForGood) {
  ASSERT_EQ(mkdir(log_path().c_str(), 0700), 0);
  ASSERT_EQ(m->Init(), S_OK);
  EXPECT_EQ(m->LogFileHandle, -1);
  EXPECT_EQ(StatusNow(), (Status{1, 0, 0, 0}));
  ASSERT_EQ(rmdir(log_path().c_str()), 0);

  ASSERT_EQ(m->Init(), S_OK);
  EXPECT_EQ(StatusNow(), (Status{1, 1, 0, 0}));
  EXPECT_EQ(CountLogLines(kStartBanner), 0);
  EXPECT_EQ(CountLogLines("Info: INI file read successfully."), 1);
}

// The fault hook throws inside Init: the call returns E_UNEXPECTED, logs one error line, and the
// flags from the first Init stay as they were.
TEST_F(InitTest, ExceptionIsLoggedAndLeavesEarlierStateAlone) {
  ASSERT_EQ(m->Init(), S_OK);
  throw_in = "Init";
  EXPECT_EQ(m->Init(), E_UNEXPECTED);
  EXPECT_EQ(LogMessages().back(), "Error: Exception occured in Init.");
  EXPECT_EQ(StatusNow(), (Status{1, 1, 0, 0}));
}

}  // namespace
}  // namespace tarvel
