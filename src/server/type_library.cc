/*
 * Defines the automation contract's constant tables and the lookups over them. Each method entry
 * pairs a name, vtable slot, DISPID, help string and parameter table with a captureless lambda
 * that unpacks an Arguments vector into the matching CROZAzo call. IROZAzo views the first nine
 * entries and IROZAzo2 views all of them. A call's bus arguments go through PrepareInvoke and
 * CoerceArgument into a full Arguments vector whose alternatives follow the parameter types via
 * WithTypeMap. The entry's invoker then reads the in-values and lets the method write the
 * out-values in place.
 */
#include "server/type_library.h"

#include <limits>
#include <type_traits>

#include "common/text.h"
#include "manager/rozazo.h"

namespace tarvel::typelib {
namespace {

using enum AutomationType;
using enum Direction;

// --- Parameters, per method, in the contract's order.

const ParamInfo kSendTextMessage[] = {
    {"u_bstrPhoneNr", BSTR, In}, {"u_bstrMessage", BSTR, In}, {"u_inFlags", INT, In}};

// Each table lists parameters in call order, and the index into it is both the position in
// Arguments and the id GetIDsOfNames returns for that parameter's name.
const ParamInfo kSetSettings[] = {{"u_bstrPort", BSTR, In},       {"u_loBaudrate", LONG, In},
                                  {"u_shDataBits", SHORT, In},    {"u_shParity", SHORT, In},
                                  {"u_shStopBits", SHORT, In},    {"u_shHandshake", SHORT, In},
                                  {"u_shReadTimeout", SHORT, In}, {"u_shCharacterSet", SHORT, In}};

// Out-only, so PrepareInvoke expects no bus arguments for this method and leaves every value at
// its default for the method to fill.
const ParamInfo kGetSettings[] = {
    {"u_bstrPort", BSTR, Out},       {"u_loBaudrate", LONG, Out},     {"u_shDataBits", SHORT, Out},
    {"u_shParity", SHORT, Out},      {"u_shStopBits", SHORT, Out},    {"u_shHandshake", SHORT, Out},
    {"u_shReadTimeout", SHORT, Out}, {"u_shCharacterSet", SHORT, Out}};

const ParamInfo kSendPDUMessage[] = {{"u_bstrPhoneNr", BSTR, In}, {"u_bstrMessage", BSTR, In}};

const ParamInfo kGetSMSManagerStatus[] = {{"u_boIsINIFileLoad", CHAR, Out},
                                          {"u_boIsLOGFileOpen", CHAR, Out},
                                          {"u_boIsPortOpen", CHAR, Out},
                                          {"u_boIsPortInit", CHAR, Out}};

const ParamInfo kSendMessage[] = {{"u_bstrPhoneNr", BSTR, In}, {"u_bstrMessage", BSTR, In}};

// The retval flag marks pVal as the call's return value; no other parameter entry sets it.
const ParamInfo kGetDetectedCOMPortsOnHost[] = {{"u_uiNrOfPorts", UINT, Out},
                                                {"pVal", VARIANT, Out, /*retval=*/true}};

// Same as kSetSettings with a modem name placed first, so every later index is one higher than
// there.
const ParamInfo kSetSettings2[] = {
    {"u_bstrModem", BSTR, In},    {"u_bstrPort", BSTR, In},       {"u_loBaudrate", LONG, In},
    {"u_shDataBits", SHORT, In},  {"u_shParity", SHORT, In},      {"u_shStopBits", SHORT, In},
    {"u_shHandshake", SHORT, In}, {"u_shReadTimeout", SHORT, In}, {"u_shCharacterSet", SHORT, In}};

const ParamInfo kGetSettings2[] = {
    {"u_varModems", VARIANT, Out},   {"u_bstrModem", BSTR, Out},    {"u_bstrPort", BSTR, Out},
    {"u_loBaudrate", LONG, Out},     {"u_shDataBits", SHORT, Out},  {"u_shParity", SHORT, Out},
    {"u_shStopBits", SHORT, Out},    {"u_shHandshake", SHORT, Out}, {"u_shReadTimeout", SHORT, Out},
    {"u_shCharacterSet", SHORT, Out}};

const ParamInfo kSetSettings3[] = {
    {"u_bstrModem", BSTR, In},      {"u_bstrPort", BSTR, In},       {"u_loBaudrate", LONG, In},
    {"u_shDataBits", SHORT, In},    {"u_shParity", SHORT, In},      {"u_shStopBits", SHORT, In},
    {"u_shHandshake", SHORT, In},   {"u_shReadTimeout", SHORT, In}, {"u_shCharacterSet", SHORT, In},
    {"u_bstrInitString", BSTR, In}, {"u_shCRIndex", SHORT, In}};

const ParamInfo kGetSettings3[] = {
    {"u_pvarModems", VARIANT, Out},   {"u_pbstrModem", BSTR, Out},
    {"u_pbstrPort", BSTR, Out},       {"u_ploBaudrate", LONG, Out},
    {"u_pshDataBits", SHORT, Out},    {"u_pshParity", SHORT, Out},
    {"u_pshStopBits", SHORT, Out},    {"u_pshHandshake", SHORT, Out},
    {"u_pshReadTimeout", SHORT, Out}, {"u_pshCharacterSet", SHORT, Out},
    {"u_pbstrInitString", BSTR, Out}, {"u_pshCRIndex", SHORT, Out}};

// --- Access to the argument vector. The alternatives match the parameter
// table by construction (DefaultArguments, PrepareInvoke, the bus reader).
template <class T>
const T& I(Arguments& a, std::size_t i) {
  // std::get throws if the slot holds another alternative, so callers must pass a vector built by
  // DefaultArguments or PrepareInvoke for the same method; LONG and INT both read as std::int32_t
  // because they share that alternative.
  return std::get<T>(a[i]);
}
template <class T>
T* O(Arguments& a, std::size_t i) {
  // Returns a pointer into the vector's element, so the method writes its out-value straight into
  // Arguments; the vector must not grow or shrink while the call runs, or the pointer dangles.
  return &std::get<T>(a[i]);
}
using S = std::u16string;
using L = std::int32_t;
using H = std::int16_t;

// Fields are name, slot, DISPID, help, parameters and invoker. Slots start at 7 after IDispatch's
// seven and run without a gap, while DISPIDs start at 1 and skip 7, so from
// GetDetectedCOMPortsOnHost on the slot is the DISPID plus five (13 and 8).
const MethodInfo kMethods[] = {
    {"SendTextMessage", 7, 1, "method SendTextMessage", kSendTextMessage,
     [](CROZAzo& o, Arguments& a) {
       // The lambdas capture nothing, so each converts to the Invoker function pointer; the
       // indices used here must agree with the parameter table named just above.
       return o.SendTextMessage(I<S>(a, 0), I<S>(a, 1), I<L>(a, 2));
     }},
    {"SetSettings", 8, 2, "method SetSettings", kSetSettings,
     [](CROZAzo& o, Arguments& a) {
       return o.SetSettings(I<S>(a, 0), I<L>(a, 1), I<H>(a, 2), I<H>(a, 3), I<H>(a, 4), I<H>(a, 5),
                            I<H>(a, 6), I<H>(a, 7));
     }},
    {"GetSettings", 9, 3, "method GetSettings", kGetSettings,
     [](CROZAzo& o, Arguments& a) {
       return o.GetSettings(O<S>(a, 0), O<L>(a, 1), O<H>(a, 2), O<H>(a, 3), O<H>(a, 4), O<H>(a, 5),
                            O<H>(a, 6), O<H>(a, 7));
     }},
    {"SendPDUMessage", 10, 4, "method SendPDUMessage", kSendPDUMessage,
     [](CROZAzo& o, Arguments& a) { return o.SendPDUMessage(I<S>(a, 0), I<S>(a, 1)); }},
    {"GetSMSManagerStatus", 11, 5, "method GetSMSManagerStatus", kGetSMSManagerStatus,
     [](CROZAzo& o, Arguments& a) {
       // CHAR out-values are std::int8_t, the Value alternative that WithTypeMap gives CHAR.
       return o.GetSMSManagerStatus(O<std::int8_t>(a, 0), O<std::int8_t>(a, 1),
                                    O<std::int8_t>(a, 2), O<std::int8_t>(a, 3));
     }},
    {"SendMessage", 12, 6, "method SendMessage", kSendMessage,
     [](CROZAzo& o, Arguments& a) { return o.SendMessage(I<S>(a, 0), I<S>(a, 1)); }},
    // DISPID 7 is unassigned in the contract.
    {"GetDetectedCOMPortsOnHost", 13, 8, "method GetDetectedCOMPortsOnHost",
     kGetDetectedCOMPortsOnHost,
     [](CROZAzo& o, Arguments& a) {
       return o.GetDetectedCOMPortsOnHost(O<std::uint32_t>(a, 0), O<Variant>(a, 1));
     }},
    {"TestPort", 14, 9, "method TestPort", {}, [](CROZAzo& o, Arguments&) { return o.TestPort(); }},
    {"Init", 15, 10, "method Init", {}, [](CROZAzo& o, Arguments&) { return o.Init(); }},
    {"SetSettings2", 16, 11, "method SetSettings2", kSetSettings2,
     [](CROZAzo& o, Arguments& a) {
       return o.SetSettings2(I<S>(a, 0), I<S>(a, 1), I<L>(a, 2), I<H>(a, 3), I<H>(a, 4), I<H>(a, 5),
                             I<H>(a, 6), I<H>(a, 7), I<H>(a, 8));
     }},
    {"GetSettings2", 17, 12, "method GetSettings2", kGetSettings2,
     [](CROZAzo& o, Arguments& a) {
       return o.GetSettings2(O<Variant>(a, 0), O<S>(a, 1), O<S>(a, 2), O<L>(a, 3), O<H>(a, 4),
                             O<H>(a, 5), O<H>(a, 6), O<H>(a, 7), O<H>(a, 8), O<H>(a, 9));
     }},
    {"SetSettings3", 18, 13, "method SetSettings3", kSetSettings3,
     [](CROZAzo& o, Arguments& a) {
       return o.SetSettings3(I<S>(a, 0), I<S>(a, 1), I<L>(a, 2), I<H>(a, 3), I<H>(a, 4), I<H>(a, 5),
                             I<H>(a, 6), I<H>(a, 7), I<H>(a, 8), I<S>(a, 9), I<H>(a, 10));
     }},
    {"GetSettings3", 19, 14, "method GetSettings3", kGetSettings3,
     [](CROZAzo& o, Arguments& a) {
       return o.GetSettings3(O<Variant>(a, 0), O<S>(a, 1), O<S>(a, 2), O<L>(a, 3), O<H>(a, 4),
                             O<H>(a, 5), O<H>(a, 6), O<H>(a, 7), O<H>(a, 8), O<H>(a, 9),
                             O<S>(a, 10), O<H>(a, 11));
     }},
};

// The first nine entries, DISPIDs 1 to 10 without 7, form IROZAzo; the four Settings2/3 entries
// after them exist only on IROZAzo2, so this count must change with any entry inserted before
// them.
constexpr std::size_t kIROZAzoMethodCount = 9;

// Fields in LibraryInfo order: name, libid, major 1, minor 0, lcid 0, help, system kind.
const LibraryInfo kLibrary{"TarvelSMSManagerLib",
                           "{72F2FF62-9934-4E78-A5F0-5055A0284ADA}",
                           1,
                           0,
                           0,
                           "TarvelSMSManager 1.0 Type Library",
                           "win64"};

const CoClassInfo kROZAzo{"ROZAzo", "{F36EC0AC-D477-4982-872C-9BB97FF3A4AD}", "ROZAzo Class",
                          "creatable", "IROZAzo"};

const InterfaceInfo kIROZAzo{"IROZAzo",
                             "{21A76360-B894-42C9-A728-D73967BEEEFB}",
                             "IROZAzo Interface",
                             "dual nonextensible oleautomation",
                             0,
                             0,
                             "IDispatch",
                             std::span<const MethodInfo>(kMethods, kIROZAzoMethodCount)};

// Its span covers all 13 entries with IROZAzo's nine first, matching the inherited-first order
// that InterfaceInfo::methods requires.
const InterfaceInfo kIROZAzo2{"IROZAzo2",
                              "{06334D04-81D6-45B9-9D3B-681539824DA5}",
                              "IROZAzo2 Interface",
                              "dual nonextensible oleautomation",
                              0,
                              0,
                              "IROZAzo",
                              std::span<const MethodInfo>(kMethods)};

// Inclusive at both ends.
bool InRange(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v >= lo && v <= hi;
}

// Every integer alternative of Value fits in int64, so its limits convert without loss; for
// std::uint32_t the range is 0 to 4294967295, which rejects any negative bus value.
template <class T>
bool InRangeOf(std::int64_t v) {
  return InRange(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

}  // namespace

const LibraryInfo& Library() {
  return kLibrary;
}
const CoClassInfo& ROZAzoClass() {
  return kROZAzo;
}
const InterfaceInfo& IROZAzo() {
  return kIROZAzo;
}
const InterfaceInfo& IROZAzo2() {
  return kIROZAzo2;
}
std::span<const MethodInfo> Methods() {
  return kMethods;
}

std::string TypeName(const ParamInfo& param) {
  // Out-parameters get a trailing '*', so a SHORT out reads "SHORT*" and the retval VARIANT reads
  // "VARIANT*".
  std::string name(WithTypeMap(param.type, [](auto map) { return map.name; }));
  if (param.direction == Out) name += '*';
  return name;
}

char BusType(AutomationType type) {
  return WithTypeMap(type, [](auto map) { return decltype(map)::kBus; });
}

Value DefaultValue(AutomationType type) {
  return WithTypeMap(type, [](auto map) { return Value(typename decltype(map)::ValueType{}); });
}

Arguments DefaultArguments(const MethodInfo& method) {
  Arguments args;
  args.reserve(method.params.size());
  for (const ParamInfo& p : method.params) args.push_back(DefaultValue(p.type));
  return args;
}

// Linear scan of the 13 entries; a DISPID not listed, such as 0, 7 or a negative one, gives null.
const MethodInfo* FindByDispId(std::int32_t dispid) {
  for (const MethodInfo& m : kMethods) {
    if (m.dispid == dispid) return &m;
  }
  return nullptr;
}

HRESULT GetIDsOfNames(std::span<const std::string> names, std::vector<std::int32_t>* ids) {
  // Filled with -1 first so that `ids` has one entry per name on every return path, including the
  // early ones.
  ids->assign(names.size(), -1);
  if (names.empty()) return E_INVALIDARG;
  const MethodInfo* method = nullptr;
  for (const MethodInfo& m : kMethods) {
    // There is no break, so a later case-insensitive match would replace an earlier one.
    if (EqualAsciiNoCase(m.name, names[0])) method = &m;
  }
  if (method == nullptr) return DISP_E_UNKNOWNNAME;
  (*ids)[0] = method->dispid;
  HRESULT hr = S_OK;
  // An unknown parameter name keeps its -1 and sets the result, but the loop goes on so every
  // other name still gets its position: {"SendMessage", "u_bstrMessage", "x"} gives {6, 1, -1} and
  // DISP_E_UNKNOWNNAME.
  for (std::size_t i = 1; i < names.size(); ++i) {
    for (std::size_t p = 0; p < method->params.size(); ++p) {
      if (EqualAsciiNoCase(method->params[p].name, names[i]))
        (*ids)[i] = static_cast<std::int32_t>(p);
    }
    if ((*ids)[i] < 0) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT QueryInterface(std::string_view iid) {
  // IClassFactory's IID is not in this list, so it gets E_NOINTERFACE.
  for (std::string_view known : {kIID_IUnknown, kIID_IDispatch, kIROZAzo.iid, kIROZAzo2.iid}) {
    if (EqualAsciiNoCase(iid, known)) return S_OK;
  }
  return E_NOINTERFACE;
}

bool CoerceArgument(const BusArgument& in, AutomationType type, Value* out) {
  return WithTypeMap(type, [&](auto map) {
    using Map = decltype(map);
    using V = typename Map::ValueType;
    if constexpr (std::is_same_v<V, std::u16string>) {
      // A BSTR takes only a D-Bus string; an integer offered for a BSTR is a mismatch.
      if (in.type != 's') return false;
      *out = ToUtf16(in.text);
      return true;
    } else if constexpr (std::is_same_v<V, Variant>) {
      return false;  // no method takes a VARIANT in
    } else {
      // These are the D-Bus integer codes, so '?', 's' and every other code stop here.
      static constexpr std::string_view kIntegerTypes = "ynqiuxt";
      if (kIntegerTypes.find(in.type) == std::string_view::npos) return false;
      // The parameter's own bus type carries the value as the wire does (a
      // byte 200 is the CHAR -56); any other width must hold it as a number.
      if (in.type == Map::kBus) {
        *out = static_cast<V>(static_cast<typename Map::WireType>(in.integer));
        return true;
      }
      // A different width is kept only if the value fits: a 'u' 5 for a SHORT becomes 5, while an
      // 'x' 40000 for a SHORT or an 'n' 200 for a CHAR is a mismatch.
      if (!InRangeOf<V>(in.integer)) return false;
      *out = static_cast<V>(in.integer);
      return true;
    }
  });
}

HRESULT PrepareInvoke(const MethodInfo& method, std::span<const BusArgument> in, Arguments* args) {
  *args = DefaultArguments(method);
  // Counts the in-parameters, because the bus carries only those, by position, with no
  // placeholders for outs.
  std::size_t ins = 0;
  for (const ParamInfo& p : method.params) ins += p.direction == In ? 1 : 0;
  // For example, SetSettings3 needs exactly 11 arguments and GetSettings exactly none.
  if (in.size() != ins) return DISP_E_BADPARAMCOUNT;
  std::size_t next = 0;
  for (std::size_t p = 0; p < method.params.size(); ++p) {
    if (method.params[p].direction != In) continue;
    // `next` walks the bus arguments while `p` walks the full table, so each in-value lands at its
    // parameter's index and the outs keep the defaults set above.
    if (!CoerceArgument(in[next++], method.params[p].type, &(*args)[p])) return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

}  // namespace tarvel::typelib
