// The client's one connection to the server: method calls on the server's
// object over the session bus, by its well-known name, so that the bus starts
// the server when it is not running.
//
// A BusClient owns its sd_bus connection and closes it in its destructor;
// closing it drops every reference the server counted for this peer.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/hresult.h"

namespace tarvel::cli {

using Json = nlohmann::ordered_json;

struct CallOptions {
  std::uint64_t timeout_usec = 120'000'000;
  // Non-empty: while the call runs, "<label>... 2.3 s" is kept up to date on
  // the terminal behind progress_fd.
  std::string progress_label;
  // Set: the label is asked anew at each refresh (it follows signals).
  std::function<std::string()> progress_text;
  int progress_fd = -1;
};

struct Reply {
  bool reached = false;       // false: the call did not reach the object (see error)
  std::string error;          // D-Bus error name and message, or the transport failure
  std::string error_name;     // the D-Bus error's name; empty for a transport failure
  std::string error_message;  // the D-Bus error's text, or the transport failure
  HRESULT hr;
  std::vector<Json> outs;  // the values after hr, in reply order
  double seconds = 0;      // how long the call took
};

class BusClient {
 public:
  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus). Null with the system's reason when there is none
  // to be had.
  static std::unique_ptr<BusClient> Connect(std::string* reason);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // Appends the in-arguments to the call; returns a negative errno on failure.
  using Appender = std::function<int(sd_bus_message*)>;

  // Calls interface.member on the server's object. The reply must start with
  // the HRESULT as "i"; everything after it is read into JSON values.
  Reply Call(const std::string& interface, const std::string& member, const Appender& append,
             const CallOptions& options);

  // Calls a method whose reply is not an HRESULT (the native interfaces):
  // every value of the reply goes to outs, hr stays S_OK.
  Reply CallPlain(const std::string& path, const std::string& interface, const std::string& member,
                  const Appender& append, const CallOptions& options);

  // The object's introspection XML, as a reply of CallPlain.
  Reply Introspect(const CallOptions& options);

  // The server's executable, as the process that owns the bus name; empty
  // when the name has no owner or its process cannot be seen.
  std::string ServerExecutable();

  // Calls `handler` with the arguments of every signal `member` of
  // `interface` on `path` (from any sender: the name's owner changes when the
  // server restarts) while this client lives; signals are delivered while a
  // call waits. Returns 0 or a negative errno.
  using SignalHandler = std::function<void(const std::vector<Json>& args)>;
  int Subscribe(const std::string& path, const std::string& interface, const std::string& member,
                SignalHandler handler);

  sd_bus* get() const { return bus_; }

 private:
  explicit BusClient(sd_bus* bus) : bus_(bus) {}

  // The raw reply, or null with the failure in *failed. Caller unrefs the reply.
  sd_bus_message* RawCall(const std::string& path, const std::string& interface,
                          const std::string& member, const Appender& append,
                          const CallOptions& options, Reply* failed);

  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);

  sd_bus* bus_;
  std::vector<std::unique_ptr<SignalHandler>> handlers_;
  std::vector<sd_bus_slot*> slots_;
};

// Reads one complete value at the message's read position into JSON: numbers,
// strings and booleans as such, variants as their content, arrays and
// structures as JSON arrays, dictionaries as objects (keys as text).
// Returns > 0 when a value was read, 0 at the end, negative errno on failure.
int ReadValue(sd_bus_message* m, Json* out);

}  // namespace tarvel::cli
