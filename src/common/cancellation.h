// The server's request to stop, as code that waits sees it.
//
// A request is a descriptor that becomes readable: the server's SIGTERM and
// SIGINT (a signalfd whose signals stay pending), or an eventfd in tests. Code
// below the server gets a Cancellation as a parameter and polls its descriptor
// beside whatever it waits for; it never reads it, so the owner and every other
// waiter still see the request. A default Cancellation is never requested.
//
// Borrowed: the owner keeps the descriptor open for as long as any copy is used.
#pragma once

#include <cstdint>

namespace tarvel {

class Cancellation {
 public:
  Cancellation() = default;
  explicit Cancellation(int fd) : fd_(fd) {}

  // -1 for "never": poll() then ignores the entry.
  int fd() const { return fd_; }
  bool Requested() const;

 private:
  int fd_ = -1;
};

// An eventfd that can be requested once and stays requested: for stops that
// come from no signal, and for tests.
class CancellationSource {
 public:
  CancellationSource();
  ~CancellationSource();
  CancellationSource(const CancellationSource&) = delete;
  CancellationSource& operator=(const CancellationSource&) = delete;

  void Request();
  Cancellation token() const { return Cancellation(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace tarvel
