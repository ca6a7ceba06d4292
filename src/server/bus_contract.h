// The server's contract on the session bus: its name, its two objects and the
// interfaces on them, described once. The sd-bus vtables, the introspection
// data and the interface XML that registration installs are all produced from
// these descriptions; the automation interfaces come from the type library.
//
// The descriptions are plain values; whoever builds a vtable from them keeps
// them alive for as long as the vtable is registered (sd-bus keeps pointers).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/type_library.h"

namespace tarvel::bus {

inline constexpr char kBusName[] = "TarvelSMSManager.ROZAzo";
inline constexpr char kObjectPath[] = "/TarvelSMSManager/ROZAzo";
inline constexpr char kFactoryPath[] = "/TarvelSMSManager/ClassFactory";

inline constexpr char kIUnknown[] = "TarvelSMSManagerLib.IUnknown";
inline constexpr char kIDispatch[] = "TarvelSMSManagerLib.IDispatch";
inline constexpr char kIClassFactory[] = "TarvelSMSManagerLib.IClassFactory";
inline constexpr char kIROZAzo[] = "TarvelSMSManagerLib.IROZAzo";
inline constexpr char kIROZAzo2[] = "TarvelSMSManagerLib.IROZAzo2";

// The object path a failed CreateInstance hands back: no object.
inline constexpr char kNoObject[] = "/";

// The methods that are not automation methods of the type library.
enum class Plumbing {
  None,
  QueryInterface,
  Release,
  GetTypeInfoCount,
  GetIDsOfNames,
  Invoke,
  CreateInstance,
  LockServer,
};

using Annotations = std::vector<std::pair<std::string, std::string>>;

struct BusArg {
  std::string name;
  std::string type;  // D-Bus signature of one complete type
  bool out = false;
  Annotations annotations;
};

struct BusMethod {
  std::string name;
  std::vector<BusArg> args;  // ins then outs, each in the contract's order
  Annotations annotations;
  const typelib::MethodInfo* automation = nullptr;  // set for the 13 methods
  Plumbing plumbing = Plumbing::None;
};

struct BusInterface {
  std::string name;
  Annotations annotations;
  std::vector<BusMethod> methods;
};

// IUnknown, IDispatch, IROZAzo, IROZAzo2: what the object at kObjectPath offers.
std::vector<BusInterface> ObjectInterfaces();
// IClassFactory: what the object at kFactoryPath offers.
std::vector<BusInterface> FactoryInterfaces();

// The signature of the method's in-arguments and out-arguments.
std::string InSignature(const BusMethod& method);
std::string OutSignature(const BusMethod& method);
// Argument names as sd-bus wants them: each followed by a NUL, ins then outs.
std::string ArgumentNames(const BusMethod& method);

// The Introspect answer for an object offering `interfaces`, after the standard
// interfaces sd-bus serves on every object (Peer, Introspectable, Properties).
std::string IntrospectionXml(const std::vector<BusInterface>& interfaces);
// One interface as a stand-alone XML document, as installed under
// dbus-1/interfaces/.
std::string InterfaceXml(const BusInterface& interface);

}  // namespace tarvel::bus
