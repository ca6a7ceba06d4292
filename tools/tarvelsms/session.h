// What every subcommand shares: the run's context (options, the bus
// connection opened on first use) and the one way to write results and
// complaints.
#pragma once

#include <memory>
#include <string>

#include "bus_client.h"
#include "explain.h"

namespace tarvel::cli {

struct Context {
  bool json = false;
  bool verbose = false;
  double timeout_seconds = 120;
  std::unique_ptr<BusClient> bus;
};

// Writes the complaint to stderr (with what to do) and, under --json, as one
// JSON object to stdout; returns its exit status.
int Complain(const Context& ctx, const Complaint& c);
int Usage(const Context& ctx, const std::string& message);

void Print(const std::string& text);  // stdout
// One JSON object on stdout; bytes that are not UTF-8 are replaced.
void Emit(const Json& j);
void Note(const std::string& text);      // "tarvelsms: text" on stderr
void Advise(const std::string& remedy);  // "  what to do: remedy" on stderr

// The bus connection, opened on first use; null with the complaint made and
// *status set when there is no session bus.
BusClient* Bus(Context& ctx, int* status);
// Reports a call that got no reply from the server's object. `sending`: the
// call may have sent a message.
int CallFailed(const Context& ctx, const Reply& r, bool sending);
// --timeout, and for a send on a terminal the progress line.
CallOptions Options(const Context& ctx, bool sending);

// The command line that registers the server, as this client would guess it.
std::string RegisterCommand();
// The directory of the running server's executable (where ROZAzo.ini lies),
// or empty when it cannot be seen.
std::string ServerDirectory(Context& ctx);

}  // namespace tarvel::cli
