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
#include "message_view.h"
#include "session.h"

namespace tarvel::cli {

int RunInit(Context& ctx);
int RunTestPort(Context& ctx);
int RunStatus(Context& ctx);
int RunPorts(Context& ctx);

enum class SendMode { Dispatch, Text, Pdu };
int RunSend(Context& ctx, SendMode mode, const std::string& number, const std::string& text,
            int flags);

int RunSettingsShow(Context& ctx);
int RunSettingsSet(Context& ctx, const SettingsChange& change);

// The messages API (TarvelSMSManager.Messages1).
struct SendRequest {
  std::string number, text;
  std::string encoding;  // "" leaves the server's default (auto)
  std::string key;       // idempotency key; "" for none
  bool report = false;   // delivery_report
  WaitFor wait = WaitFor::Sent;
  std::optional<std::uint32_t> max_parts, validity_minutes;
};
int RunSendMessage(Context& ctx, const SendRequest& req);
int RunMessages(Context& ctx, const std::string& state, std::uint32_t limit);
int RunMessage(Context& ctx, const std::string& id);
int RunWatch(Context& ctx, const std::string& id);
int RunCancel(Context& ctx, const std::string& id);

int RunCall(Context& ctx, const std::string& method, const std::vector<std::string>& args);
int RunTypelib(Context& ctx);
int RunHResult(Context& ctx, const std::string& code);

}  // namespace tarvel::cli
