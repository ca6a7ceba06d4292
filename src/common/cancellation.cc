/*
 * Requested checks the descriptor with a zero-timeout poll, retrying on EINTR, so it never blocks;
 * Request adds to an eventfd counter that nothing drains.
 */
#include "common/cancellation.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace tarvel {

bool Cancellation::Requested() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLIN) != 0;
}

// If eventfd fails, fd_ is -1: Request then does nothing and every token reports not requested.
CancellationSource::CancellationSource() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancellationSource::~CancellationSource() {
  if (fd_ >= 0) ::close(fd_);
}

void CancellationSource::Request() {
  if (fd_ < 0) return;
  // Never read: the counter only grows, and the descriptor stays readable.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

}  // namespace tarvel
