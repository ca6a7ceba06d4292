// A real server on a private bus, talking to the modem simulator: what the
// fault matrix, the load test, the soak and bench/run share.
//
// The server is a private copy of a server binary (ROZAzo.ini and ROZAzo.log
// lie beside it), started by bus activation on a private dbus-daemon; the
// simulator runs in this process, on a pty reached through a link in the
// server's directory, which the settings file names as Port. Nothing here
// touches the machine's own session bus.
//
// Free of GoogleTest (bench/run uses it); failures throw std::runtime_error.
// One ModemServer per thread: neither it nor its client is thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bus_harness.h"
#include "gsm_modem_sim.h"

namespace tarvel::proof {

using testing::BusClient;
using testing::Env;
using testing::Reply;

// The contract's names, result codes and log lines (support/contract.h).
using testing::Hr;
using testing::kBusName;
using testing::kDeviceNotConnected;
using testing::kFileNotFound;
using testing::kIDispatch;
using testing::kIROZAzo2;
using testing::kModemError;
using testing::kModemTimeout;
using testing::kNotRegistered;
using testing::kObject;
using testing::kOk;
using testing::kShutdownLine;
using testing::kStartBanner;

// "0x80071B63".
std::string HexHr(std::int32_t hr);

// One call of a method of IROZAzo2 with its own time limit (the sd-bus
// default of 25 s is shorter than a send under some faults). Throws on a
// D-Bus error: a failure of the method itself is its HRESULT.
struct Answer {
  std::int32_t hr = 0;
  double seconds = 0;
  Reply reply;
};
Answer CallObject(BusClient& client, std::chrono::seconds limit, const char* member,
                  const char* types, ...);

struct ServerConfig {
  std::string binary;   // the server executable to copy
  Env server_env;       // for the servers the bus starts
  gsmsim::Options sim;  // link and transcript are set by ModemServer
  std::string modem_init = "AT+CMEE=1;AT+CPIN=\"1234\"";
  int charset = 0;  // SMSCharacterSet
};

class ModemServer {
 public:
  // Starts the simulator and the bus and writes the settings; no server runs
  // until the first call.
  explicit ModemServer(ServerConfig config);
  ~ModemServer();
  ModemServer(const ModemServer&) = delete;
  ModemServer& operator=(const ModemServer&) = delete;

  // Init through the main client (this starts the server); throws unless it
  // succeeds with the port open and set up.
  void InitOrThrow();
  BusClient& client() { return *client_; }
  gsmsim::Simulator& sim() { return *sim_; }
  const std::string& modem_link() const { return link_; }
  const std::string& bus_address() const;
  const testing::ServerInstall& install() const { return *install_; }
  // The process owning the server's name; -1 when none does.
  pid_t ServerPid();
  std::string Log() const;
  // Ends the bus (and with it the server) and returns what the daemon and the
  // servers it started wrote to stderr: sanitizer reports show up there.
  std::string Stop();

 private:
  ServerConfig config_;
  std::unique_ptr<testing::ServerInstall> install_;
  std::string link_;
  std::unique_ptr<gsmsim::Simulator> sim_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<BusClient> client_;
};

// The resident set of a process in kB, from /proc; -1 if it cannot be read.
long ResidentKb(pid_t pid);

std::string ReadWholeFile(const std::string& path);

}  // namespace tarvel::proof
