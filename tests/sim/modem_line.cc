/*
 * Gives a test raw byte access to a serial device opened the way the server opens it:
 * non-blocking, with TIOCEXCL, an exclusive flock and raw mode, all released again by Close. Each
 * read method polls until its deadline, reads up to 512 bytes at a time and tests its stop
 * condition on everything gathered so far. A timeout or a closed line only ends the loop, so
 * callers get a short result and check it themselves.
 */
#include "modem_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace gsmsim::testing {

using Clock = std::chrono::steady_clock;

ModemLine::ModemLine(const std::string& path) {
  // O_NONBLOCK is why each waiting loop polls before reading and why ReadAvailable stops at the
  // first empty read.
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << strerror(errno);
    return;
  }
  // Exclusive mode makes later opens of this tty fail; only the flock result is reported.
  ioctl(fd_, TIOCEXCL);
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "flock " << path;
  termios t{};
  tcgetattr(fd_, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL;
  tcsetattr(fd_, TCSANOW, &t);
}

ModemLine::~ModemLine() {
  Close();
}

void ModemLine::Close() {
  // fd_ is -1 after a failed open or an earlier Close, so repeating Close, as the destructor does,
  // changes nothing.
  if (fd_ < 0) return;
  ioctl(fd_, TIOCNXCL);
  close(fd_);
  fd_ = -1;
}

void ModemLine::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    // Output buffer full: wait up to one second for room, then retry the unsent rest.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) {
      ADD_FAILURE() << "write failed: " << strerror(errno);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string ModemLine::ReadUntil(const std::string& until, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = Clock::now() + limit;
  // Searching the whole buffer finds a terminator even when two reads split it.
  while (got.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string ModemLine::ReadAtLeast(std::size_t n, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = Clock::now() + limit;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t r = read(fd_, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

namespace {

// True when the buffer ends in CRLF and the line before it is a final code; e.g. "AT\r\r\nOK\r\n"
// has 9 bytes, the previous CRLF is found at 3, so "OK\r\n" from 5 is trimmed to "OK".
bool EndsWithFinal(const std::string& got) {
  if (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) return false;
  std::size_t start = got.rfind("\r\n", got.size() - 3);
  std::string last = got.substr(start == std::string::npos ? 0 : start + 2);
  last.resize(last.size() - 2);
  return last == "OK" || last == "ERROR" || last.rfind("+CMS ERROR:", 0) == 0 ||
         last.rfind("+CME ERROR:", 0) == 0;
}

}  // namespace

std::string ModemLine::ReadFinal(std::chrono::milliseconds limit) {
  return ReadWhile(EndsWithFinal, limit);
}

std::string ModemLine::ReadWhile(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = Clock::now() + limit;
  // done is also asked about the empty buffer, so it may hold before any read.
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string ModemLine::Exchange(const std::string& command, const std::string& until) {
  Send(command + "\r");
  return ReadUntil(until);
}

std::string ModemLine::ReadAvailable() {
  std::string got;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool ModemLine::WaitForHangup(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char buf[512];
    // Arriving data is discarded; only a failing read other than EAGAIN counts as a hangup.
    if (read(fd_, buf, sizeof buf) < 0 && errno != EAGAIN) return true;
  }
}

}  // namespace gsmsim::testing
