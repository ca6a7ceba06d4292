/*
 * Builds a TypeLib from D-Bus introspection XML through expat's callbacks, and answers lookups on
 * the result. ParseIntrospection clears the output and hands expat a ParseState; OnStart and OnEnd
 * keep a stack with one entry per open element, so an interface, method, argument or annotation is
 * taken only when its parent is the right kind. Each new method, argument or annotation is
 * attached to the last interface, method or argument pushed. Lookups return pointers into the
 * TypeLib, valid while it lives unchanged.
 */
#include "interface_xml.h"

#include <expat.h>

#include <cstring>

namespace tarvel::cli {
namespace {

// Folds only A to Z, so bytes outside ASCII must match exactly: "SendMessage" equals
// "sendmessage", but "É" and "é" differ.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// expat passes attributes as a null-terminated array of name, value pairs: names at even indexes,
// values at odd ones. The first match wins; null when absent.
const char* Attribute(const XML_Char** attrs, const char* name) {
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
  }
  return nullptr;
}

// What each open element is, so that an annotation lands on its own parent
// and nothing inside a property, a signal or a child node is taken.
enum class Open { RootNode, ChildNode, Interface, Method, Arg, Other };

// Reaches the callbacks as expat's user data: `lib` is the TypeLib being filled, `stack` gets a
// push in OnStart and a pop in OnEnd.
struct ParseState {
  TypeLib* lib;
  std::vector<Open> stack;
  std::string error;
};

void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* st = static_cast<ParseState*>(data);
  const std::string_view element = name;
  // With nothing open the parent counts as Other, so only the outermost element can become the
  // root node.
  const Open parent = st->stack.empty() ? Open::Other : st->stack.back();
  Open kind = Open::Other;
  if (element == "node") {
    // Any nested node is a ChildNode, and interfaces are taken only under RootNode, so a child
    // node's interfaces are skipped.
    kind = st->stack.empty() ? Open::RootNode : Open::ChildNode;
  } else if (element == "interface" && parent == Open::RootNode) {
    kind = Open::Interface;
    Interface iface;
    if (const char* n = Attribute(attrs, "name")) iface.name = n;
    st->lib->interfaces.push_back(std::move(iface));
  } else if (element == "method" && parent == Open::Interface) {
    kind = Open::Method;
    Method method;
    if (const char* n = Attribute(attrs, "name")) method.name = n;
    st->lib->interfaces.back().methods.push_back(std::move(method));
  } else if (element == "arg" && parent == Open::Method) {
    kind = Open::Arg;
    Arg arg;
    if (const char* n = Attribute(attrs, "name")) arg.name = n;
    if (const char* t = Attribute(attrs, "type")) arg.type = t;
    // A method argument without a direction is an in-argument.
    const char* dir = Attribute(attrs, "direction");
    arg.out = dir != nullptr && std::strcmp(dir, "out") == 0;
    st->lib->interfaces.back().methods.back().args.push_back(std::move(arg));
  } else if (element == "annotation") {
    const char* n = Attribute(attrs, "name");
    const char* v = Attribute(attrs, "value");
    Annotations* target = nullptr;
    if (parent == Open::Interface) {
      target = &st->lib->interfaces.back().annotations;
    } else if (parent == Open::Method) {
      target = &st->lib->interfaces.back().methods.back().annotations;
    } else if (parent == Open::Arg) {
      target = &st->lib->interfaces.back().methods.back().args.back().annotations;
    }
    // A repeated annotation name overwrites the earlier value; one without a name is dropped, one
    // without a value is stored as empty.
    if (target != nullptr && n != nullptr) target->values[n] = v != nullptr ? v : "";
  }
  // Skipped elements push Other too, keeping each pop in OnEnd paired with its start; anything
  // nested in Other matches no rule that wants a specific parent.
  st->stack.push_back(kind);
}

void OnEnd(void* data, const XML_Char*) {
  auto* st = static_cast<ParseState*>(data);
  if (!st->stack.empty()) st->stack.pop_back();
}

}  // namespace

std::string Annotations::Get(std::string_view name) const {
  auto it = values.find(std::string(name));
  return it == values.end() ? std::string() : it->second;
}

bool Annotations::Has(std::string_view name) const {
  return values.count(std::string(name)) != 0;
}

std::vector<const Arg*> Method::InArgs() const {
  std::vector<const Arg*> in;
  for (const Arg& a : args) {
    if (!a.out) in.push_back(&a);
  }
  return in;
}

// The first out-argument is taken as the result code whatever its name: out-arguments (hr, id,
// state) give id and state.
std::vector<const Arg*> Method::OutValues() const {
  std::vector<const Arg*> outs;
  bool skipped_hr = false;
  for (const Arg& a : args) {
    if (!a.out) continue;
    if (!skipped_hr) {
      skipped_hr = true;
      continue;
    }
    outs.push_back(&a);
  }
  return outs;
}

// The exact pass runs first, so when two methods differ only in case, the exact name wins.
const Method* Interface::FindMethod(std::string_view name) const {
  for (const Method& m : methods) {
    if (m.name == name) return &m;
  }
  for (const Method& m : methods) {
    if (EqualsIgnoreAsciiCase(m.name, name)) return &m;
  }
  return nullptr;
}

const Interface* TypeLib::FindInterface(std::string_view name) const {
  for (const Interface& i : interfaces) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

bool ParseIntrospection(std::string_view xml, TypeLib* out, std::string* error) {
  *out = TypeLib{};
  ParseState st{out, {}, {}};
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) {
    *error = "out of memory";
    return false;
  }
  XML_SetUserData(parser, &st);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  const bool ok =
      XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  if (!ok) {
    *error = std::string("introspection data is not well-formed XML: ") +
             XML_ErrorString(XML_GetErrorCode(parser)) + " at line " +
             std::to_string(XML_GetCurrentLineNumber(parser));
  }
  // Freed only after the error code and line number, which come from the parser, have been read.
  XML_ParserFree(parser);
  return ok;
}

}  // namespace tarvel::cli
