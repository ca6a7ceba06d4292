/*
 * Tests CSerial directly on a pty: opening and its error codes, behaviour on a closed port, the
 * argument rules of synchronous and overlapped ports, reads, writes and hang-ups, handshake, line
 * settings and event-mask settings, and the helpers BuildLineSettings, ParityFromTermios and
 * Win32CodeFromErrno. Most tests use the OpenPort fixture, whose SetUp opens the pty's slave side
 * synchronously. Results are Win32-style numbers: 2 missing, 5 held, 6 closed, 87 bad argument,
 * 1167 hang-up and 1460 time-out. A synchronous port gives 1 for arguments it refuses.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/text.h"
#include "serial/serial.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;

std::u16string U(const std::string& s) { return ToUtf16(s); }

// pty is declared before port, so it is built first and destroyed last, and the port never
// outlives its device.
class OpenPort : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(port.Open(U(pty.slave_path()), 0, 0, false), 0); }
  PtyPair pty;
  CSerial port;
};

TEST_F(OpenPort, SecondOpenGives1247AndKeepsTheFirstHandle) {
  int fd = port.PortHandle;
  // Opening again on the same object is refused with 1247, and the first descriptor stays usable,
  // as the write shows.
  EXPECT_EQ(port.Open(U(pty.slave_path()), 0, 0, false), 1247);
  EXPECT_EQ(port.LastError, 1247);
  EXPECT_EQ(port.PortHandle, fd);
  EXPECT_EQ(port.WriteString("AT\r", nullptr, nullptr, kInfinite), 0);
  EXPECT_EQ(pty.ReadUntil("\r", 1s), "AT\r");
}

TEST(SerialPort, MissingDeviceGives2AndStaysClosed) {
  CSerial port;
  EXPECT_EQ(port.Open(u"/dev/tarvel-no-such-device", 0, 0, false), 2);
  EXPECT_FALSE(port.IsOpen());
  // Closing a port that was never opened reports success.
  EXPECT_EQ(port.Close(), 0);
  // A bare name means /dev/<name>; "COM1" names nothing on Linux.
  EXPECT_EQ(port.Open(u"COM1", 0, 0, false), 2);
  // An empty name (no settings loaded) finds nothing either, not "/dev/".
  EXPECT_EQ(port.Open(u"", 0, 0, false), 2);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(DeviceNodePath(u"ttyUSB0"), "/dev/ttyUSB0");
}

TEST(SerialPort, ClosedPortGives6AndGetterFailureValues) {
  CSerial port;
  char buf[8];
  // n is preset so the test shows that a failing Read still sets it to 0.
  std::uint32_t n = 99;
  EXPECT_EQ(port.Read(buf, sizeof buf, &n, nullptr, kInfinite), 6);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(port.WriteString("AT", nullptr, nullptr, kInfinite), 6);
  EXPECT_EQ(port.SetLineSettings(9600, 8, 0, 0), 6);
  // Mode 3 is refused on an open port, yet a closed port reports 6 first.
  EXPECT_EQ(port.SetHandshake(3), 6);  // the closed port wins over the bad mode
  EXPECT_EQ(port.SetReadTimeoutMode(0), 6);
  EXPECT_EQ(port.SetEventMask(1), 6);
  EXPECT_EQ(port.WaitForEvent(nullptr, kInfinite), 6);
  EXPECT_EQ(port.PurgeBuffers(), 6);
  EXPECT_EQ(port.SendBreak(), 6);
  EXPECT_EQ(port.GetBaudrate(), -1);
  EXPECT_EQ(port.GetDataBits(), -1);
  EXPECT_EQ(port.GetParity(), -1);
  EXPECT_EQ(port.GetStopBits(), -1);
  EXPECT_EQ(port.GetHandshake(), -1);
  EXPECT_EQ(port.LastError, 6);
  EXPECT_EQ(port.GetEventMask(), 0u);
  EXPECT_EQ(port.GetEventCharacter(), 0);
  EXPECT_EQ(port.LastError, 6);
  EXPECT_FALSE(port.IsCtsOn());
  EXPECT_EQ(port.LastError, 6);
}

TEST_F(OpenPort, TimeoutOrOverlappedRecordOnSynchronousPortGives1) {
  char buf[8];
  SerialOverlapped ov;
  EXPECT_EQ(port.Read(buf, sizeof buf, nullptr, nullptr, 1000), 1);
  EXPECT_EQ(port.Read(buf, sizeof buf, nullptr, &ov, kInfinite), 1);
  EXPECT_EQ(port.Write("x", 1, nullptr, nullptr, 1000), 1);
  EXPECT_EQ(port.Write("x", 1, nullptr, &ov, kInfinite), 1);
  EXPECT_EQ(port.WaitForEvent(nullptr, 1000), 1);
  // Each refused call is rejected before any I/O, so no byte reaches the modem side.
  EXPECT_EQ(pty.ReadFor(50ms), "");  // nothing reached the device
}

TEST_F(OpenPort, ImmediateReadReturnsAtOnceThenDeliversData) {
  char buf[512];
  std::uint32_t n = 99;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.Read(buf, sizeof buf, &n, nullptr, kInfinite), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  pty.Send("\r\nOK\r\n");
  std::string got;
  // VMIN and VTIME are 0, so each read returns at once, empty or not. Up to 200 rounds with a 5 ms
  // sleep after each empty read allow about one second for the six bytes.
  for (int i = 0; i < 200 && got.size() < 6; ++i) {
    ASSERT_EQ(port.Read(buf, sizeof buf, &n, nullptr, kInfinite), 0);
    got.append(buf, n);
    if (n == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got, "\r\nOK\r\n");
}

TEST_F(OpenPort, PeerHangUpGives1167) {
  pty.CloseMaster();
  char buf[16];
  std::uint32_t n = 0;
  // Once the master is gone, both reading and writing report 1167.
  EXPECT_EQ(port.Read(buf, sizeof buf, &n, nullptr, kInfinite), 1167);
  EXPECT_EQ(port.WriteString("AT\r", nullptr, nullptr, kInfinite), 1167);
}

TEST_F(OpenPort, SecondOpenOfAHeldPortGives5) {
  CSerial other;
  EXPECT_EQ(other.Open(U(pty.slave_path()), 0, 0, false), 5);
  EXPECT_FALSE(other.IsOpen());
  // ProbePort reports 2 for a held device and 1 for a missing one. The close releases the hold, so
  // the other port can then open.
  EXPECT_EQ(CSerial::ProbePort(U(pty.slave_path())), 2);
  port.Close();
  EXPECT_EQ(other.Open(U(pty.slave_path()), 0, 0, false), 0);
  EXPECT_EQ(CSerial::ProbePort(u"/dev/tarvel-no-such-device"), 1);
}

TEST_F(OpenPort, HandshakeRoundTrips) {
  for (std::int32_t mode : {HandshakeRtsCts, HandshakeXonXoff, HandshakeNone}) {
    EXPECT_EQ(port.SetHandshake(mode), 0) << mode;
    EXPECT_EQ(port.GetHandshake(), mode);
  }
}

TEST_F(OpenPort, UnknownHandshakeModeIsRefusedAndLeavesSettingsAlone) {
  ASSERT_EQ(port.SetHandshake(HandshakeXonXoff), 0);
  termios before;
  tcgetattr(port.PortHandle, &before);
  // An unknown handshake comes back as the HRESULT form of 87, not the plain 87 that
  // SetLineSettings uses. The termios flags are compared to show nothing was changed.
  EXPECT_EQ(port.SetHandshake(3), static_cast<Win32Code>(0x80070057));
  EXPECT_EQ(port.LastError, static_cast<Win32Code>(0x80070057));
  termios after;
  tcgetattr(port.PortHandle, &after);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_cflag, after.c_cflag);
  EXPECT_EQ(port.GetHandshake(), HandshakeXonXoff);
  EXPECT_EQ(port.SetReadTimeoutMode(2), static_cast<Win32Code>(0x80070057));
}

TEST_F(OpenPort, StandardAndArbitraryBaudRatesApply) {
  // 70000 and 12345 are no standard rates, yet GetBaudrate still reads each back exactly.
  for (std::uint32_t baud : {9600u, 115200u, 70000u, 12345u}) {
    EXPECT_EQ(port.SetLineSettings(baud, 8, 0, 0), 0) << baud;
    EXPECT_EQ(port.GetBaudrate(), static_cast<std::int32_t>(baud));
  }
  EXPECT_EQ(port.SetLineSettings(0, 8, 0, 0), 87);
  EXPECT_EQ(port.SetLineSettings(9600, 8, 0, 1), 87);  // 1.5 stop bits
  EXPECT_EQ(port.SetLineSettings(9600, 8, 7, 0), 87);  // no such parity
}

TEST_F(OpenPort, WriteStringOfEmptyTextWritesNothing) {
  std::uint32_t written = 7;
  EXPECT_EQ(port.WriteString("", &written, nullptr, kInfinite), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(pty.ReadFor(50ms), "");
}

// A fresh port is raw: no canonical mode, no echo, no CR-to-NL translation, and reads that never
// block. The descriptor is not inherited across exec.
TEST_F(OpenPort, OpenAppliesRawLineAndEventMask) {
  EXPECT_EQ(port.GetEventMask(), EV_RXCHAR | EV_BREAK | EV_ERR);
  termios t;
  ASSERT_EQ(tcgetattr(port.PortHandle, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(t.c_iflag & ICRNL, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(fcntl(port.PortHandle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(OpenPort, EventCharacterIsAddedToTheMask) {
  // Enabling the event character adds EV_RXFLAG to the default mask.
  EXPECT_EQ(port.SetEventCharacter('\n', true), 0);
  EXPECT_EQ(port.GetEventCharacter(), '\n');
  EXPECT_EQ(port.GetEventMask(), EV_RXCHAR | EV_BREAK | EV_ERR | EV_RXFLAG);
  pty.Send("x\n");
  EXPECT_EQ(port.WaitForEvent(nullptr, kInfinite), 0);
  EXPECT_EQ(port.TakeEventType() & EV_RXCHAR, EV_RXCHAR);
  // TakeEventType clears the pending type, so a second call returns 0.
  EXPECT_EQ(port.TakeEventType(), 0u);
}

TEST(SerialPort, OverlappedReadTimesOutWith1460) {
  PtyPair pty;
  CSerial port;
  ASSERT_EQ(port.Open(U(pty.slave_path()), 0, 0, true), 0);
  EXPECT_GE(port.OverlappedEvent, 0);
  // In wait-for-all mode a read of 4 bytes with only "ab" queued times out after 100 ms and
  // reports 0 bytes. The next read returns "wxyz", not "ab".
  ASSERT_EQ(port.SetReadTimeoutMode(ReadWaitForAll), 0);
  char buf[4];
  std::uint32_t n = 9;
  pty.Send("ab");  // only half of what the read waits for
  EXPECT_EQ(port.Read(buf, sizeof buf, &n, nullptr, 100), 1460);
  EXPECT_EQ(n, 0u);
  pty.Send("wxyz");
  EXPECT_EQ(port.Read(buf, sizeof buf, &n, nullptr, 1000), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "wxyz");
  EXPECT_EQ(port.WaitForEvent(nullptr, 50), 1460);
}

TEST(SerialPort, OverlappedRecordIsCompletedAndSignalled) {
  PtyPair pty;
  CSerial port;
  ASSERT_EQ(port.Open(U(pty.slave_path()), 0, 0, true), 0);
  SerialOverlapped ov;
  // A non-blocking eventfd lets the test read the completion signal without waiting.
  ov.EventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  EXPECT_EQ(port.Write("ATI\r", 4, nullptr, &ov, kInfinite), 0);
  EXPECT_EQ(ov.Transferred, 4u);
  std::uint64_t signalled = 0;
  // The completed write sets Transferred and adds to the eventfd counter, which reads as one
  // 8-byte value.
  EXPECT_EQ(read(ov.EventFd, &signalled, sizeof signalled), 8);
  EXPECT_EQ(pty.ReadUntil("\r", 1s), "ATI\r");
  close(ov.EventFd);
  port.Close();
  // Close also releases the port's own overlapped event and resets it to -1.
  EXPECT_EQ(port.OverlappedEvent, -1);
}

// Ptys force 8 data bits and no parity, so these are checked on the record.
struct LineCase {
  // The first three fields are inputs to BuildLineSettings. The other three are the termios bits
  // each case expects.
  std::uint8_t data_bits, parity, stop_bits;
  tcflag_t size, parity_flags;
  bool cstopb;
};

TEST(LineSettings, RecordCarriesDataBitsParityAndStopBits) {
  const LineCase cases[] = {
      {8, 0, 0, CS8, 0, false},
      {7, 1, 0, CS7, PARENB | PARODD, false},
      {7, 2, 2, CS7, PARENB, true},
      {5, 3, 0, CS5, PARENB | PARODD | CMSPAR, false},
      {6, 4, 2, CS6, PARENB | CMSPAR, true},
  };
  termios base{};
  // PARENB and CSTOPB start set, so cases that expect them clear prove they are cleared. CREAD and
  // CLOCAL must be kept.
  base.c_cflag = CS8 | CREAD | CLOCAL | PARENB | CSTOPB;
  for (const LineCase& c : cases) {
    termios t{};
    bool custom = true;
    ASSERT_EQ(BuildLineSettings(base, 19200, c.data_bits, c.parity, c.stop_bits, &t, &custom), 0);
    EXPECT_FALSE(custom);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity_flags);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != 0);
    EXPECT_EQ(ParityFromTermios(t), c.parity);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));  // the rest is kept
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  }
  termios t{};
  bool custom = false;
  // 70000 has no B-constant, so the rate is flagged as custom. 19200 maps to B19200 and is not
  // custom.
  EXPECT_EQ(BuildLineSettings(base, 70000, 8, 0, 0, &t, &custom), 0);
  EXPECT_TRUE(custom);
  // Nine data bits cannot be expressed in CSIZE, so the call is refused with 87.
  EXPECT_EQ(BuildLineSettings(base, 9600, 9, 0, 0, &t, &custom), 87);
}

TEST(ErrnoMapping, SystemErrorsBecomeWin32Numbers) {
  const std::pair<int, Win32Code> cases[] = {
      {ENOENT, 2}, {ENODEV, 2}, {ENXIO, 2}, {EACCES, 5}, {EPERM, 5}, {EBUSY, 5}, {EWOULDBLOCK, 5},
      {EINVAL, 87}, {ENOTTY, 87}, {EIO, 1167}, {EBADF, 6}, {EMFILE, 31}, {0, 0}};
  for (auto [err, code] : cases) EXPECT_EQ(Win32CodeFromErrno(err), code) << err;
}

}  // namespace
}  // namespace tarvel
