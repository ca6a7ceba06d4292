/*
 * Checks a CROZAzo's values right after construction and what its destructor does: with a log
 * handle set, it closes the serial port and appends one stamped shutdown line; with no log, it
 * creates no log file. A FakeClock fixes the stamp, and a pty gives a real serial device to
 * release.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/text.h"
#include "manager/log_file.h"
#include "manager/rozazo.h"
#include "support/contract.h"
#include "support/fakes.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tarvel {
namespace {

TEST(ManagerRecord, ConstructionValues) {
  CROZAzo m;
  EXPECT_FALSE(m.SerialPort.IsOpen());
  EXPECT_EQ(m.LogFileHandle, -1);
  EXPECT_EQ(m.IniFileHandle, -1);
  EXPECT_TRUE(m.Port.empty());
  EXPECT_TRUE(m.DevicePath.empty());
  EXPECT_TRUE(m.IniFilePath.empty());
  EXPECT_TRUE(m.LogFilePath.empty());
  // Construction gives 19200, while Init with an empty settings file loads 115200.
  EXPECT_EQ(m.Baudrate, 19200);
  EXPECT_EQ(m.DataBits, 8);
  EXPECT_EQ(m.Parity, 0);
  EXPECT_EQ(m.StopBits, 0);
  EXPECT_EQ(m.Handshaking, 1);
  EXPECT_EQ(m.ReadTimeout, 0);
  EXPECT_EQ(m.SMSCharacterSet, 0);
  EXPECT_STREQ(m.CommandTerminator, "\r");
  EXPECT_TRUE(m.ModemProfiles.empty());
  EXPECT_TRUE(m.CurrentModem.empty());
  EXPECT_EQ(m.IsINIFileLoad, 0);
  EXPECT_EQ(m.IsLOGFileOpen, 0);
  EXPECT_EQ(m.IsPortOpen, 0);
  EXPECT_EQ(m.IsPortInit, 0);
  // IsFirstInit starts true; the start banner depends on it.
  EXPECT_TRUE(m.IsFirstInit);
}

TEST(ManagerRecord, DestructionClosesPortAndEndsLogWithShutdownLine) {
  testing::TempDir dir;
  testing::PtyPair pty;
  testing::FakeClock clock;
  clock.now = {2012, 3, 5, 14, 7, 9};
  const std::string log = dir.File("ROZAzo.log");
  {
    auto m = std::make_unique<CROZAzo>(ManagerEnvironment{&clock, nullptr, dir.path(), {}});
    // Path and handle are set by hand, so the destructor writes into this log without any Init.
    m->LogFilePath = ToUtf16(log);
    m->LogFileHandle = OpenLogFile(log);
    ASSERT_EQ(m->SerialPort.Open(ToUtf16(pty.slave_path()), 0, 0, false), 0);
    m.reset();
  }
  const std::string shutdown = testing::kShutdownLine;
  // The shutdown line's length is pinned at 89 characters, so any change in its wording shows
  // here.
  EXPECT_EQ(shutdown.size(), 89u);
  EXPECT_EQ(testing::ReadFile(log), "(03/05/2012 14:07:09) " + shutdown + "\r\n");
  // The port was released: another opener gets it.
  CSerial again;
  // Only a released port can be opened again by a second CSerial.
  EXPECT_EQ(again.Open(ToUtf16(pty.slave_path()), 0, 0, false), 0);
}

TEST(ManagerRecord, DestructionWithoutLogWritesNothing) {
  testing::TempDir dir;
  { CROZAzo m(ManagerEnvironment{nullptr, nullptr, dir.path(), {}}); }
  EXPECT_NE(access(dir.File("ROZAzo.log").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tarvel
