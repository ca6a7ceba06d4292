/*
 * Holds what every subcommand shares: output to stdout and stderr, the bus connection and the
 * handling of failed calls. Bus opens the connection on first use and keeps it in ctx.bus, so
 * later calls reuse it, and ServerDirectory returns empty until that has happened. Complain is the
 * common end of each failure path: CallFailed, Usage and a failed Bus all go through it.
 */
#include "session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tarvel::cli {
namespace {

bool IsExecutable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

// Under --json the complaint goes to stdout as one object and also to stderr through Note and
// Advise; the returned exit status lets callers write `return Complain(...)`.
int Complain(const Context& ctx, const Complaint& c) {
  if (ctx.json) {
    Json j;
    j["error"] = c.error;
    j["message"] = c.message;
    if (!c.remedy.empty()) j["remedy"] = c.remedy;
    j["exit"] = c.exit_status;
    Emit(j);
  }
  Note(c.message);
  Advise(c.remedy);
  return c.exit_status;
}

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
}

void Emit(const Json& j) {
  // Bytes that are not UTF-8 (a port name, say) must not abort the output.
  Print(j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

void Note(const std::string& text) {
  std::fprintf(stderr, "tarvelsms: %s\n", text.c_str());
}

void Advise(const std::string& remedy) {
  if (!remedy.empty()) std::fprintf(stderr, "  what to do: %s\n", remedy.c_str());
}

int Usage(const Context& ctx, const std::string& message) {
  return Complain(ctx, UsageComplaint(message));
}

std::string RegisterCommand() {
  char buf[4096];
  // readlink writes no terminating NUL, and a result that fills the whole buffer may be cut short,
  // so either failure or n == sizeof buf falls back to the bare name "tarvelsms".
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  const std::string self =
      n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, n) : "tarvelsms";
  return GuessServerPath(self, IsExecutable) + " -RegServer";
}

BusClient* Bus(Context& ctx, int* status) {
  // When Connect fails, ctx.bus stays null, so a later call tries to connect again rather than
  // reusing a failure.
  if (!ctx.bus) {
    std::string reason;
    ctx.bus = BusClient::Connect(&reason);
    if (!ctx.bus) {
      *status = Complain(
          ctx, NoSessionBus(Env("DBUS_SESSION_BUS_ADDRESS"), Env("XDG_RUNTIME_DIR"), reason));
      return nullptr;
    }
  }
  return ctx.bus.get();
}

int CallFailed(const Context& ctx, const Reply& r, bool sending) {
  // A bus address that names nothing fails at the first call, not at the
  // connection: the same remedy applies.
  const bool no_bus = r.error_name.empty() && r.seconds < 1 &&
                      (r.error_message.find("No such file") != std::string::npos ||
                       r.error_message.find("Connection refused") != std::string::npos);
  if (no_bus) {
    return Complain(ctx, NoSessionBus(Env("DBUS_SESSION_BUS_ADDRESS"), Env("XDG_RUNTIME_DIR"),
                                      r.error_message));
  }
  CallError e{r.error_name, r.error_message, r.seconds, ctx.timeout_seconds};
  return Complain(ctx, ExplainCallError(e, sending, RegisterCommand()));
}

CallOptions Options(const Context& ctx, bool sending) {
  CallOptions o;
  // Seconds become microseconds: the default 120 gives 120000000.
  o.timeout_usec = static_cast<std::uint64_t>(ctx.timeout_seconds * 1e6);
  // A send takes seconds; on a terminal show that it is working.
  if (sending && isatty(STDERR_FILENO)) {
    o.progress_label = "Sending";
    o.progress_fd = STDERR_FILENO;
  }
  return o;
}

std::string ServerDirectory(Context& ctx) {
  if (!ctx.bus) return "";
  const std::string exe = ctx.bus->ServerExecutable();
  // Everything before the last slash: "/opt/x/server" gives "/opt/x"; a name with no slash gives
  // empty.
  const std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash);
}

}  // namespace tarvel::cli
