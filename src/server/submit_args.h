// The arguments of Messages1.Submit (number, text, options a{sv}) read from a
// call and checked, before anything is stored: the one place that decides
// which refusal a client gets. Pure apart from reading the message, so that it
// can be driven in-process (the fuzzer does).
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

#include "messages/encoder.h"

namespace tarvel::server {

// TP-VP relative reaches 63 weeks.
inline constexpr std::uint32_t kMaxValidityMinutes = 63u * 7 * 24 * 60;

struct SubmitArgs {
  std::string number;  // normalised
  std::string text;
  std::string key;
  messages::SubmitOptions codec;
  messages::Encoding chosen = messages::Encoding::kGsm7;  // never kAuto once accepted
  std::uint32_t parts = 0;
};

struct SubmitRefusal {
  // "org.freedesktop.DBus.Error.InvalidArgs", or the short name of one of
  // ours: "InvalidNumber", "InvalidText", "TooLong". Empty: accepted.
  std::string name;
  std::string text;
};

// Reads "ssa{sv}" from `m`. Returns a negative errno when the message does not
// hold that signature (the bus answers those itself); otherwise 0, with
// `refusal->name` empty when the call may be stored.
int ReadSubmitArgs(sd_bus_message* m, SubmitArgs* out, SubmitRefusal* refusal);

}  // namespace tarvel::server
