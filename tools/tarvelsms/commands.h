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
#include "explain.h"

namespace tarvel::cli {

// Shared by every subcommand of one run; owns the bus connection, opened on
// first use.
struct Context {
  bool json = false;
  bool verbose = false;
  double timeout_seconds = 120;
  std::unique_ptr<BusClient> bus;
};

// Writes the complaint to stderr (with what to do) and, under --json, as one
// JSON object to stdout; returns its exit status.
int Complain(const Context& ctx, const Complaint& c);

int RunInit(Context& ctx);
int RunTestPort(Context& ctx);
int RunStatus(Context& ctx);
int RunPorts(Context& ctx);

enum class SendMode { Dispatch, Text, Pdu };
int RunSend(Context& ctx, SendMode mode, const std::string& number, const std::string& text,
            int flags);

int RunSettingsShow(Context& ctx);
int RunSettingsSet(Context& ctx, const SettingsChange& change);

int RunCall(Context& ctx, const std::string& method, const std::vector<std::string>& args);
int RunTypelib(Context& ctx);
int RunHResult(Context& ctx, const std::string& code);

}  // namespace tarvel::cli
