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

std::string Errno(int negative_errno) {
  return std::strerror(-negative_errno);
}

struct Pending {
  bool done = false;
  sd_bus_message* reply = nullptr;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  p->reply = sd_bus_message_ref(m);
  p->done = true;
  return 0;
}

void ShowProgress(int fd, const std::string& label, double seconds) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, "\r%s... %.1f s", label.c_str(), seconds);
  if (n > 0) {
    // A lost progress line is harmless; nothing to do about a failed write.
    [[maybe_unused]] ssize_t w = write(fd, line, static_cast<std::size_t>(n));
  }
}

void ClearProgress(int fd) {
  static constexpr char kClear[] = "\r\033[K";
  [[maybe_unused]] ssize_t w = write(fd, kClear, sizeof kClear - 1);
}

template <typename T>
int ReadNumber(sd_bus_message* m, char type, Json* out) {
  T v{};
  const int r = sd_bus_message_read_basic(m, type, &v);
  if (r > 0) *out = v;
  return r;
}

}  // namespace

int ReadValue(sd_bus_message* m, Json* out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  switch (type) {
    case SD_BUS_TYPE_BYTE:
      return ReadNumber<std::uint8_t>(m, type, out);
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
      if (r > 0) *out = std::string(s != nullptr ? s : "");
      return r;
    }
    case SD_BUS_TYPE_VARIANT: {
      r = sd_bus_message_enter_container(m, type, contents);
      if (r <= 0) return r < 0 ? r : -EBADMSG;
      r = ReadValue(m, out);
      if (r < 0) return r;
      r = sd_bus_message_exit_container(m);
      return r < 0 ? r : 1;
    }
    case SD_BUS_TYPE_ARRAY: {
      r = sd_bus_message_enter_container(m, type, contents);
      if (r <= 0) return r < 0 ? r : -EBADMSG;
      const bool dict = contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN;
      *out = dict ? Json::object() : Json::array();
      for (;;) {
        if (dict) {
          r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, nullptr);
          if (r < 0) return r;
          if (r == 0) break;
          Json key, value;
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

std::unique_ptr<BusClient> BusClient::Connect(std::string* error) {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    *error = std::string("cannot connect to the session bus") +
             (address != nullptr ? std::string(" at ") + address : std::string()) + ": " + Errno(r);
    return nullptr;
  }
  return std::unique_ptr<BusClient>(new BusClient(bus));
}

BusClient::~BusClient() {
  sd_bus_flush_close_unref(bus_);
}

sd_bus_message* BusClient::RawCall(const std::string& interface, const std::string& member,
                                   const Appender& append, const CallOptions& options,
                                   std::string* error, double* seconds) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &call, kBusName, kObjectPath, interface.c_str(),
                                         member.c_str());
  if (r >= 0 && append) r = append(call);
  if (r < 0) {
    sd_bus_message_unref(call);
    *error = "cannot build the call of " + member + ": " + Errno(r);
    return nullptr;
  }

  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Pending pending;
  sd_bus_slot* slot = nullptr;
  r = sd_bus_call_async(bus_, &slot, call, OnReply, &pending, options.timeout_usec);
  sd_bus_message_unref(call);
  if (r < 0) {
    *error = "cannot send the call of " + member + ": " + Errno(r);
    return nullptr;
  }

  const bool progress = !options.progress_label.empty() && options.progress_fd >= 0;
  if (progress) ShowProgress(options.progress_fd, options.progress_label, 0);
  while (!pending.done) {
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    // Ticks of 100 ms only to refresh the progress line; otherwise the reply
    // (or sd-bus's own time-out) ends the wait.
    r = sd_bus_wait(bus_, progress ? 100'000 : UINT64_MAX);
    if (r < 0 && r != -EINTR) break;
    if (progress) ShowProgress(options.progress_fd, options.progress_label, elapsed());
  }
  *seconds = elapsed();
  if (progress) ClearProgress(options.progress_fd);
  sd_bus_slot_unref(slot);

  if (!pending.done) {
    *error = "the connection to the bus failed during " + member + ": " + Errno(r);
    return nullptr;
  }
  if (sd_bus_message_is_method_error(pending.reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(pending.reply);
    *error = std::string(e != nullptr && e->name != nullptr ? e->name : "D-Bus error") + ": " +
             (e != nullptr && e->message != nullptr ? e->message : "");
    sd_bus_message_unref(pending.reply);
    return nullptr;
  }
  return pending.reply;
}

Reply BusClient::Call(const std::string& interface, const std::string& member,
                      const Appender& append, const CallOptions& options) {
  Reply reply;
  sd_bus_message* m = RawCall(interface, member, append, options, &reply.error, &reply.seconds);
  if (m == nullptr) return reply;

  const char* signature = sd_bus_message_get_signature(m, 1);
  std::int32_t hr = 0;
  if (signature == nullptr || signature[0] != SD_BUS_TYPE_INT32 ||
      sd_bus_message_read_basic(m, SD_BUS_TYPE_INT32, &hr) <= 0) {
    reply.error = "the reply to " + member + " does not start with the result code (signature \"" +
                  (signature != nullptr ? signature : "") + "\")";
    sd_bus_message_unref(m);
    return reply;
  }
  reply.hr = HRESULT(hr);
  for (;;) {
    Json value;
    const int r = ReadValue(m, &value);
    if (r < 0) {
      reply.error = "the reply to " + member + " cannot be read: " + Errno(r);
      sd_bus_message_unref(m);
      return reply;
    }
    if (r == 0) break;
    reply.outs.push_back(std::move(value));
  }
  sd_bus_message_unref(m);
  reply.reached = true;
  return reply;
}

bool BusClient::Introspect(std::string* xml, std::string* error) {
  double seconds = 0;
  sd_bus_message* m = RawCall("org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                              CallOptions{}, error, &seconds);
  if (m == nullptr) return false;
  const char* s = nullptr;
  const int r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &s);
  if (r > 0) *xml = s;
  sd_bus_message_unref(m);
  if (r <= 0) {
    *error = "the introspection reply holds no XML";
    return false;
  }
  return true;
}

}  // namespace tarvel::cli
