// Moves the arguments of the automation methods between sd-bus messages and
// the type library's Values, by the types of the method's parameter table.
//
// Wire forms: each scalar type as typelib::WithTypeMap maps it (BSTR as UTF-8
// s), and a VARIANT v holding `as` (an array of strings) or an empty `av`
// (VT_EMPTY).
// The functions return 0 or a negative errno from sd-bus; the messages stay
// owned by the caller.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/type_library.h"

namespace tarvel::bus {

template <class T, T* (*Unref)(T*)>
struct Unreffer {
  void operator()(T* p) const { Unref(p); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, Unreffer<sd_bus_message, sd_bus_message_unref>>;

// UTF-8 for a string out-value. Noncharacters, which sd-bus refuses in a
// message, become U+FFFD.
std::string ToBusString(std::u16string_view text);

// Reads the method's in-arguments, in order, into `args` (already holding a
// default for every parameter).
int ReadInArguments(sd_bus_message* m, const typelib::MethodInfo& method, typelib::Arguments* args);

// Appends the out-values of `args`, in order, as the method's result signature
// after the HRESULT.
int AppendOutArguments(sd_bus_message* m, const typelib::MethodInfo& method,
                       const typelib::Arguments& args);

// Appends the out-values as one `av`, each wrapped in a variant (a VARIANT
// out-value is itself the variant). `with_values` false gives an empty array.
int AppendOutVariants(sd_bus_message* m, const typelib::MethodInfo& method,
                      const typelib::Arguments& args, bool with_values);

// Reads an `av` of Invoke arguments. Each element's content is kept when it is
// a string or an integer, and marked '?' otherwise.
int ReadBusArguments(sd_bus_message* m, std::vector<typelib::BusArgument>* out);

}  // namespace tarvel::bus
