#include "proof_rig.h"

#include <stdarg.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tarvel::proof {

std::string HexHr(std::int32_t hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<std::uint32_t>(hr));
  return buf;
}

Answer CallObject(BusClient& client, std::chrono::seconds limit, const char* member,
                  const char* types, ...) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(client.get(), &call, kBusName, kObject, kIROZAzo2, member);
  if (r >= 0 && types != nullptr && *types != '\0') {
    va_list ap;
    va_start(ap, types);
    r = sd_bus_message_appendv(call, types, ap);
    va_end(ap);
  }
  if (r < 0) {
    sd_bus_message_unref(call);
    throw std::runtime_error(std::string("cannot build ") + member + ": " + std::strerror(-r));
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const auto start = std::chrono::steady_clock::now();
  r = sd_bus_call(client.get(), call,
                  static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::microseconds>(limit).count()),
                  &error, &reply);
  Answer a;
  a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sd_bus_message_unref(call);
  if (r < 0) {
    const std::string what =
        std::string(member) + ": " + (error.message != nullptr ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    throw std::runtime_error(what);
  }
  sd_bus_error_free(&error);
  a.reply = Reply(reply);
  a.hr = a.reply.Hr();
  return a;
}

namespace {

// Servers are set up by several threads at once. A program started while
// another thread has a file open for writing inherits that descriptor unless
// it is close-on-exec, which the copy of the server binary and the settings
// file are not: the copy then cannot be run ("Text file busy") for as long as
// the other program lives. Everything that writes files or starts programs
// during the set-up therefore happens under one lock.
std::mutex& SetUpLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

ModemServer::ModemServer(ServerConfig config) : config_(std::move(config)) {
  std::lock_guard<std::mutex> hold(SetUpLock());
  install_ = std::make_unique<testing::ServerInstall>(config_.binary);
  link_ = install_->root() + "/modem";
  gsmsim::Options options = config_.sim;
  options.link = link_;
  sim_ = std::make_unique<gsmsim::Simulator>(options);
  std::string error;
  if (!sim_->Start(&error)) throw std::runtime_error("simulator: " + error);
  std::ofstream(install_->ini_path())
      << "[General]\r\nCurrent Modem=Sim\r\nPort=" << link_
      << "\r\nBaudrate=115200\r\nDataBits=8\r\nParity=0\r\nStopBits=0\r\nHandshaking=0\r\n"
      << "ReadTimeout=0\r\nSMSCharacterSet=" << config_.charset
      << "\r\n[Sim]\r\nCR=1\r\nInit=" << config_.modem_init << "\r\n";
  bus_ = std::make_unique<testing::PrivateBus>(install_->service_dir(), config_.server_env);
  client_ = std::make_unique<BusClient>(bus_->address());
}

ModemServer::~ModemServer() {
  client_.reset();
  bus_.reset();  // ends the server before the modem goes
  if (sim_) sim_->Stop();
}

void ModemServer::InitOrThrow() {
  const Answer init = CallObject(*client_, std::chrono::seconds(60), "Init", "");
  const Answer status = CallObject(*client_, std::chrono::seconds(60), "GetSMSManagerStatus", "");
  std::uint8_t ini = 0, log = 0, open = 0, port_init = 0;
  sd_bus_message_read(status.reply.get(), "yyyy", &ini, &log, &open, &port_init);
  if (init.hr != kOk || ini != 1 || open != 1 || port_init != 1) {
    throw std::runtime_error("Init gave " + HexHr(init.hr) + " with the port " +
                             (open != 0 ? "open" : "closed") + "; log:\n" + Log());
  }
}

const std::string& ModemServer::bus_address() const {
  return bus_->address();
}

pid_t ModemServer::ServerPid() {
  return client_->OwnerPid(kBusName);
}

std::string ModemServer::Log() const {
  // A log made a FIFO or a link (a fault under test) is not read: opening a
  // FIFO nobody writes would hold the test up.
  struct stat st {};
  if (lstat(install_->log_path().c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return "(ROZAzo.log is not a regular file)\n";
  }
  return ReadWholeFile(install_->log_path());
}

std::string ModemServer::Stop() {
  client_.reset();
  return bus_ ? bus_->Stop() : std::string();
}

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tarvel::proof
