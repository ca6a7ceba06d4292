// A pseudo-terminal pair for tests that talk to a real tty: the test plays the
// modem on the master side, the code under test opens the slave by its path.
#pragma once

#include <chrono>
#include <string>

namespace tarvel::testing {

class PtyPair {
 public:
  PtyPair();  // fails the test (ADD_FAILURE) if no pty can be had
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }
  // Drops the master side: the slave then sees a hang-up.
  void CloseMaster();
  // Writes to the master side (what the "modem" says).
  void Send(const std::string& bytes);
  // Reads what arrived on the master side until `until` is seen or the time is
  // up; returns everything read.
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds limit);
  // Reads whatever arrives within `limit` of silence.
  std::string ReadFor(std::chrono::milliseconds limit);

 private:
  int master_ = -1;
  int slave_keepalive_ = -1;  // holds the slave open so the master never sees EIO
  std::string slave_path_;
};

}  // namespace tarvel::testing
