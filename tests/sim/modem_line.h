// The test's end of a simulated modem: opens the device as the server does
// (O_NONBLOCK, TIOCEXCL, flock, raw 8-bit line) and talks raw bytes. Owns its
// fd; closing releases the exclusive flag and the lock as the server's port does.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace gsmsim::testing {

class ModemLine {
 public:
  explicit ModemLine(const std::string& path);  // ADD_FAILURE when it cannot open
  ~ModemLine();
  ModemLine(const ModemLine&) = delete;
  ModemLine& operator=(const ModemLine&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void Close();
  void Send(const std::string& bytes);
  // Reads until `until` has arrived or the time is up; returns all it read.
  std::string ReadUntil(const std::string& until,
                        std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Reads until at least `n` bytes have arrived or the time is up.
  std::string ReadAtLeast(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Reads until `done` holds for all that was read, or the time is up.
  std::string ReadWhile(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Reads until a final result code (OK, ERROR, +CMS ERROR, +CME ERROR) ends a line.
  std::string ReadFinal(std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Sends `command` and CR, then reads until `until`.
  std::string Exchange(const std::string& command, const std::string& until = "OK\r\n");
  // Whatever has arrived by now, without waiting.
  std::string ReadAvailable();
  // True when the line hangs up (POLLHUP, or a read fails) within `limit`.
  bool WaitForHangup(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

}  // namespace gsmsim::testing
