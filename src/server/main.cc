// The server executable. Built a second time with TARVEL_TEST_HOOKS for the
// tests only: that build reads TARVELSMS_TEST_THROW (a method name whose
// calls throw inside the method's frame) and TARVELSMS_TEST_FAIL_CREATE (the
// manager's creation fails), TARVELSMS_TEST_QUIET_MS and TARVELSMS_TEST_PAUSE_MS
// (the quiet period and the pause at the end of serving, in ms, for tests
// that run many activation cycles), TARVELSMS_TEST_BACKOFF_MS (every wait
// between attempts of a message), TARVELSMS_TEST_COMMAND_DEADLINE_MS and
// TARVELSMS_TEST_BODY_DEADLINE_MS (the messages path's deadlines). The
// production build reads none of them.
#include <memory>

#include "manager/rozazo.h"
#include "server/process_main.h"
#include "server/version_info.h"

#ifdef TARVEL_TEST_HOOKS
#include <stdlib.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#endif

// The executable's version information (resources/version_info.txt), kept in
// a section of its own: `readelf -p .tarvel.version TarvelSMSManager`.
[[gnu::used, gnu::section(".tarvel.version")]] static const char kVersionInfo[] =
    TARVEL_VERSION_INFO;

int main(int argc, char** argv) {
  tarvel::server::ProcessOptions options;
#ifdef TARVEL_TEST_HOOKS
  const char* throw_in = getenv("TARVELSMS_TEST_THROW");
  const bool fail_create = getenv("TARVELSMS_TEST_FAIL_CREATE") != nullptr;
  const std::string method = throw_in != nullptr ? throw_in : "";
  if (const char* quiet = getenv("TARVELSMS_TEST_QUIET_MS"))
    options.quiet_period_ms = strtoull(quiet, nullptr, 10);
  if (const char* pause = getenv("TARVELSMS_TEST_PAUSE_MS"))
    options.pause_ms = strtoull(pause, nullptr, 10);
  if (const char* backoff = getenv("TARVELSMS_TEST_BACKOFF_MS"))
    options.sender.backoff_us = {static_cast<std::int64_t>(strtoull(backoff, nullptr, 10)) * 1000};
  if (const char* deadline = getenv("TARVELSMS_TEST_COMMAND_DEADLINE_MS"))
    options.sender.command_deadline = std::chrono::milliseconds(strtoull(deadline, nullptr, 10));
  if (const char* deadline = getenv("TARVELSMS_TEST_BODY_DEADLINE_MS"))
    options.sender.body_deadline = std::chrono::milliseconds(strtoull(deadline, nullptr, 10));
  options.create = [method, fail_create]() -> std::unique_ptr<tarvel::CROZAzo> {
    if (fail_create) throw std::bad_alloc();
    tarvel::ManagerEnvironment env;
    if (!method.empty()) {
      env.fault_hook = [method](const char* name) {
        if (method == name) throw std::runtime_error("injected by TARVELSMS_TEST_THROW");
      };
    }
    return std::make_unique<tarvel::CROZAzo>(std::move(env));
  };
#endif
  return tarvel::server::ProcessMain(argc, argv, options);
}
