/*
 * A test client for the messages interface on the bus. Each of Submit, Get, Wait, List and Cancel
 * builds a method call on client_, hands it to CallRaw, and gets back a CallError that carries the
 * bus error's name and message. Replies holding a property dictionary are decoded by
 * ReadMessageView, which passes each key and variant to ReadVariant to fill a MessageView. Signals
 * are gathered separately: WatchSignals installs the match, and OnSignal appends each StateChanged
 * to signals_, but only while WaitForSignals is pumping the connection.
 */
#include "messages_client.h"

#include <poll.h>

#include <cstring>
#include <stdexcept>

namespace tarvel::proof {
namespace {

// 120 s expressed in microseconds: the bus timeout for every call, which Wait adds on top of the
// time the server is asked to wait.
constexpr std::uint64_t kCallTimeoutUs = 120'000'000;

// Reads the variant that follows `key` into the matching field of `v`, choosing the field by both
// key and contained type; returns the sd-bus result, which is negative on failure.
int ReadVariant(sd_bus_message* m, const std::string& key, MessageView* v) {
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, nullptr, &contents);
  if (r < 0) return r;
  // A null signature becomes an empty type, so matches no branch and ends in the skip at the
  // bottom.
  const std::string type = contents != nullptr ? contents : "";
  auto str = [&](std::string* out) {
    const char* s = nullptr;
    int e = sd_bus_message_read(m, "v", "s", &s);
    if (e >= 0) *out = s;
    return e;
  };
  if (type == "s") {
    if (key == "id") return str(&v->id);
    if (key == "number") return str(&v->number);
    if (key == "text") return str(&v->text);
    if (key == "encoding") return str(&v->encoding);
    if (key == "state") return str(&v->state);
    if (key == "error") return str(&v->error);
  } else if (type == "u") {
    // A "u" variant whose key matches no field leaves target null; unless the key is "part", it
    // falls through to the skip.
    std::uint32_t* target = key == "parts"             ? &v->parts
                            : key == "attempts"        ? &v->attempts
                            : key == "delivered_parts" ? &v->delivered_parts
                                                       : nullptr;
    // "part" travels as an unsigned value but is stored in a signed field, so it is read into a
    // local first and then cast.
    if (key == "part") {
      std::uint32_t part = 0;
      r = sd_bus_message_read(m, "v", "u", &part);
      v->part = static_cast<std::int32_t>(part);
      return r;
    }
    if (target != nullptr) return sd_bus_message_read(m, "v", "u", target);
  } else if (type == "x") {
    std::int64_t* target = key == "created"     ? &v->created
                           : key == "sent"      ? &v->sent
                           : key == "finished"  ? &v->finished
                           : key == "discharge" ? &v->discharge
                                                : nullptr;
    if (target != nullptr) return sd_bus_message_read(m, "v", "x", target);
  } else if (type == "b" && key == "delivery_report") {
    int b = 0;
    r = sd_bus_message_read(m, "v", "b", &b);
    v->delivery_report = b != 0;
    return r;
  } else if (type == "i" && key == "reference") {
    return sd_bus_message_read(m, "v", "i", &v->reference);
  } else if (type == "i" && key == "status") {
    return sd_bus_message_read(m, "v", "i", &v->status);
  } else if (type == "ai" && (key == "references" || key == "part_status")) {
    if ((r = sd_bus_message_enter_container(m, 'v', "ai")) < 0) return r;
    const void* data = nullptr;
    std::size_t size = 0;
    // read_array reports a size in bytes, not elements: 12 bytes yield three int32 values.
    if ((r = sd_bus_message_read_array(m, 'i', &data, &size)) < 0) return r;
    const auto* ints = static_cast<const std::int32_t*>(data);
    (key == "references" ? v->references : v->part_status)
        .assign(ints, ints + size / sizeof(std::int32_t));
    return sd_bus_message_exit_container(m);
  } else if (type == "ax" && key == "part_discharge") {
    if ((r = sd_bus_message_enter_container(m, 'v', "ax")) < 0) return r;
    const void* data = nullptr;
    std::size_t size = 0;
    if ((r = sd_bus_message_read_array(m, 'x', &data, &size)) < 0) return r;
    const auto* longs = static_cast<const std::int64_t*>(data);
    v->part_discharge.assign(longs, longs + size / sizeof(std::int64_t));
    return sd_bus_message_exit_container(m);
  }
  // Any key and type pair not handled above is skipped as a whole variant, even a known key with
  // an unexpected type, so the next dictionary entry still starts in the right place.
  return sd_bus_message_skip(m, "v");
}

// r is a negative errno; when the bus error has no name or message, "errno" and the strerror text
// take their place.
CallError ErrorOf(const sd_bus_error& e, int r) {
  CallError out;
  out.name = e.name != nullptr ? e.name : "errno";
  out.message = e.message != nullptr ? e.message : std::strerror(-r);
  return out;
}

}  // namespace

// Fields whose keys the dictionary lacks keep whatever `out` already held. If an entry fails
// partway, the fields filled before it stay set and the error is returned.
int ReadMessageView(sd_bus_message* m, MessageView* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // enter_container returns 0 when the array has no entries left, which ends the loop; a negative
  // value ends it as an error and is returned below.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return r;
    if ((r = ReadVariant(m, key, out)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

MessagesClient::MessagesClient(const std::string& bus_address) : client_(bus_address) {}

MessagesClient::~MessagesClient() {
  if (match_ != nullptr) sd_bus_slot_unref(match_);
}

// Takes ownership of `call` and releases it on every path, so callers must not unref it again.
// Only a failed call fills in the CallError; on success it stays default, which callers test with
// !e.
CallError MessagesClient::CallRaw(const char*, sd_bus_message* call, std::uint64_t timeout_us,
                                  sd_bus_message** reply) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call(client_.get(), call, timeout_us, &error, reply);
  sd_bus_message_unref(call);
  CallError out;
  if (r < 0) out = ErrorOf(error, r);
  sd_bus_error_free(&error);
  return out;
}

CallError MessagesClient::Submit(const std::string& number, const std::string& text,
                                 const std::vector<SubmitOption>& options, std::string* id) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(client_.get(), &call, testing::kBusName, kMessagesPath,
                                         kMessages1, "Submit");
  // Once any step fails, r stays negative and every later step is skipped, so only one check is
  // needed after the loop.
  if (r >= 0) r = sd_bus_message_append(call, "ss", number.c_str(), text.c_str());
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  for (const SubmitOption& o : options) {
    if (r >= 0) r = sd_bus_message_open_container(call, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(call, "s", o.key.c_str());
    if (r < 0) break;
    if (o.type == "s") {
      r = sd_bus_message_append(call, "v", "s", o.value.c_str());
    } else if (o.type == "b") {
      // A "b" option is true only when its text is exactly "true"; any other text sends false.
      r = sd_bus_message_append(call, "v", "b", o.value == "true" ? 1 : 0);
    } else if (o.type == "u") {
      // std::stoul and std::stoi throw on text that is not a number.
      r = sd_bus_message_append(call, "v", "u", static_cast<std::uint32_t>(std::stoul(o.value)));
    } else if (o.type == "i") {
      r = sd_bus_message_append(call, "v", "i", std::stoi(o.value));
    } else {
      throw std::runtime_error("option type " + o.type);
    }
    if (r >= 0) r = sd_bus_message_close_container(call);
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r < 0) {
    sd_bus_message_unref(call);
    throw std::runtime_error("cannot build Submit");
  }
  sd_bus_message* reply = nullptr;
  CallError e = CallRaw("Submit", call, kCallTimeoutUs, &reply);
  if (!e) {
    const char* s = nullptr;
    // `id` is changed only if the reply actually carries a string.
    if (sd_bus_message_read(reply, "s", &s) >= 0) *id = s;
  }
  sd_bus_message_unref(reply);
  return e;
}

CallError MessagesClient::Get(const std::string& id, MessageView* out) {
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(client_.get(), &call, testing::kBusName, kMessagesPath, kMessages1,
                                 "Get");
  sd_bus_message_append(call, "s", id.c_str());
  sd_bus_message* reply = nullptr;
  CallError e = CallRaw("Get", call, kCallTimeoutUs, &reply);
  if (!e) ReadMessageView(reply, out);
  sd_bus_message_unref(reply);
  return e;
}

CallError MessagesClient::Wait(const std::string& id, const std::string& until,
                               std::uint32_t timeout_ms, MessageView* out) {
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(client_.get(), &call, testing::kBusName, kMessagesPath, kMessages1,
                                 "Wait");
  sd_bus_message_append(call, "ssu", id.c_str(), until.c_str(), timeout_ms);
  sd_bus_message* reply = nullptr;
  // The multiplication is done in 64 bits so large waits cannot wrap. For example, timeout_ms 5000
  // gives 5,000,000 + 120,000,000 µs, so the bus waits 125 s and outlasts the server's own 5 s
  // wait.
  CallError e =
      CallRaw("Wait", call, static_cast<std::uint64_t>(timeout_ms) * 1000 + kCallTimeoutUs, &reply);
  if (!e) ReadMessageView(reply, out);
  sd_bus_message_unref(reply);
  return e;
}

CallError MessagesClient::List(const std::string& state, std::uint32_t limit,
                               std::vector<std::string>* ids) {
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(client_.get(), &call, testing::kBusName, kMessagesPath, kMessages1,
                                 "List");
  sd_bus_message_append(call, "su", state.c_str(), limit);
  sd_bus_message* reply = nullptr;
  CallError e = CallRaw("List", call, kCallTimeoutUs, &reply);
  if (!e) {
    char** strv = nullptr;
    // `ids` is cleared and refilled only when the reply's string array can be read; otherwise it
    // keeps its old contents.
    if (sd_bus_message_read_strv(reply, &strv) >= 0 && strv != nullptr) {
      ids->clear();
      for (char** p = strv; *p != nullptr; ++p) {
        ids->emplace_back(*p);
        // read_strv allocates the array and every string in it, so each one is freed here after it
        // has been copied.
        free(*p);
      }
      free(strv);
    }
  }
  sd_bus_message_unref(reply);
  return e;
}

CallError MessagesClient::Cancel(const std::string& id) {
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(client_.get(), &call, testing::kBusName, kMessagesPath, kMessages1,
                                 "Cancel");
  sd_bus_message_append(call, "s", id.c_str());
  sd_bus_message* reply = nullptr;
  CallError e = CallRaw("Cancel", call, kCallTimeoutUs, &reply);
  sd_bus_message_unref(reply);
  return e;
}

std::string MessagesClient::SubmitOrThrow(const std::string& number, const std::string& text,
                                          const std::vector<SubmitOption>& options) {
  std::string id;
  const CallError e = Submit(number, text, options, &id);
  if (e) throw std::runtime_error("Submit: " + e.name + ": " + e.message);
  return id;
}

MessageView MessagesClient::WaitOrThrow(const std::string& id, const std::string& until,
                                        std::chrono::milliseconds limit) {
  MessageView v;
  const CallError e = Wait(id, until, static_cast<std::uint32_t>(limit.count()), &v);
  if (e) throw std::runtime_error("Wait: " + e.name + ": " + e.message);
  return v;
}

// Calling it more than once changes nothing. The match slot is kept in match_ and released in the
// destructor, and `this` is passed as userdata, so OnSignal can reach signals_ only while this
// client is alive.
void MessagesClient::WatchSignals() {
  if (match_ != nullptr) return;
  const std::string rule = std::string("type='signal',interface='") + kMessages1 +
                           "',member='StateChanged',path='" + kMessagesPath + "'";
  if (sd_bus_add_match(client_.get(), &match_, rule.c_str(), OnSignal, this) < 0)
    throw std::runtime_error("AddMatch failed");
}

// A signal without its leading id and state strings is dropped. The details dictionary after them
// fills s.details as far as it can be read.
int MessagesClient::OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<MessagesClient*>(userdata);
  StateSignal s;
  const char* id = nullptr;
  const char* state = nullptr;
  if (sd_bus_message_read(m, "ss", &id, &state) < 0) return 0;
  s.id = id;
  s.state = state;
  ReadMessageView(m, &s.details);
  self->signals_.push_back(std::move(s));
  return 0;
}

// n counts every signal collected since WatchSignals was called, not just new ones: with two
// already stored, n = 3 waits for one more. Returns the whole vector even when the deadline or a
// bus error comes first, so the caller must check its size.
const std::vector<StateSignal>& MessagesClient::WaitForSignals(std::size_t n,
                                                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (signals_.size() < n) {
    const int r = sd_bus_process(client_.get(), nullptr);
    if (r < 0) break;
    // A positive result means a message was handled and more may already be queued, so the queue
    // is drained before any waiting.
    if (r > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Blocks until the connection has input or the remaining time runs out, then goes back to
    // processing.
    sd_bus_wait(client_.get(), static_cast<std::uint64_t>(left.count()));
  }
  return signals_;
}

}  // namespace tarvel::proof
