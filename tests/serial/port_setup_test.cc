// The port set-up in its two variants, on real ptys and missing paths.
#include "serial/port_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/fakes.h"
#include "support/pty.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::MemoryLog;
using testing::PtyPair;
using Lines = std::vector<std::string>;

// Settings that a pty accepts. By the text tables, parity 0 and stop bits 0 print as "None" and
// "1", and handshake 1 prints as "RTS/CTS", which is HandshakeRtsCts.
constexpr PortSettings kGood{115200, 8, 0, 0, 1};
// No device node exists at this path, so Open ends with code 2, as the "Error code:2" line of the
// Init test shows.
constexpr char kMissing[] = "/dev/tarvel-no-such-tty";

// Counts what the set-up does to the port, so that "closed and reopened" can
// be told from "still open".
class CountingSerial : public CSerial {
 public:
  // Counts every call, including calls that fail or report the port as already open, then hands it
  // on to CSerial.
  Win32Code Open(const std::u16string& device, std::uint32_t in_queue, std::uint32_t out_queue,
                 bool overlapped) override {
    ++opens;
    return CSerial::Open(device, in_queue, out_queue, overlapped);
  }
  // Counts closes, so that a close-and-reopen shows up as closes 1 and opens 2, while a kept
  // handle leaves closes at 0.
  Win32Code Close() override {
    ++closes;
    return CSerial::Close();
  }
  int opens = 0;
  int closes = 0;
};

// Each test gets a fresh pty, a counting port, an in-memory log and both flags at 0. Either
// variant of the set-up may raise or lower these flags.
class PortSetupTest : public ::testing::Test {
 protected:
  // Runs the TestPort variant under the fixed display name "modem". The device path is converted
  // to UTF-16 as Open expects.
  HRESULT RunTestPort(const std::string& device, const PortSettings& s = kGood) {
    return TestPortSetup(port, u"modem", ToUtf16(device), s, log, IsPortOpen, IsPortInit);
  }
  // Runs the Init variant. The tests below show it has its own error wording, returns S_OK for a
  // missing device, and never lowers the flags.
  HRESULT RunInit(const std::string& device, const PortSettings& s = kGood) {
    return PortSetup(PortSetupVariant::Init, port, u"modem", ToUtf16(device), s, log, IsPortOpen,
                     IsPortInit);
  }
  // Lists the three lines a clean run logs, in order: the open, the line settings and the
  // handshake. Only the handshake text changes between callers.
  Lines SuccessLines(const std::string& handshake = "RTS/CTS") const {
    return {"Info: Device 'modem' opened successfully (Device path: " + pty.slave_path() + ").",
            "Info: Baudrate(115200), Bits(8), Parity(None), Stop Bits(1) set successfully.",
            "Info: Handshake(" + handshake + ") set successfully."};
  }

  PtyPair pty;
  CountingSerial port;
  MemoryLog log;
  std::int32_t IsPortOpen = 0;
  std::int32_t IsPortInit = 0;
};

TEST_F(PortSetupTest, TestPortOnGoodPortWritesThreeLinesRaisesFlagsAndConfiguresLine) {
  EXPECT_EQ(RunTestPort(pty.slave_path()), S_OK);
  EXPECT_EQ(log.lines, SuccessLines());
  EXPECT_EQ(IsPortOpen, 1);
  EXPECT_EQ(IsPortInit, 1);
  EXPECT_EQ(port.GetHandshake(), HandshakeRtsCts);
  EXPECT_EQ(port.GetBaudrate(), 115200);
  // The port stays open for the send methods.
  EXPECT_EQ(port.WriteString("AT\r", nullptr, nullptr, kInfinite), 0);
  EXPECT_EQ(pty.ReadUntil("\r", 2s), "AT\r");
}

TEST_F(PortSetupTest, TestPortOnMissingDeviceClosesPortLowersFlagsAndReturnsNotFound) {
  // A port left open and configured by an earlier run must not survive a test
  // of another device.
  ASSERT_EQ(RunTestPort(pty.slave_path()), S_OK);
  // Only the failing run's line is compared, while the port and the flags it raised stay in place.
  log.lines.clear();
  // A bare name is looked up as /dev/COM9, which does not exist. The HRESULT carries the same code
  // 2 that the log line shows as WinError.
  EXPECT_EQ(TestPortSetup(port, u"COM9", u"COM9", kGood, log, IsPortOpen, IsPortInit),
            HRESULT::FromBits(0x80070002));
  EXPECT_EQ(log.lines,
            Lines{"Error: Failed to opne Device 'COM9' (Device path: COM9) WinError:2."});
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(IsPortOpen, 0);
  EXPECT_EQ(IsPortInit, 0);
}

TEST_F(PortSetupTest, InitOnMissingDeviceLogsItsOwnLineSucceedsAndLeavesFlags) {
  IsPortOpen = 0;
  IsPortInit = 0;
  // Init reports S_OK here even though the open failed, so only the log shows the failure.
  EXPECT_EQ(RunInit(kMissing), S_OK);
  EXPECT_EQ(log.lines, Lines{std::string("Error: Failed to open Device 'modem' (Device path: ") +
                             kMissing + "), Error code:2."});
  EXPECT_EQ(IsPortOpen, 0);
  EXPECT_EQ(IsPortInit, 0);
}

TEST_F(PortSetupTest, HeldDeviceGivesAccessDeniedInBothVariants) {
  CSerial holder;
  // The holder keeps the pty. A second CSerial on a held device gets 5, so both variants stop at
  // the open step and log code 5, each in its own wording.
  ASSERT_EQ(holder.Open(ToUtf16(pty.slave_path()), 0, 0, false), 0);
  const std::string path = pty.slave_path();

  EXPECT_EQ(RunTestPort(path), HRESULT::FromBits(0x80070005));
  EXPECT_EQ(RunInit(path), HRESULT::FromBits(0x80070005));
  EXPECT_EQ(
      log.lines,
      (Lines{"Error: Failed to opne Device 'modem' (Device path: " + path + ") WinError:5.",
             "Error: Failed to open Device 'modem' (Device path: " + path + "), Error code:5."}));
  EXPECT_EQ(IsPortOpen, 0);
  EXPECT_EQ(IsPortInit, 0);
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(PortSetupTest, UnknownHandshakeIsLoggedWithQuestionMarkAndLeavesPortOpenNotInit) {
  PortSettings s = kGood;
  // Handshake 5 is no known mode. The open and the line settings still succeed, so only the third
  // line differs from the clean run. -2147024809 is E_INVALIDARG printed as a signed number.
  s.Handshaking = 5;
  EXPECT_EQ(RunTestPort(pty.slave_path(), s), E_INVALIDARG);
  Lines want = SuccessLines();
  want.back() = "Error: Failed to set Handshake(?), Error code:-2147024809.";
  EXPECT_EQ(log.lines, want);
  EXPECT_EQ(IsPortOpen, 1);
  EXPECT_EQ(IsPortInit, 0);
  EXPECT_TRUE(port.IsOpen());
}

TEST_F(PortSetupTest, RefusedLineSettingsAreNamedInTheLineAndLeavePortOpen) {
  struct Case {
    PortSettings settings;
    const char* line;
  };
  // Each case fails at the line-settings step with 87, after a good open, so exactly two lines are
  // logged. A parity or stop-bit code with no text prints as "?", while baud and bits print as
  // given.
  const Case cases[] = {
      // Parity 7 has no text and the port refuses it.
      {{9600, 8, 7, 0, 1},
       "Error: Failed to set Baudrate(9600), Bits(8), Parity(?), Stop Bits(1), Error code:87."},
      // Linux has no 1.5 stop bits.
      {{9600, 8, 0, 1, 1},
       "Error: Failed to set Baudrate(9600), Bits(8), Parity(None), Stop Bits(1.5), Error "
       "code:87."},
      {{9600, 8, 2, 3, 1},
       "Error: Failed to set Baudrate(9600), Bits(8), Parity(Even), Stop Bits(?), Error code:87."},
      {{9600, 4, 0, 0, 1},
       "Error: Failed to set Baudrate(9600), Bits(4), Parity(None), Stop Bits(1), Error code:87."},
      // Values that would wrap to a valid byte or rate must not be reported as set.
      {{9600, 264, 0, 0, 1},
       "Error: Failed to set Baudrate(9600), Bits(264), Parity(None), Stop Bits(1), Error "
       "code:87."},
      {{9600, 8, 257, 0, 1},
       "Error: Failed to set Baudrate(9600), Bits(8), Parity(?), Stop Bits(1), Error code:87."},
      {{-1, 8, 0, 0, 1},
       "Error: Failed to set Baudrate(-1), Bits(8), Parity(None), Stop Bits(1), Error code:87."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.lines.clear();
    // This is the HRESULT form of the 87 that the log line shows.
    EXPECT_EQ(RunTestPort(pty.slave_path(), c.settings), HRESULT::FromBits(0x80070057));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], c.line);
    EXPECT_EQ(IsPortOpen, 1);
    EXPECT_EQ(IsPortInit, 0);
    EXPECT_TRUE(port.IsOpen());
  }
}

TEST_F(PortSetupTest, SettingTextsFollowTheTables) {
  struct Case {
    PortSettings settings;
    const char* line_settings;
    const char* handshake;
  };
  // Ptys accept every parity (and then ignore it), so each text reaches the
  // success lines.
  const Case cases[] = {
      {{9600, 8, 0, 0, 0}, "Parity(None), Stop Bits(1)", "None"},
      {{9600, 8, 1, 2, 1}, "Parity(Odd), Stop Bits(2)", "RTS/CTS"},
      {{9600, 8, 2, 0, 2}, "Parity(Even), Stop Bits(1)", "XON/XOFF"},
      {{9600, 7, 3, 0, 0}, "Parity(Mark), Stop Bits(1)", "None"},
      {{9600, 8, 4, 0, 0}, "Parity(Space), Stop Bits(1)", "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_settings);
    log.lines.clear();
    // A pty accepts every parity here, so every run logs all three success lines.
    EXPECT_EQ(RunTestPort(pty.slave_path(), c.settings), S_OK);
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[1], Format("Info: Baudrate(9600), Bits(%d), %s set successfully.",
                                   c.settings.DataBits, c.line_settings));
    EXPECT_EQ(log.lines[2], std::string("Info: Handshake(") + c.handshake + ") set successfully.");
    // The port reports the raw handshake number, so codes 0, 1 and 2 are the modes named None,
    // RTS/CTS and XON/XOFF.
    EXPECT_EQ(port.GetHandshake(), c.settings.Handshaking);
  }
}

TEST_F(PortSetupTest, SecondTestPortClosesReopensAndRepeatsTheLines) {
  ASSERT_EQ(RunTestPort(pty.slave_path()), S_OK);
  // A second TestPort on the same object closes the open port before reopening it, so the open
  // line and the settings lines are logged again.
  ASSERT_EQ(RunTestPort(pty.slave_path()), S_OK);
  Lines twice = SuccessLines();
  for (const std::string& line : SuccessLines()) twice.push_back(line);
  EXPECT_EQ(log.lines, twice);
  EXPECT_EQ(port.opens, 2);
  EXPECT_EQ(port.closes, 1);
  EXPECT_EQ(IsPortOpen, 1);
  EXPECT_EQ(IsPortInit, 1);
}

TEST_F(PortSetupTest, InitOnOpenPortCountsAlreadyOpenAsSuccessAndAppliesSettingsAgain) {
  ASSERT_EQ(RunTestPort(pty.slave_path()), S_OK);
  // The descriptor is kept to prove that Init reuses the open handle instead of reopening.
  const int fd = port.PortHandle;
  log.lines.clear();
  PortSettings s = kGood;
  s.Handshaking = HandshakeXonXoff;
  // On an open port, Init counts the "already open" result as success and logs the usual opened
  // line. It then applies the settings again, which switches the handshake to XON/XOFF.
  EXPECT_EQ(RunInit(pty.slave_path(), s), S_OK);
  EXPECT_EQ(log.lines, SuccessLines("XON/XOFF"));
  EXPECT_EQ(port.closes, 0);
  EXPECT_EQ(port.PortHandle, fd);
  EXPECT_EQ(port.GetHandshake(), HandshakeXonXoff);
  EXPECT_EQ(IsPortOpen, 1);
  EXPECT_EQ(IsPortInit, 1);
}

TEST_F(PortSetupTest, InitAfterFailedHandshakeKeepsFlagsOfEarlierSteps) {
  // Init never lowers the flags: an earlier success stays visible even when
  // this run's handshake fails.
  ASSERT_EQ(RunTestPort(pty.slave_path()), S_OK);
  PortSettings s = kGood;
  // -1 is no known handshake mode. The flags raised by the earlier TestPort must survive this
  // failing Init.
  s.Handshaking = -1;
  EXPECT_EQ(RunInit(pty.slave_path(), s), E_INVALIDARG);
  EXPECT_EQ(log.lines.back(), "Error: Failed to set Handshake(?), Error code:-2147024809.");
  EXPECT_EQ(IsPortOpen, 1);
  EXPECT_EQ(IsPortInit, 1);
}

}  // namespace
}  // namespace tarvel
