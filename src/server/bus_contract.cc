/*
 * Describes the server's D-Bus interfaces as data. IUnknown, IDispatch and IClassFactory are
 * written out by hand; the automation interfaces are derived from the type library's interface and
 * method tables. Arguments, methods and interfaces carry annotations named with the library
 * prefix. The same BusMethod records feed the in and out signatures, the argument name list and
 * the introspection XML, so all of them come from one description.
 */
#include "server/bus_contract.h"

namespace tarvel::bus {
namespace {

using typelib::Direction;

// This prefix names both the annotations and the automation interfaces.
constexpr char kAnnotationPrefix[] = "TarvelSMSManagerLib.";

std::string Key(std::string_view name) {
  return std::string(kAnnotationPrefix) + std::string(name);
}

BusArg Arg(std::string name, std::string type, bool out, Annotations annotations = {}) {
  return BusArg{std::move(name), std::move(type), out, std::move(annotations)};
}

BusMethod Plumb(Plumbing id, std::string name, std::vector<BusArg> args) {
  BusMethod m;
  m.name = std::move(name);
  m.args = std::move(args);
  m.plumbing = id;
  return m;
}

// The HRESULT out-argument. Automation methods place it after the in-arguments and before the
// other out-values, matching AppendOutArguments, which appends the outs after the HRESULT.
BusArg Hr() {
  return Arg("hr", "i", true, {{Key("Type"), "HRESULT"}});
}

// Builds the argument list as: in-parameters in table order, then hr, then out-parameters. For
// example, (In a, Out b retval) gives a in, hr out, then b out with a RetVal annotation.
// `automation` keeps a pointer to `info`, so the type library's tables must outlive the BusMethod.
BusMethod Automation(const typelib::MethodInfo& info) {
  BusMethod m;
  m.name = std::string(info.name);
  m.automation = &info;
  for (const typelib::ParamInfo& p : info.params) {
    if (p.direction != Direction::In) continue;
    m.args.push_back(Arg(std::string(p.name), std::string(1, typelib::BusType(p.type)), false,
                         {{Key("Type"), typelib::TypeName(p)}}));
  }
  m.args.push_back(Hr());
  for (const typelib::ParamInfo& p : info.params) {
    if (p.direction != Direction::Out) continue;
    Annotations a{{Key("Type"), typelib::TypeName(p)}};
    if (p.retval) a.emplace_back(Key("RetVal"), "true");
    m.args.push_back(
        Arg(std::string(p.name), std::string(1, typelib::BusType(p.type)), true, std::move(a)));
  }
  // DispId and Slot are written as decimal text.
  m.annotations = {{Key("DispId"), std::to_string(info.dispid)},
                   {Key("Slot"), std::to_string(info.slot)},
                   {Key("HelpString"), std::string(info.help)}};
  return m;
}

// The version annotation is "major.minor", for example 1.0 from major 1 and minor 0.
BusInterface Automation(const typelib::InterfaceInfo& info) {
  BusInterface i;
  i.name = Key(info.name);
  i.annotations = {{Key("IID"), std::string(info.iid)},
                   {Key("Flags"), std::string(info.flags)},
                   {Key("HelpString"), std::string(info.help)},
                   {Key("Version"), std::to_string(info.major) + "." + std::to_string(info.minor)},
                   {Key("Base"), std::string(info.base)}};
  for (const typelib::MethodInfo& m : info.methods) i.methods.push_back(Automation(m));
  return i;
}

// Release has a count as its only out-argument and no hr, unlike every other method built here.
BusInterface IUnknown() {
  return BusInterface{
      kIUnknown,
      {{Key("IID"), std::string(typelib::kIID_IUnknown)}},
      {Plumb(Plumbing::QueryInterface, "QueryInterface", {Arg("iid", "s", false), Hr()}),
       Plumb(Plumbing::Release, "Release", {Arg("count", "u", true)})}};
}

// Invoke takes a dispid and an `av` of arguments and answers with hr and an `av` of out-values.
// These are the shapes that ReadBusArguments and AppendOutVariants handle.
BusInterface IDispatch() {
  return BusInterface{
      kIDispatch,
      {{Key("IID"), std::string(typelib::kIID_IDispatch)}},
      {Plumb(Plumbing::GetTypeInfoCount, "GetTypeInfoCount", {Hr(), Arg("count", "u", true)}),
       Plumb(Plumbing::GetIDsOfNames, "GetIDsOfNames",
             {Arg("names", "as", false), Hr(), Arg("dispids", "ai", true)}),
       Plumb(
           Plumbing::Invoke, "Invoke",
           {Arg("dispid", "i", false), Arg("args", "av", false), Hr(), Arg("outs", "av", true)})}};
}

BusInterface IClassFactory() {
  return BusInterface{
      kIClassFactory,
      {{Key("IID"), std::string(typelib::kIID_IClassFactory)}},
      {Plumb(Plumbing::CreateInstance, "CreateInstance",
             {Arg("outer", "b", false), Arg("iid", "s", false), Hr(), Arg("object", "o", true)}),
       Plumb(Plumbing::LockServer, "LockServer", {Arg("lock", "b", false), Hr()})}};
}

// Replaces all five XML predefined entities, so any name or value can sit inside a double-quoted
// attribute.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The caller picks the indent to nest annotations under an interface (two spaces), a method
// (three) or an argument (four).
void AppendAnnotations(std::string& xml, const Annotations& annotations, const char* indent) {
  for (const auto& [name, value] : annotations) {
    xml += indent;
    xml += "<annotation name=\"" + Escape(name) + "\" value=\"" + Escape(value) + "\"/>\n";
  }
}

// An argument without annotations is written as one self-closed element; with annotations it gets
// an opening and a closing tag. A method's own annotations follow its arguments.
void AppendInterface(std::string& xml, const BusInterface& interface) {
  xml += " <interface name=\"" + Escape(interface.name) + "\">\n";
  AppendAnnotations(xml, interface.annotations, "  ");
  for (const BusMethod& m : interface.methods) {
    xml += "  <method name=\"" + Escape(m.name) + "\">\n";
    for (const BusArg& a : m.args) {
      xml += "   <arg name=\"" + Escape(a.name) + "\" type=\"" + Escape(a.type) +
             "\" direction=\"" + (a.out ? "out" : "in") + "\"";
      if (a.annotations.empty()) {
        xml += "/>\n";
      } else {
        xml += ">\n";
        AppendAnnotations(xml, a.annotations, "    ");
        xml += "   </arg>\n";
      }
    }
    AppendAnnotations(xml, m.annotations, "   ");
    xml += "  </method>\n";
  }
  xml += " </interface>\n";
}

constexpr char kDoctype[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// What sd-bus answers on every object with a vtable; listed so that the
// generated data describes the object completely.
constexpr char kStandardInterfaces[] =
    " <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "  <method name=\"Ping\"/>\n"
    "  <method name=\"GetMachineId\">\n"
    "   <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\">\n"
    "   <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\">\n"
    "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"GetAll\">\n"
    "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"Set\">\n"
    "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "  </method>\n"
    "  <signal name=\"PropertiesChanged\">\n"
    "   <arg name=\"interface_name\" type=\"s\"/>\n"
    "   <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
    "   <arg name=\"invalidated_properties\" type=\"as\"/>\n"
    "  </signal>\n"
    " </interface>\n";

// An XML comment naming the library and its coclass, with their versions, identifiers, help
// strings and flags. Names and help texts are escaped; identifiers and flags are written as they
// are.
std::string LibraryComment() {
  const typelib::LibraryInfo& lib = typelib::Library();
  const typelib::CoClassInfo& cls = typelib::ROZAzoClass();
  return "<!-- " + Escape(lib.name) + " " + std::to_string(lib.major) + "." +
         std::to_string(lib.minor) + " " + std::string(lib.libid) + " \"" + Escape(lib.help) +
         "\"; coclass " + Escape(cls.name) + " " + std::string(cls.clsid) + " \"" +
         Escape(cls.help) + "\" (" + std::string(cls.flags) + ", default interface " +
         std::string(cls.default_interface) + ") -->\n";
}

}  // namespace

// The order here is the order in which the interfaces appear in the XML.
std::vector<BusInterface> ObjectInterfaces() {
  return {IUnknown(), IDispatch(), Automation(typelib::IROZAzo()), Automation(typelib::IROZAzo2())};
}

std::vector<BusInterface> FactoryInterfaces() {
  return {IClassFactory()};
}

// Joins the types of the in-arguments in list order. For Invoke this gives "iav", and OutSignature
// gives "iav" from hr and outs.
std::string InSignature(const BusMethod& method) {
  std::string s;
  for (const BusArg& a : method.args) {
    if (!a.out) s += a.type;
  }
  return s;
}

std::string OutSignature(const BusMethod& method) {
  std::string s;
  for (const BusArg& a : method.args) {
    if (a.out) s += a.type;
  }
  return s;
}

// Each name is followed by a '\0', in-arguments first and then out-arguments, so the names line up
// with the in signature followed by the out signature. For Release this is "count\0".
std::string ArgumentNames(const BusMethod& method) {
  std::string names;
  for (bool out : {false, true}) {
    for (const BusArg& a : method.args) {
      if (a.out != out) continue;
      names += a.name;
      names += '\0';
    }
  }
  return names;
}

// The full object description, with the standard interfaces that sd-bus serves listed first.
std::string IntrospectionXml(const std::vector<BusInterface>& interfaces) {
  std::string xml = kDoctype;
  xml += LibraryComment();
  xml += "<node>\n";
  xml += kStandardInterfaces;
  for (const BusInterface& i : interfaces) AppendInterface(xml, i);
  xml += "</node>\n";
  return xml;
}

// Describes a single interface, without the standard interfaces.
std::string InterfaceXml(const BusInterface& interface) {
  std::string xml = kDoctype;
  xml += LibraryComment();
  xml += "<node>\n";
  AppendInterface(xml, interface);
  xml += "</node>\n";
  return xml;
}

}  // namespace tarvel::bus
