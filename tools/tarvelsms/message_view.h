// How tarvelsms shows a message of the messages API (TarvelSMSManager.Messages1):
// its record as text, one line of a list, the progress of a send, and what a
// record means for the exit status. Records are the a{sv} the server sends,
// read into JSON (keys as the API names them).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "explain.h"

namespace tarvel::cli {

using Json = nlohmann::ordered_json;

// What `send --wait` and `watch` wait for.
enum class WaitFor { None, Sent, Delivered };

// "sent", "delivered", "none"; nullopt-like false for anything else.
bool ParseWaitFor(std::string_view text, WaitFor* out);

// The states the API names, and which of them are final. `sent` is final
// only for a message that asked for no report.
bool IsKnownState(std::string_view state);
bool IsFinal(const Json& record);

// Where a wait stands with this record: done (and how the command ends) or
// not yet.
struct WaitOutcome {
  bool done = false;
  int exit_status = kExitOk;
  std::string message;  // for a failure or an uncertain end: what happened
  std::string remedy;
};
WaitOutcome Outcome(const Json& record, WaitFor until);

// One line of progress: "queued", "sending: 1/3 parts accepted",
// "sent: 3/3 parts accepted, waiting for reports: 1/3 delivered", ...
std::string ProgressText(const Json& record);

// The summary a send prints when it is done: the id, the state, the parts and
// their references.
std::string SummaryText(const Json& record);

// `tarvelsms message ID`: every field, one a line.
std::string RecordText(const Json& record);

// One line of `tarvelsms messages`, and its heading.
std::string ListHeading();
std::string ListLine(const Json& record);

// µs since the epoch as local time "2026-12-12 21:04:05"; "-" for 0.
std::string LocalTime(std::int64_t us);

// A D-Bus error of the messages API (TarvelSMSManager.Error.<Name>) as the
// user should read it. `server_dir`: the server executable's directory, for
// the store's path; may be empty.
Complaint MessagesError(std::string_view name, std::string_view message,
                        std::string_view server_dir);

}  // namespace tarvel::cli
