// What the server's tests and its benchmark need to run a real server: a
// private directory holding a copy of the server (ROZAzo.ini and ROZAzo.log
// lie beside the executable, so parallel tests must not share one), a private
// dbus-daemon whose service directory is what -RegServer wrote there, and
// clients on that bus. Nothing here touches the machine's own session bus:
// every program started gets an explicit bus address or none.
//
// Free of GoogleTest so that the benchmark can use it; failures throw
// std::runtime_error. Not thread-safe.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/contract.h"

namespace tarvel::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// A fresh directory, removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }  // without trailing "/"

 private:
  std::string path_;
};

struct ProcessResult {
  int exit_code = -1;  // -1: killed by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) to completion with the environment of this process,
// DBUS_SESSION_BUS_ADDRESS removed, LC_ALL=C.UTF-8, then `env` applied (an
// empty value removes the variable).
ProcessResult RunProcess(const std::vector<std::string>& argv, const Env& env = {});

// What a child run by RunProcess gets beyond its arguments and environment.
struct ProcessInput {
  // Written to stdin, which is then closed; empty: stdin is /dev/null.
  std::string stdin_text;
  // Non-empty: stderr is this terminal (opened by path) instead of a pipe, and
  // ProcessResult::err stays empty.
  std::string stderr_tty;
};
// RunProcess as above, with `input` in place of /dev/null and a pipe.
ProcessResult RunProcess(const std::vector<std::string>& argv, const Env& env,
                         const ProcessInput& input);

// Starts argv[0] without waiting; stdin, stdout and stderr go to /dev/null
// unless `output_file` names a file for stdout and stderr.
pid_t StartProcess(const std::vector<std::string>& argv, const Env& env,
                   const std::string& output_file = "");

// Waits until process `pid` (a child or not) has ended, at most `limit`.
// True when it has ended. A child is left for ReapChild.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit);
// The exit status of a child that has ended (-1 for a signal).
int ReapChild(pid_t pid);

// The server copied into its own directory and registered there.
class ServerInstall {
 public:
  // `binary`: the server executable to copy. Runs "<copy> -RegServer" with
  // XDG_DATA_HOME pointing into the directory.
  explicit ServerInstall(const std::string& binary);
  const std::string& exe() const { return exe_; }
  const std::string& data_home() const { return data_home_; }
  std::string service_dir() const { return data_home_ + "/dbus-1/services"; }
  std::string log_path() const { return bin_dir_ + "/ROZAzo.log"; }
  std::string ini_path() const { return bin_dir_ + "/ROZAzo.ini"; }
  const std::string& root() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  std::string bin_dir_;
  std::string exe_;
  std::string data_home_;
};

// A dbus-daemon of type session on a socket of its own. Servers it starts
// inherit `env`. At the end the daemon is stopped and any server still owning
// the name is waited for (it ends when it loses the bus) or killed.
class PrivateBus {
 public:
  PrivateBus(const std::string& service_dir, const Env& env = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  // Stops the daemon and waits for the server it started, as the destructor
  // does, and returns what the daemon and its servers wrote to stderr (a
  // sanitizer report of a server shows up here).
  std::string Stop();

 private:
  ScratchDir dir_;
  pid_t daemon_ = -1;
  std::string address_;
};

// A client connection to a private bus.
class BusClient {
 public:
  explicit BusClient(const std::string& address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  sd_bus* get() const { return bus_; }
  // Leaves the bus: the server sees this peer go.
  void Close();
  // The process owning `name` on the bus; -1 when nobody owns it.
  pid_t OwnerPid(const char* name);
  // Calls a method of the server's object (at the well-known name, starting
  // the server if need be); throws on a D-Bus error. Free the reply with
  // sd_bus_message_unref (or use Reply below).
  sd_bus_message* Call(const char* path, const char* interface, const char* member,
                       const char* types, ...);

 private:
  sd_bus* bus_ = nullptr;
};

// Watches the server's well-known name change hands, on a connection of its
// own that never calls the server.
class NameWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit NameWatch(const std::string& address);
  ~NameWatch();
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;
  // Waits until the name has an owner (true) or `limit` has passed.
  bool WaitAcquired(std::chrono::milliseconds limit);
  // Waits until process `pid` has ended or `limit` has passed, noting on the
  // way when the name was released. Returns when the process ended, if it did.
  std::optional<Clock::time_point> WaitForExit(pid_t pid, std::chrono::milliseconds limit);
  // When the name was last released (its owner became ""), if it was.
  std::optional<Clock::time_point> released() const { return released_; }

 private:
  static int OnChange(sd_bus_message* m, void* userdata, sd_bus_error* error);
  void Pump(int extra_fd, std::chrono::milliseconds limit, bool* extra_ready);
  BusClient client_;
  sd_bus_slot* slot_ = nullptr;
  bool owned_ = false;
  std::optional<Clock::time_point> released_;
};

// Owns a reply message.
class Reply {
 public:
  explicit Reply(sd_bus_message* m = nullptr) : m_(m) {}
  ~Reply();
  Reply(Reply&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  Reply& operator=(Reply&& o) noexcept;
  sd_bus_message* get() const { return m_; }
  // The HRESULT that every method answers first.
  std::int32_t Hr();

 private:
  sd_bus_message* m_;
};

}  // namespace tarvel::testing
