/*
 * Reads the arguments of the Submit bus call: the number, the text and the a{sv} options.
 * ReadSubmitArgs returns a negative errno only when the message itself cannot be read. A
 * well-formed but unacceptable request returns 0 with refusal->name set, and a valid one returns 0
 * with refusal->name cleared. Checks run in the order options, number, then message planning, so
 * the first failing check names the refusal.
 */
#include "server/submit_args.h"

#include "common/text.h"

namespace tarvel::server {
namespace {

constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

// Holds the options until they are accepted; ok and error record an option problem, which is
// reported only after the whole array has been read.
struct SubmitOptionsRead {
  messages::SubmitOptions codec;
  std::string key;
  bool ok = true;
  std::string error;  // InvalidArgs text when !ok
};

// Reads the a{sv} of Submit. Returns a negative errno for a malformed
// message; an option that is unknown or of the wrong type leaves ok false.
int ReadOptions(sd_bus_message* m, SubmitOptionsRead* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // enter_container returns 0 at the end of the array, which ends the loop with r at 0.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return r;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
    const std::string name = key;
    const std::string type = contents != nullptr ? contents : "";
    // Skipping the variant leaves the message at the entry's end, so the loop goes on with the
    // next option; when several options are bad, the last error text wins.
    auto wrong = [&](const char* want) {
      out->ok = false;
      out->error = "option '" + name + "' must be of type " + want + ", not " + type;
      return sd_bus_message_skip(m, "v");
    };
    if (name == "encoding") {
      if (type != "s") {
        r = wrong("s");
      } else {
        const char* value = nullptr;
        r = sd_bus_message_read(m, "v", "s", &value);
        const std::string v = value != nullptr ? value : "";
        if (v == "auto") {
          out->codec.encoding = messages::Encoding::kAuto;
        } else if (v == "gsm7") {
          out->codec.encoding = messages::Encoding::kGsm7;
        } else if (v == "ucs2") {
          out->codec.encoding = messages::Encoding::kUcs2;
        } else {
          out->ok = false;
          out->error = "encoding must be \"auto\", \"gsm7\" or \"ucs2\", not \"" + v + "\"";
        }
      }
    } else if (name == "delivery_report") {
      if (type != "b") {
        r = wrong("b");
      } else {
        int value = 0;
        r = sd_bus_message_read(m, "v", "b", &value);
        out->codec.status_report = value != 0;
      }
    } else if (name == "key") {
      if (type != "s") {
        r = wrong("s");
      } else {
        const char* value = nullptr;
        r = sd_bus_message_read(m, "v", "s", &value);
        out->key = value != nullptr ? value : "";
      }
    } else if (name == "max_parts") {
      if (type != "u") {
        r = wrong("u");
      } else {
        std::uint32_t value = 0;
        r = sd_bus_message_read(m, "v", "u", &value);
        // An out-of-range value is still stored, but ok false makes ReadSubmitArgs refuse the call
        // before the codec is copied out.
        if (value < 1 || value > 255) {
          out->ok = false;
          out->error = Format("max_parts must be 1..255, not %u", value);
        }
        out->codec.max_parts = value;
      }
    } else if (name == "validity_minutes") {
      if (type != "u") {
        r = wrong("u");
      } else {
        std::uint32_t value = 0;
        r = sd_bus_message_read(m, "v", "u", &value);
        if (value < 1 || value > kMaxValidityMinutes) {
          out->ok = false;
          out->error = Format("validity_minutes must be 1..%u, not %u", kMaxValidityMinutes, value);
        }
        out->codec.validity_minutes = value;
      }
    } else {
      out->ok = false;
      out->error = "unknown option '" + name + "'";
      // An unknown option is skipped rather than failing the read, so every option after it is
      // still checked.
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

int ReadSubmitArgs(sd_bus_message* m, SubmitArgs* out, SubmitRefusal* refusal) {
  const char* number = nullptr;
  const char* text = nullptr;
  int r = sd_bus_message_read(m, "ss", &number, &text);
  if (r < 0) return r;
  SubmitOptionsRead options;
  if ((r = ReadOptions(m, &options)) < 0) return r;
  auto refuse = [&](const char* name, std::string why) {
    refusal->name = name;
    refusal->text = std::move(why);
    return 0;
  };
  // Option errors take the full D-Bus InvalidArgs name; the other refusals use short names.
  if (!options.ok) return refuse(kInvalidArgs, options.error);
  if (!messages::NormalizeNumber(number, &out->number)) {
    return refuse("InvalidNumber", "not a phone number: \"" + std::string(number) + "\"");
  }
  std::string why;
  switch (messages::PlanMessage(text, options.codec, &out->chosen, &out->parts, &why)) {
    case messages::EncodeStatus::kOk:
      break;
    case messages::EncodeStatus::kInvalidNumber:
      return refuse("InvalidNumber", why);
    case messages::EncodeStatus::kInvalidText:
      return refuse("InvalidText", why);
    case messages::EncodeStatus::kTooLong:
      return refuse("TooLong", why);
  }
  // text, key and codec are written only on success; number, chosen and parts may already have
  // been written by a refused call.
  out->text = text;
  out->key = std::move(options.key);
  out->codec = options.codec;
  refusal->name.clear();
  return 0;
}

}  // namespace tarvel::server
