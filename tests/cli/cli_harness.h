// What the client's end-to-end tests stand on: child processes with captured
// output, a private dbus-daemon, and a private copy of the server registered
// for activation on it.
//
// Everything lives under one test's temporary directory and ends with its
// owner: PrivateBus ends the server it activated and then the daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvel::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct RunOptions {
  // "NAME=value" entries that replace or add to this process's environment.
  std::vector<std::string> env;
  std::string stdin_text;
  // Non-empty: the child's stderr is this terminal (opened by path) instead
  // of a pipe, and ProcessResult::err stays empty.
  std::string stderr_tty;
};

// Creates or replaces the file (mode 0600); fails the test when it cannot.
void WriteText(const std::string& path, const std::string& text);
// The whole file; empty when it cannot be read.
std::string ReadText(const std::string& path);

// Runs argv[0] (a path) to its end and returns what it wrote.
ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

class PrivateBus {
 public:
  // Starts `dbus-daemon --session` on a socket in `dir` (with a trailing
  // "/") whose activatable services are <dir>data/dbus-1/services. Fails the
  // test (ADD_FAILURE) when it cannot.
  explicit PrivateBus(const std::string& dir);
  // Ends the server it activated, if any, then the daemon.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return daemon_ > 0; }
  const std::string& address() const { return address_; }
  // XDG_DATA_HOME for registering services on this bus.
  static std::string DataHome(const std::string& dir) { return dir + "data"; }
  std::string data_home() const { return DataHome(dir_); }
  // DBUS_SESSION_BUS_ADDRESS and XDG_DATA_HOME for a child process.
  std::vector<std::string> Environment() const;
  // What the daemon and the services it started wrote to stdout and stderr.
  std::string ReadLog() const;
  // The process that owns `name` on this bus; 0 when none does.
  pid_t NameOwnerPid(const std::string& name) const;

 private:
  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
};

// Copies the server executable to <dir>server/ (its settings file and log are
// then the test's own) and registers the copy with -RegServer under
// `data_home` (a PrivateBus's data_home()). Returns the copy's directory;
// fails the test when registration fails.
std::string InstallServer(const std::string& server_binary, const std::string& dir,
                          const std::string& data_home);

// Ends a process that is not this one's child: SIGTERM, a wait on its pidfd,
// SIGKILL when it is still there after `grace_ms`.
void EndProcess(pid_t pid, int grace_ms);

}  // namespace tarvel::testing
