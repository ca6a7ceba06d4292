// The port never holds the server up: a device that is no terminal is refused,
// every write has a deadline, and a requested cancellation ends any wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/cancellation.h"
#include "common/text.h"
#include "serial/serial.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using testing::PtyPair;
using testing::TempDir;

Ms Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
}

// The modem sends `bytes` ending in "!"; returns once the port has read up to
// the "!", so that the line has acted on every byte before it (an XOFF stops
// the line only when the tty has processed it).
void ModemSays(PtyPair& pty, CSerial& port, const std::string& bytes) {
  pty.Send(bytes);
  std::string got;
  while (got.find('!') == std::string::npos) {
    pollfd p{port.PortHandle, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the port never saw the modem's line";
    char buf[64];
    std::uint32_t n = 0;
    ASSERT_EQ(port.Read(buf, sizeof buf, &n, nullptr, kInfinite), 0);
    got.append(buf, n);
  }
}

TEST(PortOpen, DeviceThatIsNoTerminalIsClosedAgainWith87) {
  TempDir dir;
  testing::WriteFile(dir.File("ROZAzo.ini"), "[General]\n");
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  for (const std::string& path :
       {std::string("/dev/null"), dir.File("ROZAzo.ini"), dir.File("fifo")}) {
    CSerial port;
    EXPECT_EQ(port.Open(ToUtf16(path), 0, 0, false), 87) << path;
    EXPECT_FALSE(port.IsOpen()) << path;
    // Nothing stays locked: the settings file as Port must not block its saves.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << path;
    close(fd);
  }
}

// A write the modem does not take ends with 1460 after its deadline: the
// grace plus twice the bytes' line time, and no later.
struct StalledWrite {
  const char* name;
  std::function<void(PtyPair&, CSerial&)> stall;  // after the port is open
  std::size_t bytes;
};

TEST(PortWrite, WriteTheModemDoesNotTakeEndsWith1460WithinItsDeadline) {
  const StalledWrite cases[] = {
      {"modem stopped reading", [](PtyPair&, CSerial&) {}, 128 * 1024},
      {"XOFF from the modem",
       [](PtyPair& pty, CSerial& port) {
         ASSERT_EQ(port.SetHandshake(HandshakeXonXoff), 0);
         ModemSays(pty, port, "\x13!");
       },
       3},
  };
  for (const StalledWrite& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    CSerial port;
    ASSERT_EQ(port.Open(ToUtf16(pty.slave_path()), 0, 0, false), 0);
    ASSERT_EQ(port.SetLineSettings(4000000, 8, 0, 0), 0);  // line time 2.5 us a byte
    c.stall(pty, port);
    const std::string text(c.bytes, 'A');
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t written = 0;
    EXPECT_EQ(port.Write(text.data(), static_cast<std::uint32_t>(text.size()), &written, nullptr,
                         kInfinite),
              1460);
    EXPECT_EQ(port.LastError, 1460);
    EXPECT_LT(written, text.size());
    EXPECT_GE(Since(start), Ms(kWriteGraceMs) - 50ms);
    EXPECT_LT(Since(start), Ms(kWriteGraceMs) + 1500ms);
  }
}

TEST(PortWrite, PortWritesAgainOnceTheModemSendsXon) {
  PtyPair pty;
  CSerial port;
  ASSERT_EQ(port.Open(ToUtf16(pty.slave_path()), 0, 0, false), 0);
  ASSERT_EQ(port.SetHandshake(HandshakeXonXoff), 0);
  // A DC3 in the echo of a text stops the line like a real XOFF.
  ModemSays(pty, port, "Hello \x13 world!\r\n");
  EXPECT_EQ(port.WriteString("AT+CMGS=1\r", nullptr, nullptr, kInfinite), 1460);
  ModemSays(pty, port, "\x11!");
  EXPECT_EQ(port.WriteString("AT\r", nullptr, nullptr, kInfinite), 0);
  // The write that timed out was cancelled: none of it arrives late.
  EXPECT_EQ(pty.ReadUntil("\r", 1s), "AT\r");
}

TEST(PortWrite, PtmxOpensAsATerminalAndNeitherReadNorWriteHangs) {
  CSerial port;
  ASSERT_EQ(port.Open(u"/dev/ptmx", 0, 0, false), 0);
  // Every open is a terminal of its own: a second one is no conflict (a lock
  // on the multiplexer refused it with 5).
  CSerial another;
  EXPECT_EQ(another.Open(u"/dev/ptmx", 0, 0, false), 0);
  char buf[64];
  std::uint32_t got = 99;
  EXPECT_EQ(port.Read(buf, sizeof buf, &got, nullptr, kInfinite), 0);
  EXPECT_EQ(got, 0u);
  // Nobody holds the other side: the buffer fills and the write gives up.
  ASSERT_EQ(port.SetLineSettings(4000000, 8, 0, 0), 0);
  const std::string text(128 * 1024, 'A');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      port.Write(text.data(), static_cast<std::uint32_t>(text.size()), nullptr, nullptr, kInfinite),
      1460);
  EXPECT_LT(Since(start), Ms(kWriteGraceMs) + 1500ms);
}

TEST(PortWrite, CancellationEndsAStalledWriteAtOnceWith995) {
  PtyPair pty;
  CSerial port;
  CancellationSource stop;
  port.SetCancellation(stop.token());
  ASSERT_EQ(port.Open(ToUtf16(pty.slave_path()), 0, 0, false), 0);
  ASSERT_EQ(port.SetHandshake(HandshakeXonXoff), 0);
  EXPECT_EQ(port.WriteString("AT\r", nullptr, nullptr, kInfinite), 0);  // not requested yet
  ModemSays(pty, port, "\x13!");
  stop.Request();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.WriteString("AT\r", nullptr, nullptr, kInfinite), 995);
  EXPECT_LT(Since(start), 200ms);
  // A wait for all bytes on a synchronous port has no time-out, but ends too.
  ASSERT_EQ(port.SetReadTimeoutMode(ReadWaitForAll), 0);
  char buf[4];
  EXPECT_EQ(port.Read(buf, sizeof buf, nullptr, nullptr, kInfinite), 995);
}

TEST(PortState, HangUpIsSeenWithoutReading) {
  PtyPair pty;
  CSerial port;
  ASSERT_EQ(port.Open(ToUtf16(pty.slave_path()), 0, 0, false), 0);
  EXPECT_FALSE(port.IsHungUp());
  pty.CloseMaster();
  EXPECT_TRUE(port.IsHungUp());
}

}  // namespace
}  // namespace tarvel
