/*
 * Wraps one sd-bus user-bus connection for the command-line client and turns replies into JSON.
 * RawCall is the shared core: it sends a method call asynchronously, pumps the connection in its
 * own loop against its own deadline while refreshing a progress line, and leaves every failure in
 * a Reply instead of throwing. Call additionally requires a leading INT32 result code, CallPlain
 * takes the reply as it is, and both finish through ReadOuts, which reads every remaining value
 * with the recursive ReadValue and releases the message. Signal handlers registered by Subscribe
 * are kept beside their match slots and run from sd_bus_process, so they can fire while a call
 * waits.
 */
#include "bus_client.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interface_xml.h"

namespace tarvel::cli {
namespace {

// sd-bus reports failures as negative errno values, so the sign is flipped before strerror;
// -ENOENT gives the text of ENOENT.
std::string Errno(int negative_errno) {
  return std::strerror(-negative_errno);
}

// Lives on RawCall's stack and is filled by OnReply; the wait loop runs until done is set. reply
// carries its own reference, which the consumer of the reply releases.
struct Pending {
  bool done = false;
  sd_bus_message* reply = nullptr;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  // A reference is taken so that the message outlives the callback; RawCall hands it on or unrefs
  // it.
  p->reply = sd_bus_message_ref(m);
  p->done = true;
  return 0;
}

void ShowProgress(int fd, const std::string& label, double seconds) {
  char line[512];
  // Erased to the end: a label can be shorter than the one before it.
  int n = std::snprintf(line, sizeof line, "\r%s... %.1f s\033[K", label.c_str(), seconds);
  // snprintf returns the length it wanted, not what fit: a 600-byte result gives n = 600, clamped
  // to 511 so that only the buffer's bytes, without the NUL, are written.
  if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
  // A negative n from an encoding error writes nothing.
  if (n > 0) {
    // A lost progress line is harmless; nothing to do about a failed write.
    [[maybe_unused]] ssize_t w = write(fd, line, static_cast<std::size_t>(n));
  }
}

void ClearProgress(int fd) {
  // Carriage return to column 0, then erase to the end of the line; sizeof minus one leaves out
  // the terminating NUL.
  static constexpr char kClear[] = "\r\033[K";
  [[maybe_unused]] ssize_t w = write(fd, kClear, sizeof kClear - 1);
}

// Reads one basic value into T and stores it only when a value was read, so out is untouched at
// the end of a container (0) and on error (negative); T must have the width of the D-Bus type.
template <typename T>
int ReadNumber(sd_bus_message* m, char type, Json* out) {
  T v{};
  const int r = sd_bus_message_read_basic(m, type, &v);
  if (r > 0) *out = v;
  return r;
}

// Reads the rest of the reply into reply.outs and releases it.
Reply ReadOuts(sd_bus_message* m, const std::string& member, Reply reply) {
  // On a read error the values already pushed stay in outs, but reached remains false, so callers
  // that check reached do not use them.
  for (;;) {
    Json value;
    const int r = ReadValue(m, &value);
    if (r < 0) {
      reply.error = "the reply to " + member + " cannot be read: " + Errno(r);
      reply.error_message = reply.error;
      sd_bus_message_unref(m);
      return reply;
    }
    if (r == 0) break;
    reply.outs.push_back(std::move(value));
  }
  sd_bus_message_unref(m);
  // reached is set only after the whole reply was read without error.
  reply.reached = true;
  return reply;
}

}  // namespace

// peek_type returns 0 at the end of the current container, which is what ends the loops of the
// callers; contents is the inner signature of a container and is used to enter it.
int ReadValue(sd_bus_message* m, Json* out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  switch (type) {
    case SD_BUS_TYPE_BYTE:
      return ReadNumber<std::uint8_t>(m, type, out);
    // D-Bus booleans are read into a 32-bit int; any nonzero value becomes JSON true.
    case SD_BUS_TYPE_BOOLEAN: {
      int v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      if (r > 0) *out = v != 0;
      return r;
    }
    case SD_BUS_TYPE_INT16:
      return ReadNumber<std::int16_t>(m, type, out);
    case SD_BUS_TYPE_UINT16:
      return ReadNumber<std::uint16_t>(m, type, out);
    case SD_BUS_TYPE_INT32:
      return ReadNumber<std::int32_t>(m, type, out);
    case SD_BUS_TYPE_UINT32:
      return ReadNumber<std::uint32_t>(m, type, out);
    case SD_BUS_TYPE_INT64:
      return ReadNumber<std::int64_t>(m, type, out);
    case SD_BUS_TYPE_UINT64:
      return ReadNumber<std::uint64_t>(m, type, out);
    case SD_BUS_TYPE_DOUBLE:
      return ReadNumber<double>(m, type, out);
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
      const char* s = nullptr;
      r = sd_bus_message_read_basic(m, type, &s);
      // A null pointer is stored as an empty string rather than dereferenced.
      if (r > 0) *out = std::string(s != nullptr ? s : "");
      return r;
    }
    case SD_BUS_TYPE_VARIANT: {
      r = sd_bus_message_enter_container(m, type, contents);
      // Entering that returns 0 means the promised container is not there, which is treated as a
      // malformed message.
      if (r <= 0) return r < 0 ? r : -EBADMSG;
      r = ReadValue(m, out);
      if (r < 0) return r;
      r = sd_bus_message_exit_container(m);
      return r < 0 ? r : 1;
    }
    case SD_BUS_TYPE_ARRAY: {
      r = sd_bus_message_enter_container(m, type, contents);
      if (r <= 0) return r < 0 ? r : -EBADMSG;
      // For an array of dict entries the inner signature starts with '{': a{sv} becomes a JSON
      // object, while as or ai become JSON arrays.
      const bool dict = contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN;
      *out = dict ? Json::object() : Json::array();
      for (;;) {
        if (dict) {
          // At the end of the array there is no entry to enter: sd-bus would
          // call that a type mismatch, so look first.
          char entry = 0;
          const char* entry_contents = nullptr;
          r = sd_bus_message_peek_type(m, &entry, &entry_contents);
          if (r < 0) return r;
          if (r == 0) break;
          r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, entry_contents);
          if (r < 0) return r;
          if (r == 0) break;
          Json key, value;
          // Each entry needs both a key and a value; a missing one (0) counts as malformed. A
          // string key is used as is, any other key by its JSON text, so integer key 3 becomes
          // "3", and a repeated key overwrites the earlier value.
          if ((r = ReadValue(m, &key)) <= 0 || (r = ReadValue(m, &value)) <= 0) {
            return r < 0 ? r : -EBADMSG;
          }
          (*out)[key.is_string() ? key.get<std::string>() : key.dump()] = std::move(value);
          if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        } else {
          Json item;
          r = ReadValue(m, &item);
          if (r < 0) return r;
          if (r == 0) break;
          out->push_back(std::move(item));
        }
      }
      r = sd_bus_message_exit_container(m);
      return r < 0 ? r : 1;
    }
    // Structure fields have no names, so a structure becomes a positional array: (si) holding "a"
    // and 1 gives ["a",1].
    case SD_BUS_TYPE_STRUCT: {
      r = sd_bus_message_enter_container(m, type, contents);
      if (r <= 0) return r < 0 ? r : -EBADMSG;
      *out = Json::array();
      for (;;) {
        Json item;
        r = ReadValue(m, &item);
        if (r < 0) return r;
        if (r == 0) break;
        out->push_back(std::move(item));
      }
      r = sd_bus_message_exit_container(m);
      return r < 0 ? r : 1;
    }
    default:
      // File descriptors and anything newer have no place in this contract.
      return -EBADMSG;
  }
}

// On failure *reason gets the errno text and no client is created.
std::unique_ptr<BusClient> BusClient::Connect(std::string* reason) {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) {
    *reason = Errno(r);
    return nullptr;
  }
  return std::unique_ptr<BusClient>(new BusClient(bus));
}

BusClient::~BusClient() {
  // Slots are released before the connection, and handlers_ is destroyed only after this body, so
  // no handler can run after its SignalHandler is gone.
  for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus_);
}

int BusClient::Subscribe(const std::string& path, const std::string& interface,
                         const std::string& member, SignalHandler handler) {
  // The handler is held on the heap so that its address, given to sd-bus as userdata, stays valid
  // when handlers_ grows.
  auto owned = std::make_unique<SignalHandler>(std::move(handler));
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_match_signal(bus_, &slot, nullptr, path.c_str(), interface.c_str(),
                                    member.c_str(), OnSignal, owned.get());
  // On failure nothing is recorded and owned frees the handler on return.
  if (r < 0) return r;
  slots_.push_back(slot);
  handlers_.push_back(std::move(owned));
  return 0;
}

// Reads every argument of the signal; the handler receives whatever was read before a failure,
// possibly an empty list.
int BusClient::OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::vector<Json> args;
  for (;;) {
    Json value;
    const int r = ReadValue(m, &value);
    if (r <= 0) break;  // a signal that cannot be read is ignored
    args.push_back(std::move(value));
  }
  (*static_cast<SignalHandler*>(userdata))(args);
  return 0;
}

sd_bus_message* BusClient::RawCall(const std::string& path, const std::string& interface,
                                   const std::string& member, const Appender& append,
                                   const CallOptions& options, Reply* failed) {
  // Fills the failure fields of *failed and yields null, so each failure path can return it
  // directly; error is "name: message" for a D-Bus error, such as
  // "org.freedesktop.DBus.Error.NoReply: Method call timed out", and just the message when the
  // name is empty, as for transport failures.
  const auto fail = [&](std::string name, std::string message) {
    failed->error_name = std::move(name);
    failed->error_message = std::move(message);
    failed->error = failed->error_name.empty() ? failed->error_message
                                               : failed->error_name + ": " + failed->error_message;
    return nullptr;
  };
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &call, kBusName, path.c_str(), interface.c_str(),
                                         member.c_str());
  // append runs only when building the call worked; a null Appender adds no in-arguments.
  if (r >= 0 && append) r = append(call);
  if (r < 0) {
    sd_bus_message_unref(call);
    return fail("", "cannot build the call of " + member + ": " + Errno(r));
  }

  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Pending pending;
  sd_bus_slot* slot = nullptr;
  // sd-bus's own time-out comes a second after ours, which decides.
  r = sd_bus_call_async(bus_, &slot, call, OnReply, &pending, options.timeout_usec + 1'000'000);
  // Once queued, or after a failed send, this function needs the message no more.
  sd_bus_message_unref(call);
  if (r < 0) return fail("", "cannot send the call of " + member + ": " + Errno(r));

  // The progress line needs both a label source and a terminal descriptor; with either missing,
  // the loop below waits without ticking.
  const bool progress =
      (!options.progress_label.empty() || options.progress_text) && options.progress_fd >= 0;
  const auto label = [&] {
    return options.progress_text ? options.progress_text() : options.progress_label;
  };
  if (progress) ShowProgress(options.progress_fd, label(), 0);
  // The deadline is kept here rather than left to sd-bus: its own time-out of
  // an asynchronous call is not always dispatched while nothing else arrives,
  // and the wait then lasts as long as the server takes.
  const double limit = static_cast<double>(options.timeout_usec) / 1e6;
  bool timed_out = false;
  while (!pending.done) {
    // sd_bus_process handles at most one message per call and returns > 0 when it did something,
    // so the loop keeps processing without waiting until it returns 0; OnReply and any signal
    // handlers run inside it.
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    // left is in seconds: 2.5 s left gives a wait of 2,500,001 µs, cut to 100,000 when progress is
    // shown. The added 1 keeps a remainder under a microsecond from becoming a wait of 0.
    const double left = limit - elapsed();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // Ticks of 100 ms refresh the progress line.
    std::uint64_t wait = static_cast<std::uint64_t>(left * 1e6) + 1;
    if (progress && wait > 100'000) wait = 100'000;
    r = sd_bus_wait(bus_, wait);
    // An interrupted wait goes round again; any other error leaves the loop with r holding its
    // errno for the message below.
    if (r < 0 && r != -EINTR) break;
    if (progress) ShowProgress(options.progress_fd, label(), elapsed());
  }
  // The duration is recorded on every path past the wait, success or failure.
  failed->seconds = elapsed();
  if (progress) ClearProgress(options.progress_fd);
  sd_bus_slot_unref(slot);  // a reply that comes later is dropped

  // A reply that came in the last round counts, time-out or not.
  if (timed_out && !pending.done) return fail(SD_BUS_ERROR_NO_REPLY, "Method call timed out");
  // Without a reply and without a time-out, sd_bus_process or sd_bus_wait failed, and r holds its
  // negative errno.
  if (!pending.done) {
    return fail("", "the connection to the bus failed during " + member + ": " + Errno(r));
  }
  // A D-Bus error reply also counts as not reaching the object: its name and text go to *failed,
  // with "D-Bus error" when the reply carries no name, and the message is released.
  if (sd_bus_message_is_method_error(pending.reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(pending.reply);
    fail(e != nullptr && e->name != nullptr ? e->name : "D-Bus error",
         e != nullptr && e->message != nullptr ? e->message : "");
    sd_bus_message_unref(pending.reply);
    return nullptr;
  }
  // Ownership of this reference passes to the caller.
  return pending.reply;
}

Reply BusClient::Call(const std::string& interface, const std::string& member,
                      const Appender& append, const CallOptions& options) {
  Reply reply;
  sd_bus_message* m = RawCall(kObjectPath, interface, member, append, options, &reply);
  if (m == nullptr) return reply;

  // The whole reply's signature must start with 'i': "ias" gives hr and then one array in outs,
  // while "s" or an empty reply is rejected with reached false.
  const char* signature = sd_bus_message_get_signature(m, 1);
  std::int32_t hr = 0;
  if (signature == nullptr || signature[0] != SD_BUS_TYPE_INT32 ||
      sd_bus_message_read_basic(m, SD_BUS_TYPE_INT32, &hr) <= 0) {
    reply.error = "the reply to " + member + " does not start with the result code (signature \"" +
                  (signature != nullptr ? signature : "") + "\")";
    reply.error_message = reply.error;
    sd_bus_message_unref(m);
    return reply;
  }
  // The signed 32-bit code is taken over bit for bit as the HRESULT.
  reply.hr = HRESULT(hr);
  return ReadOuts(m, member, std::move(reply));
}

Reply BusClient::CallPlain(const std::string& path, const std::string& interface,
                           const std::string& member, const Appender& append,
                           const CallOptions& options) {
  Reply reply;
  sd_bus_message* m = RawCall(path, interface, member, append, options, &reply);
  if (m == nullptr) return reply;
  return ReadOuts(m, member, std::move(reply));
}

Reply BusClient::Introspect(const CallOptions& options) {
  Reply r =
      CallPlain(kObjectPath, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, options);
  // Exactly one string must come back; anything else is turned into a failure, so when reached is
  // true outs[0] can be read as a string.
  if (r.reached && (r.outs.size() != 1 || !r.outs[0].is_string())) {
    r.reached = false;
    r.error = r.error_message = "the introspection reply holds no XML";
  }
  return r;
}

std::string BusClient::ServerExecutable() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error, &reply,
                             "s", kBusName);
  // The error's details are not used: any failure only yields an empty path.
  sd_bus_error_free(&error);
  std::uint32_t pid = 0;
  if (r >= 0) r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT32, &pid);
  sd_bus_message_unref(reply);
  // The message is released before the check; a failed call, a failed read or a pid of 0 all give
  // "".
  if (r <= 0 || pid == 0) return "";
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink does not add a NUL, so the length is used; a result that fills the whole buffer may
  // have been cut, and is rejected rather than returned shortened.
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace tarvel::cli
