#include "serial/serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/text.h"
#include "serial/serial_baud.h"

namespace tarvel {
namespace {

struct StandardRate {
  std::uint32_t baud;
  speed_t speed;
};

constexpr StandardRate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

void SignalEvent(int fd) {
  if (fd < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Opens a device the way the port needs it: read/write, no controlling tty,
// non-blocking so that neither open() (a modem line without carrier) nor any
// later read or write can hold the server up. Only a terminal is a port: a
// file, a FIFO or /dev/null would take the modem's place without complaint,
// and the lock would stay on it (the settings file as Port would never save).
int OpenExclusive(const std::string& path, int* err) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // isatty()'s own test, through tcgetattr so that a test bed that stands in
  // for the line settings stands in here too.
  termios probe;
  if (::tcgetattr(fd, &probe) != 0) {
    *err = ENOTTY;
    ::close(fd);
    return -1;
  }
  // TIOCEXCL keeps other non-root openers out.
  // Root ignores TIOCEXCL, so an advisory lock marks the device as held too.
  // Not on the pty multiplexer: each open of it is a terminal of its own, and
  // a lock on its one inode would refuse every other opener (5).
  ioctl(fd, TIOCEXCL);
  unsigned int pty_number = 0;
  const bool pty_master = ioctl(fd, TIOCGPTN, &pty_number) == 0;
  if (!pty_master && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// -1: no deadline.
std::int64_t DeadlineAfter(std::uint32_t timeout_ms) {
  return timeout_ms == kInfinite ? -1 : MonotonicMs() + timeout_ms;
}

// A synchronous write waits as long as its bytes need on the line, twice over,
// plus the grace: a slow line still gets its whole text out, a modem that
// stopped reading ends the write.
std::uint32_t SyncWriteTimeoutMs(int fd, std::uint32_t length) {
  std::uint32_t baud = 0;
  if (detail::GetBaudRate(fd, &baud) != 0 || baud < 50) baud = 9600;
  const std::uint64_t line_ms = static_cast<std::uint64_t>(length) * 10 * 1000 / baud;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(kWriteGraceMs + 2 * line_ms, kInfinite - 1));
}

}  // namespace

std::string DeviceNodePath(const std::u16string& device) {
  std::string path = ToUtf8(device);
  if (path.find('/') == std::string::npos) path = "/dev/" + path;
  return path;
}

Win32Code BuildLineSettings(const termios& in, std::uint32_t baud, std::uint8_t data_bits,
                            std::uint8_t parity, std::uint8_t stop_bits, termios* out,
                            bool* custom_baud) {
  termios t = in;
  t.c_cflag &= ~CSIZE;
  switch (data_bits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    case 8:
      t.c_cflag |= CS8;
      break;
    default:
      return win32::kInvalidParameter;
  }
  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (parity) {
    case 0:
      break;
    case 1:
      t.c_cflag |= PARENB | PARODD;
      break;
    case 2:
      t.c_cflag |= PARENB;
      break;
    case 3:
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 4:
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      return win32::kInvalidParameter;
  }
  // Parity checking goes with parity, as the line record's parity flag does.
  if (parity != 0) {
    t.c_iflag |= INPCK;
  } else {
    t.c_iflag &= ~INPCK;
  }
  switch (stop_bits) {
    case 0:
      t.c_cflag &= ~CSTOPB;
      break;
    case 2:
      t.c_cflag |= CSTOPB;
      break;
    default:
      return win32::kInvalidParameter;  // 1.5 stop bits do not exist here
  }
  if (baud == 0) return win32::kInvalidParameter;
  *custom_baud = true;
  speed_t speed = B38400;  // placeholder until BOTHER applies the real rate
  for (const StandardRate& r : kRates) {
    if (r.baud == baud) {
      speed = r.speed;
      *custom_baud = false;
    }
  }
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  *out = t;
  return win32::kSuccess;
}

std::int32_t ParityFromTermios(const termios& t) {
  if (!(t.c_cflag & PARENB)) return 0;
  const bool odd = t.c_cflag & PARODD;
  if (t.c_cflag & CMSPAR) return odd ? 3 : 4;
  return odd ? 1 : 2;
}

CSerial::~CSerial() {
  if (PortHandle >= 0) {
    LastError = 0;
    CSerial::Close();
  }
}

Win32Code CSerial::Fail(int err) {
  last_errno_ = err;
  LastError = Win32CodeFromErrno(err);
  return LastError;
}

Win32Code CSerial::GetRecord(termios* t) {
  if (PortHandle < 0) return LastError = win32::kInvalidHandle;
  if (tcgetattr(PortHandle, t) != 0) return Fail(errno);
  return win32::kSuccess;
}

Win32Code CSerial::SetRecord(const termios& t) {
  if (tcsetattr(PortHandle, TCSANOW, &t) != 0) return Fail(errno);
  return win32::kSuccess;
}

Win32Code CSerial::Open(const std::u16string& device, std::uint32_t in_queue,
                        std::uint32_t out_queue, bool overlapped) {
  LastError = 0;
  if (PortHandle >= 0) return LastError = win32::kAlreadyInitialized;
  // No name names no device: "" would otherwise open "/dev/", a directory,
  // and report a device failure (31) where nothing was found.
  if (device.empty()) return Fail(ENOENT);
  int err = 0;
  int fd = OpenExclusive(DeviceNodePath(device), &err);
  if (fd < 0) return Fail(err);
  if (overlapped) {
    OverlappedEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (OverlappedEvent < 0) {
      err = errno;
      ::close(fd);
      return Fail(err);
    }
  }
  // Synchronous ports stay non-blocking too: their waits are polls with a
  // deadline (Write) or none at all (immediate-return reads).
  PortHandle = fd;
  // Queue sizes cannot be set on Linux; the driver's stay, as with 0 and 0.
  (void)in_queue;
  (void)out_queue;
  SetEventMask(EV_RXCHAR | EV_BREAK | EV_ERR);
  SetReadTimeoutMode(ReadReturnImmediately);
  // The device's default configuration: a raw 8-bit line that ignores modem
  // control lines for open and read. VMIN/VTIME stay as the read mode set them.
  // A failure here never fails Open.
  termios t;
  if (tcgetattr(PortHandle, &t) == 0) {
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    // Clearing IXON also restarts output that an XOFF (0x13) stopped while
    // the device was open before: a reopened port starts flowing.
    tcsetattr(PortHandle, TCSANOW, &t);
  }
  return LastError;
}

Win32Code CSerial::Close() {
  LastError = 0;
  if (PortHandle < 0) return 0;
  if (OverlappedEvent >= 0) {
    ::close(OverlappedEvent);
    OverlappedEvent = -1;
  }
  // Clear exclusive mode: it outlives our descriptor while another holds the tty.
  ioctl(PortHandle, TIOCNXCL);
  // Output the modem never took (it stopped reading, or an XOFF stopped the
  // line) is dropped: close() would otherwise wait up to 30 s for it to drain.
  tcflush(PortHandle, TCOFLUSH);
  ::close(PortHandle);
  PortHandle = -1;
  return LastError;
}

Win32Code CSerial::SetLineSettings(std::uint32_t baud, std::uint8_t data_bits, std::uint8_t parity,
                                   std::uint8_t stop_bits) {
  LastError = 0;
  termios t;
  if (Win32Code c = GetRecord(&t)) return c;
  termios next;
  bool custom = false;
  if (Win32Code c = BuildLineSettings(t, baud, data_bits, parity, stop_bits, &next, &custom)) {
    return LastError = c;
  }
  if (Win32Code c = SetRecord(next)) return c;
  if (custom) {
    if (int err = detail::SetBaudRateOther(PortHandle, baud)) return Fail(err);
  }
  return LastError;
}

Win32Code CSerial::SetEventCharacter(std::uint8_t ch, bool add_to_mask) {
  LastError = 0;
  termios t;
  if (Win32Code c = GetRecord(&t)) return c;
  event_char_ = ch;
  if (add_to_mask) SetEventMask(GetEventMask() | EV_RXFLAG);
  LastError = 0;
  return SetRecord(t);
}

Win32Code CSerial::SetEventMask(std::uint32_t mask) {
  LastError = 0;
  if (PortHandle < 0) return LastError = win32::kInvalidHandle;
  EventMask = mask;
  return LastError;
}

Win32Code CSerial::TransferReady(bool want_read, std::int64_t deadline_ms, bool* timed_out) {
  *timed_out = false;
  for (;;) {
    pollfd p[2] = {{PortHandle, static_cast<short>(want_read ? POLLIN : POLLOUT), 0},
                   {cancel_.fd(), POLLIN, 0}};
    int timeout = -1;
    if (deadline_ms >= 0) {
      timeout =
          static_cast<int>(std::clamp<std::int64_t>(deadline_ms - MonotonicMs(), 0, 0x7FFFFFFF));
    }
    const int n = ::poll(p, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno);
    if (p[1].revents & POLLIN) return LastError = win32::kOperationAborted;
    if (n == 0) {
      *timed_out = true;
      return 0;
    }
    if ((p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & (POLLIN | POLLOUT))) {
      return LastError = win32::kDeviceNotConnected;
    }
    return 0;
  }
}

Win32Code CSerial::WaitForEvent(SerialOverlapped* overlapped, std::uint32_t timeout_ms) {
  LastError = 0;
  if (PortHandle < 0) return LastError = win32::kInvalidHandle;
  if (OverlappedEvent < 0 && (overlapped != nullptr || timeout_ms != kInfinite)) {
    return LastError = win32::kInvalidFunction;
  }
  if (EventMask == 0) return LastError = win32::kInvalidParameter;
  pollfd p[2] = {{PortHandle, POLLIN, 0}, {cancel_.fd(), POLLIN, 0}};
  int timeout = -1;
  if (overlapped != nullptr) {
    timeout = 0;
  } else if (timeout_ms != kInfinite) {
    timeout = static_cast<int>(std::min<std::uint32_t>(timeout_ms, 0x7FFFFFFF));
  }
  int n;
  do {
    n = ::poll(p, 2, timeout);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(errno);
  if (p[1].revents & POLLIN) return LastError = win32::kOperationAborted;
  if (n == 0 && overlapped == nullptr) {
    CancelPendingIo();
    return LastError = win32::kTimeout;
  }
  EventType = 0;
  if (p[0].revents & POLLIN) EventType |= EV_RXCHAR | (EventMask & EV_RXFLAG);
  if (p[0].revents & (POLLERR | POLLHUP)) EventType |= EV_ERR;
  if (overlapped != nullptr) SignalEvent(overlapped->EventFd);
  return LastError;
}

Win32Code CSerial::SetHandshake(std::int32_t mode) {
  LastError = 0;
  termios t;
  if (Win32Code c = GetRecord(&t)) return c;
  switch (mode) {
    case HandshakeNone:
      t.c_cflag &= ~CRTSCTS;
      t.c_iflag &= ~(IXON | IXOFF);
      break;
    case HandshakeRtsCts: {
      // Linux has no DTR/DSR flow control: RTS/CTS, with DTR kept asserted.
      t.c_cflag |= CRTSCTS;
      t.c_iflag &= ~(IXON | IXOFF);
      int lines = TIOCM_DTR | TIOCM_RTS;
      ioctl(PortHandle, TIOCMBIS, &lines);  // ptys have no modem lines
      break;
    }
    case HandshakeXonXoff:
      t.c_cflag &= ~CRTSCTS;
      t.c_iflag |= IXON | IXOFF;
      break;
    default:
      return LastError = E_INVALIDARG.value;
  }
  return SetRecord(t);
}

Win32Code CSerial::SetReadTimeoutMode(std::int32_t mode) {
  LastError = 0;
  termios t;
  if (Win32Code c = GetRecord(&t)) return c;
  if (mode != ReadReturnImmediately && mode != ReadWaitForAll)
    return LastError = E_INVALIDARG.value;
  // Immediate mode: a read returns at once with what has arrived, possibly nothing.
  t.c_cc[VMIN] = mode == ReadReturnImmediately ? 0 : 1;
  t.c_cc[VTIME] = 0;
  if (Win32Code c = SetRecord(t)) return c;
  read_mode_ = mode;
  return LastError;
}

std::int32_t CSerial::GetBaudrate() {
  LastError = 0;
  if (PortHandle < 0) {
    LastError = win32::kInvalidHandle;
    return -1;
  }
  std::uint32_t baud = 0;
  if (int err = detail::GetBaudRate(PortHandle, &baud)) {
    Fail(err);
    return -1;
  }
  return static_cast<std::int32_t>(baud);
}

std::int32_t CSerial::GetDataBits() {
  LastError = 0;
  termios t;
  if (GetRecord(&t)) return -1;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

std::int32_t CSerial::GetParity() {
  LastError = 0;
  termios t;
  if (GetRecord(&t)) return -1;
  return ParityFromTermios(t);
}

std::int32_t CSerial::GetStopBits() {
  LastError = 0;
  termios t;
  if (GetRecord(&t)) return -1;
  return (t.c_cflag & CSTOPB) ? 2 : 0;
}

std::int32_t CSerial::GetHandshake() {
  LastError = 0;
  termios t;
  if (GetRecord(&t)) return -1;
  if (t.c_cflag & CRTSCTS) return HandshakeRtsCts;
  if ((t.c_iflag & IXON) && (t.c_iflag & IXOFF)) return HandshakeXonXoff;
  return HandshakeNone;
}

std::uint32_t CSerial::GetEventMask() {
  LastError = 0;
  if (PortHandle < 0) {
    LastError = win32::kInvalidHandle;
    return 0;
  }
  return EventMask;
}

std::uint8_t CSerial::GetEventCharacter() {
  LastError = 0;
  termios t;
  if (GetRecord(&t)) return 0;
  return event_char_;
}

Win32Code CSerial::WriteString(const char* text, std::uint32_t* written,
                               SerialOverlapped* overlapped, std::uint32_t timeout_ms) {
  LastError = 0;
  return Write(text, static_cast<std::uint32_t>(std::strlen(text)), written, overlapped,
               timeout_ms);
}

Win32Code CSerial::Write(const void* data, std::uint32_t length, std::uint32_t* written,
                         SerialOverlapped* overlapped, std::uint32_t timeout_ms) {
  LastError = 0;
  std::uint32_t scratch = 0;
  if (written == nullptr) written = &scratch;
  *written = 0;
  if (PortHandle < 0) return LastError = win32::kInvalidHandle;
  const bool async_port = OverlappedEvent >= 0;
  if (!async_port && (overlapped != nullptr || timeout_ms != kInfinite)) {
    return LastError = win32::kInvalidFunction;
  }
  // "For ever" on a synchronous port is as long as the line needs: a write
  // that waits longer waits for a modem that no longer reads.
  const std::int64_t deadline =
      DeadlineAfter(async_port ? timeout_ms : SyncWriteTimeoutMs(PortHandle, length));
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (*written < length) {
    const ssize_t n = ::write(PortHandle, bytes + *written, length - *written);
    if (n > 0) {
      *written += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(errno);
    if (overlapped != nullptr) break;  // moved what could move now
    bool timed_out = false;
    if (Win32Code c = TransferReady(false, deadline, &timed_out)) return c;
    if (timed_out) {
      // The pending write is cancelled: what the modem did not take is
      // dropped, so that it never gets the rest of a command later.
      tcflush(PortHandle, TCOFLUSH);
      CancelPendingIo();
      return LastError = win32::kTimeout;
    }
  }
  if (overlapped != nullptr) {
    overlapped->Transferred = *written;
    SignalEvent(overlapped->EventFd);
  }
  return LastError;
}

Win32Code CSerial::Read(void* buffer, std::uint32_t capacity, std::uint32_t* read_count,
                        SerialOverlapped* overlapped, std::uint32_t timeout_ms) {
  LastError = 0;
  std::uint32_t scratch = 0;
  if (read_count == nullptr) read_count = &scratch;
  *read_count = 0;
  if (PortHandle < 0) return LastError = win32::kInvalidHandle;
  const bool async_port = OverlappedEvent >= 0;
  if (!async_port && (overlapped != nullptr || timeout_ms != kInfinite)) {
    return LastError = win32::kInvalidFunction;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  const bool wait_for_all = read_mode_ == ReadWaitForAll && overlapped == nullptr;
  const std::int64_t deadline = DeadlineAfter(async_port ? timeout_ms : kInfinite);
  while (*read_count < capacity) {
    const ssize_t n = ::read(PortHandle, bytes + *read_count, capacity - *read_count);
    if (n > 0) {
      *read_count += static_cast<std::uint32_t>(n);
      if (!wait_for_all) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(errno);
    // Nothing there. No data and a hang-up look alike to read(); poll tells
    // them apart.
    pollfd p{PortHandle, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) {
      return LastError = win32::kDeviceNotConnected;
    }
    if (!wait_for_all) break;
    bool timed_out = false;
    if (Win32Code c = TransferReady(true, deadline, &timed_out)) return c;
    if (timed_out) {
      // The pending read is cancelled: what it had gathered is dropped.
      CancelPendingIo();
      *read_count = 0;
      return LastError = win32::kTimeout;
    }
  }
  if (*read_count > 0 && read_tap_) {
    read_tap_(std::string_view(static_cast<const char*>(buffer), *read_count));
  }
  if (overlapped != nullptr) {
    overlapped->Transferred = *read_count;
    SignalEvent(overlapped->EventFd);
  }
  return LastError;
}

int CSerial::ProbePort(const std::u16string& device) {
  int err = 0;
  int fd = OpenExclusive(DeviceNodePath(device), &err);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  switch (Win32CodeFromErrno(err)) {
    case win32::kFileNotFound:
      return 1;
    case win32::kAccessDenied:
      return 2;
    default:
      return -1;
  }
}

bool CSerial::IsHungUp() const {
  if (PortHandle < 0) return false;
  pollfd p{PortHandle, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool CSerial::CancelPendingIo() {
  // Nothing is ever left pending on Linux; the call succeeds on an open port.
  return PortHandle >= 0;
}

Win32Code CSerial::PurgeBuffers() {
  LastError = 0;
  if (PortHandle < 0) return LastError = win32::kInvalidHandle;
  if (tcflush(PortHandle, TCIOFLUSH) != 0) return Fail(errno);
  return LastError;
}

Win32Code CSerial::SendBreak() {
  LastError = 0;
  if (PortHandle < 0) return LastError = win32::kInvalidHandle;
  ioctl(PortHandle, TIOCSBRK);
  timespec ts{0, 100 * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  ioctl(PortHandle, TIOCCBRK);
  return 0;
}

std::uint32_t CSerial::TakeEventType() {
  std::uint32_t events = EventType & EventMask;
  EventType = 0;
  return events;
}

std::uint32_t CSerial::GetLineErrors() {
  LastError = 0;
  if (PortHandle < 0) {
    LastError = win32::kInvalidHandle;
    return 0;
  }
  serial_icounter_struct c{};
  if (ioctl(PortHandle, TIOCGICOUNT, &c) != 0) {
    Fail(errno);
    return 0;
  }
  constexpr std::uint32_t kOverrun = 0x0002, kParity = 0x0004, kFrame = 0x0008, kBreak = 0x0010;
  const std::uint32_t now[4] = {
      static_cast<std::uint32_t>(c.overrun + c.buf_overrun), static_cast<std::uint32_t>(c.parity),
      static_cast<std::uint32_t>(c.frame), static_cast<std::uint32_t>(c.brk)};
  const std::uint32_t bits[4] = {kOverrun, kParity, kFrame, kBreak};
  std::uint32_t flags = 0;
  for (int i = 0; i < 4; ++i) {
    if (now[i] != icount_errors_[i]) flags |= bits[i];
    icount_errors_[i] = now[i];
  }
  return flags;
}

bool CSerial::ModemLine(int bit) {
  LastError = 0;
  int lines = 0;
  if (ioctl(PortHandle, TIOCMGET, &lines) != 0) {
    Fail(errno);
    return false;
  }
  return (lines & bit) != 0;
}

bool CSerial::IsCtsOn() {
  return ModemLine(TIOCM_CTS);
}
bool CSerial::IsDsrOn() {
  return ModemLine(TIOCM_DSR);
}
bool CSerial::IsRingOn() {
  return ModemLine(TIOCM_RNG);
}
bool CSerial::IsCarrierOn() {
  return ModemLine(TIOCM_CD);
}

}  // namespace tarvel
