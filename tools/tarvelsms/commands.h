// The subcommands of tarvelsms. Each returns the process's exit status and
// writes its result to stdout (text, or one JSON object with --json) and its
// complaints to stderr.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_client.h"

namespace tarvel::cli {

enum ExitStatus : int {
  kExitOk = 0,           // S_OK
  kExitFailed = 1,       // the server answered with a failing result code
  kExitUsage = 2,        // the command line is wrong
  kExitUnreachable = 3,  // the call did not reach the server's object
};

// Shared by every subcommand of one run; owns the bus connection, opened on
// first use.
struct Context {
  bool json = false;
  double timeout_seconds = 120;
  std::unique_ptr<BusClient> bus;
};

int RunInit(Context& ctx);
int RunTestPort(Context& ctx);
int RunStatus(Context& ctx);
int RunPorts(Context& ctx);

enum class SendMode { Dispatch, Text, Pdu };
int RunSend(Context& ctx, SendMode mode, const std::string& number, const std::string& text,
            int flags);

int RunSettingsShow(Context& ctx);

// The options of `settings set`; an unset optional keeps the server's value.
struct SettingsChange {
  std::optional<std::string> modem, port, init;
  std::optional<std::int32_t> baudrate;
  std::optional<std::int16_t> data_bits, parity, stop_bits, handshaking, read_timeout,
      character_set, cr;
  bool Empty() const;
};
int RunSettingsSet(Context& ctx, const SettingsChange& change);

int RunCall(Context& ctx, const std::string& method, const std::vector<std::string>& args);
int RunTypelib(Context& ctx);
int RunHResult(Context& ctx, const std::string& code);

}  // namespace tarvel::cli
