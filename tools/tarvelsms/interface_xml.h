// The server's type library as its introspection data shows it: interfaces,
// methods and arguments with the TarvelSMSManagerLib.* annotations.
//
// Plain values; a TypeLib owns everything it holds and refers to nothing
// outside itself.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::cli {

inline constexpr char kBusName[] = "TarvelSMSManager.ROZAzo";
inline constexpr char kObjectPath[] = "/TarvelSMSManager/ROZAzo";
inline constexpr char kIROZAzo2[] = "TarvelSMSManagerLib.IROZAzo2";
inline constexpr char kIDispatch[] = "TarvelSMSManagerLib.IDispatch";

inline constexpr char kAnnotationDispId[] = "TarvelSMSManagerLib.DispId";
inline constexpr char kAnnotationSlot[] = "TarvelSMSManagerLib.Slot";
inline constexpr char kAnnotationHelpString[] = "TarvelSMSManagerLib.HelpString";
inline constexpr char kAnnotationIID[] = "TarvelSMSManagerLib.IID";
inline constexpr char kAnnotationFlags[] = "TarvelSMSManagerLib.Flags";
inline constexpr char kAnnotationType[] = "TarvelSMSManagerLib.Type";
inline constexpr char kAnnotationRetVal[] = "TarvelSMSManagerLib.RetVal";

struct Annotations {
  std::map<std::string, std::string> values;
  // Empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct Arg {
  std::string name;
  std::string type;  // D-Bus signature of one complete type
  bool out = false;
  Annotations annotations;
};

struct Method {
  std::string name;
  std::vector<Arg> args;
  Annotations annotations;

  std::vector<const Arg*> InArgs() const;
  // The out-arguments after the leading `hr`.
  std::vector<const Arg*> OutValues() const;
};

struct Interface {
  std::string name;
  std::vector<Method> methods;
  Annotations annotations;

  // Exact match first, then one without regard to ASCII case (late-bound
  // names are case-insensitive in automation). Null when none.
  const Method* FindMethod(std::string_view name) const;
};

struct TypeLib {
  std::vector<Interface> interfaces;  // in document order
  const Interface* FindInterface(std::string_view name) const;
};

// Parses the XML that org.freedesktop.DBus.Introspectable.Introspect returns.
// Only the node's own interfaces are read; child nodes, properties and
// signals are skipped. False with a reason on malformed input.
bool ParseIntrospection(std::string_view xml, TypeLib* out, std::string* error);

}  // namespace tarvel::cli
