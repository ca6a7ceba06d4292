/*
 * Builds the bus server from the process options. It then either serves until Run returns or
 * registers or unregisters, as the command line asks, and turns the final HRESULT into the exit
 * status.
 */
#include "server/process_main.h"

#include <cstdio>

#include "common/hresult.h"
#include "manager/rozazo.h"
#include "server/bus_server.h"
#include "server/command_line.h"
#include "server/registration.h"

namespace tarvel::server {
namespace {

constexpr int kExitInitFailed = 255;

HRESULT Registration(CommandLineAction action) {
  const std::optional<std::string> data_home = DataHome();
  const std::optional<std::string> module = ModulePath();
  // A registration context cannot be formed without a data home or the executable's own path.
  if (!data_home || !module) return E_FAIL;
  const RegistrationContext ctx{*data_home, *module, UserUnitDirectories(*data_home)};
  return action == CommandLineAction::Register ? RegisterServer(ctx) : UnregisterServer(ctx);
}

}  // namespace

int ProcessMain(int argc, const char* const* argv, const ProcessOptions& options) {
  ServeOptions serve;
  // When the create option is empty, a default-constructed CROZAzo is used.
  serve.create = options.create ? options.create : [] { return std::make_unique<CROZAzo>(); };
  serve.quiet_period_ms = options.quiet_period_ms;
  serve.pause_ms = options.pause_ms;
  serve.sender = options.sender;
  BusServer server(std::move(serve));
  // The module first, as before the entry point: without it nothing runs.
  if (server.Construct() < 0) return kExitInitFailed;

  HRESULT hr;
  const CommandLineAction action = ParseCommandLine(ArgumentLine(argc, argv));
  if (action == CommandLineAction::Serve) {
    hr = server.Start();
    // Run is reached only when Start succeeded; a Start failure becomes the exit status directly.
    if (hr.Succeeded()) hr = server.Run();
  } else {
    hr = Registration(action);
  }
  if (hr.Succeeded()) return 0;
  const HResultInfo info = DescribeHResult(hr);
  // Only the code in hex and its meaning go to stderr; the process itself returns just 1.
  std::fprintf(stderr, "TarvelSMSManager: %s %.*s\n", ToHex(hr).c_str(),
               static_cast<int>(info.meaning.size()), info.meaning.data());
  return 1;
}

}  // namespace tarvel::server
