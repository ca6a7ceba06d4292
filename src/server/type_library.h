// The type library TarvelSMSManagerLib 1.0: the library, the coclass ROZAzo,
// the dual interfaces IROZAzo and IROZAzo2 and their 13 methods, held as one
// table. Everything the bus shows is derived from it: the sd-bus vtables, the
// introspection data, GetIDsOfNames, Invoke, the interface XML and the type
// library's registry keys. Clients bind to these names, slots and DISPIDs, so
// a change here is a change of the external contract.
//
// The tables are static constants; nothing here owns anything at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/hresult.h"
#include "common/variant.h"

namespace tarvel {
class CROZAzo;
}

namespace tarvel::typelib {

enum class AutomationType : std::uint8_t { BSTR, LONG, SHORT, INT, UINT, CHAR, VARIANT };
enum class Direction : std::uint8_t { In, Out };

struct ParamInfo {
  std::string_view name;
  AutomationType type;
  Direction direction;
  bool retval = false;
};

// One argument of a call, in the C++ type of its automation type (TypeMap).
using Value =
    std::variant<std::u16string, std::int32_t, std::int16_t, std::uint32_t, std::int8_t, Variant>;

// What an automation type is everywhere else: its name in the contract, the
// alternative of Value that holds it, its D-Bus type code, and the C type
// sd-bus reads and writes for that code.
template <class ValueT, class WireT, char Bus>
struct TypeMap {
  using ValueType = ValueT;
  using WireType = WireT;  // void for VARIANT: no basic type carries it
  static constexpr char kBus = Bus;
  std::string_view name;
};

// Calls `f` with the TypeMap of `type`: the one mapping from parameter types
// to bus types, which the vtables, the introspection, Invoke and the codec all
// go through. Every call of `f` must return the same type.
template <class F>
decltype(auto) WithTypeMap(AutomationType type, F&& f) {
  switch (type) {
    case AutomationType::BSTR:
      return f(TypeMap<std::u16string, const char*, 's'>{"BSTR"});  // UTF-8 on the bus
    case AutomationType::LONG:
      return f(TypeMap<std::int32_t, std::int32_t, 'i'>{"LONG"});
    case AutomationType::SHORT:
      return f(TypeMap<std::int16_t, std::int16_t, 'n'>{"SHORT"});
    case AutomationType::INT:
      return f(TypeMap<std::int32_t, std::int32_t, 'i'>{"INT"});
    case AutomationType::UINT:
      return f(TypeMap<std::uint32_t, std::uint32_t, 'u'>{"UINT"});
    case AutomationType::CHAR:
      // The bus byte carries the CHAR's bit pattern.
      return f(TypeMap<std::int8_t, std::uint8_t, 'y'>{"CHAR"});
    case AutomationType::VARIANT:
      break;
  }
  return f(TypeMap<Variant, void, 'v'>{"VARIANT"});
}
// One Value per parameter, in the method's order: the in-values as the caller
// gave them, the out-values as the method wrote them.
using Arguments = std::vector<Value>;
// Calls the manager's method with `args`. The method applies its own
// catch-all frame, so this never throws on the method's behalf.
using Invoker = HRESULT (*)(CROZAzo& object, Arguments& args);

struct MethodInfo {
  std::string_view name;
  int slot;  // in the table of IROZAzo2, counting IDispatch's 7
  std::int32_t dispid;
  std::string_view help;
  std::span<const ParamInfo> params;
  Invoker invoke;
};

struct InterfaceInfo {
  std::string_view name;  // "IROZAzo"
  std::string_view iid;   // "{21A76360-...}"
  std::string_view help;
  std::string_view flags;  // "dual nonextensible oleautomation"
  std::uint16_t major, minor;
  std::string_view base;                // "IDispatch" or "IROZAzo"
  std::span<const MethodInfo> methods;  // inherited ones first, in slot order
};

struct CoClassInfo {
  std::string_view name;
  std::string_view clsid;
  std::string_view help;
  std::string_view flags;
  std::string_view default_interface;
};

struct LibraryInfo {
  std::string_view name;
  std::string_view libid;
  std::uint16_t major, minor;
  std::uint32_t lcid;
  std::string_view help;
  std::string_view system_kind;  // as the registry key names it: "win64"
};

const LibraryInfo& Library();
const CoClassInfo& ROZAzoClass();
const InterfaceInfo& IROZAzo();
const InterfaceInfo& IROZAzo2();
// All 13 methods in slot order (those of IROZAzo2's table).
std::span<const MethodInfo> Methods();

// The IIDs the object answers besides its own interfaces.
inline constexpr std::string_view kIID_IUnknown = "{00000000-0000-0000-C000-000000000046}";
inline constexpr std::string_view kIID_IDispatch = "{00020400-0000-0000-C000-000000000046}";
inline constexpr std::string_view kIID_IClassFactory = "{00000001-0000-0000-C000-000000000046}";

// "BSTR", "LONG*", ...: the type as the contract writes it (outputs with "*").
std::string TypeName(const ParamInfo& param);
// The argument's D-Bus type: s, i, n, u, y or v.
char BusType(AutomationType type);
// A value of the right alternative for `type`: "", 0 or VT_EMPTY.
Value DefaultValue(AutomationType type);
// DefaultValue for each parameter of `method`.
Arguments DefaultArguments(const MethodInfo& method);

// The method with this DISPID, or null (DISPID 7 belongs to no method).
const MethodInfo* FindByDispId(std::int32_t dispid);

// IDispatch::GetIDsOfNames over IROZAzo2: names[0] is a method name, the rest
// that method's parameter names, all matched without regard to ASCII case. The
// method gives its DISPID, a parameter its position; an unknown name gives -1
// and the result DISP_E_UNKNOWNNAME. No names at all is E_INVALIDARG.
HRESULT GetIDsOfNames(std::span<const std::string> names, std::vector<std::int32_t>* ids);

// IUnknown::QueryInterface on the object: S_OK for IUnknown, IDispatch,
// IROZAzo and IROZAzo2 ("{...}" in any case), E_NOINTERFACE for anything else.
HRESULT QueryInterface(std::string_view iid);

// An argument of Invoke as it came off the bus: its D-Bus type code and value.
// Types that cannot hold a scalar (containers, doubles, ...) arrive as '?'.
struct BusArgument {
  char type = '?';
  std::int64_t integer = 0;  // y n q i u x t (a t above INT64_MAX arrives as '?')
  std::string text;          // s
};

// Converts one Invoke argument to the parameter's type. Strings go to BSTR
// only; an integer of any D-Bus width goes to any integer type whose range
// holds the value, as automation coerces numbers. Anything else is a type
// mismatch (false).
bool CoerceArgument(const BusArgument& in, AutomationType type, Value* out);

// Checks and converts the positional in-arguments of Invoke: a wrong count is
// DISP_E_BADPARAMCOUNT, an argument that does not convert DISP_E_TYPEMISMATCH.
// On S_OK `args` holds every parameter (outs at their defaults).
HRESULT PrepareInvoke(const MethodInfo& method, std::span<const BusArgument> in, Arguments* args);

}  // namespace tarvel::typelib
