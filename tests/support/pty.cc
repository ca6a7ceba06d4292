/*
 * Opens a pseudo-terminal pair, sets the slave raw and holds it open for the pair's life. A test
 * writes to the master and reads from it either until a marker or a deadline, or until a silence.
 * The destructor closes whichever ends are still open; CloseMaster drops only the master.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace tarvel::testing {

PtyPair::PtyPair() {
  int slave = -1;
  char name[256] = {};
  // On failure the test is marked failed and master_ stays -1, so the destructor closes nothing.
  if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return;
  }
  // FD_CLOEXEC keeps both descriptors out of any program started through exec.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios t;
  tcgetattr(slave, &t);
  // Raw mode on the slave turns off echo and CR/LF rewriting, so bytes pass both ways unchanged.
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  slave_path_ = name;
  slave_keepalive_ = slave;
}

PtyPair::~PtyPair() {
  if (master_ >= 0) close(master_);
  if (slave_keepalive_ >= 0) close(slave_keepalive_);
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

void PtyPair::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked; the loop resumes at the first byte not yet written.
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "write to pty master failed";
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string PtyPair::ReadUntil(const std::string& until, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    // A timeout, a poll error, end of file or a read error ends the loop, and whatever was read so
    // far is returned.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string PtyPair::ReadFor(std::chrono::milliseconds limit) {
  std::string got;
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    // The limit restarts with every chunk, so the read ends only after limit ms pass with nothing
    // new.
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace tarvel::testing
