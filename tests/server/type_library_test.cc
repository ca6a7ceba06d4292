// The late-bound half of the contract, on the type library itself: name
// lookup, argument checking of Invoke, QueryInterface, and the consistency of
// the table that every bus surface is generated from.
#include "server/type_library.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvel::typelib {
namespace {

// Returns the ids GetIDsOfNames filled in even when it fails, so a test can see which entries came
// back as -1.
std::vector<std::int32_t> Ids(std::vector<std::string> names, HRESULT expected) {
  std::vector<std::int32_t> ids;
  EXPECT_EQ(GetIDsOfNames(names, &ids), expected);
  return ids;
}

// Names match in any case. The thirteen methods use dispids 1 to 14 with 7 left out, so
// FindByDispId returns null for 7 and for 0 and 15 outside the range.
TEST(TypeLibraryTest, GetIDsOfNamesKeepsTheGapAtSeven) {
  EXPECT_EQ(Ids({"GetDetectedCOMPortsOnHost"}, S_OK), std::vector<std::int32_t>{8});
  EXPECT_EQ(Ids({"Init"}, S_OK), std::vector<std::int32_t>{10});
  EXPECT_EQ(Ids({"sendtextmessage"}, S_OK), std::vector<std::int32_t>{1});
  EXPECT_EQ(Ids({"GETSETTINGS3"}, S_OK), std::vector<std::int32_t>{14});
  for (const MethodInfo& m : Methods()) EXPECT_NE(m.dispid, 7) << m.name;
  EXPECT_EQ(FindByDispId(7), nullptr);
  EXPECT_EQ(FindByDispId(0), nullptr);
  EXPECT_EQ(FindByDispId(15), nullptr);
}

// The first name is the method. Each later name maps to its zero-based position in that method's
// parameter list, here 1 and 0.
TEST(TypeLibraryTest, GetIDsOfNamesGivesParameterPositionsAndMarksUnknownNames) {
  EXPECT_EQ(Ids({"GetDetectedCOMPortsOnHost", "pVal", "u_uiNrOfPorts"}, S_OK),
            (std::vector<std::int32_t>{8, 1, 0}));
  // GetSettings3 names its outputs with a "p"; the names of GetSettings do not
  // belong to it.
  EXPECT_EQ(Ids({"GetSettings3", "u_pshCRIndex", "u_bstrPort"}, DISP_E_UNKNOWNNAME),
            (std::vector<std::int32_t>{14, 11, -1}));
  // Only whole names match; "Send" is merely the start of a real method name.
  EXPECT_EQ(Ids({"Send"}, DISP_E_UNKNOWNNAME), std::vector<std::int32_t>{-1});
  // With an unknown method there is no parameter list to search, so every later name gets -1 as
  // well.
  EXPECT_EQ(Ids({"NoSuchMethod", "u_bstrPort"}, DISP_E_UNKNOWNNAME),
            (std::vector<std::int32_t>{-1, -1}));
  // An empty list is refused and no ids are produced.
  EXPECT_TRUE(Ids({}, E_INVALIDARG).empty());
}

// Walks the whole table. Dispids must be unique, and vtable slots must run on without gaps from 7,
// after IUnknown's three and IDispatch's four. Each help string must follow one pattern, and only
// GetDetectedCOMPortsOnHost may have a retval parameter.
TEST(TypeLibraryTest, TableIsConsistent) {
  std::set<std::int32_t> dispids;
  int slot = 7;
  for (const MethodInfo& m : Methods()) {
    EXPECT_TRUE(dispids.insert(m.dispid).second) << m.name;
    EXPECT_EQ(m.slot, slot++) << m.name;
    EXPECT_EQ(m.help, "method " + std::string(m.name));
    int retvals = 0;
    for (const ParamInfo& p : m.params) retvals += p.retval ? 1 : 0;
    EXPECT_EQ(retvals, m.name == "GetDetectedCOMPortsOnHost" ? 1 : 0) << m.name;
  }
  // Thirteen methods fill slots 7 through 19.
  EXPECT_EQ(slot, 20);
  ASSERT_EQ(IROZAzo().methods.size(), 9u);
  EXPECT_EQ(IROZAzo().methods.back().name, "Init");
  EXPECT_EQ(IROZAzo2().methods.size(), 13u);
  // Both views share one array; IROZAzo shows the first nine entries, ending at Init, and IROZAzo2
  // shows all thirteen.
  EXPECT_EQ(IROZAzo2().methods.data(), IROZAzo().methods.data());  // IROZAzo2 extends IROZAzo
}

// The IID string must have braces and exact length, so a trailing space fails, but hex digits
// match in any case. IClassFactory and ISupportErrorInfo are refused on the object.
TEST(TypeLibraryTest, QueryInterfaceAnswersExactlyTheFourInterfaces) {
  struct Case {
    const char* iid;
    HRESULT hr;
  };
  const Case cases[] = {
      {"{00000000-0000-0000-C000-000000000046}", S_OK},           // IUnknown
      {"{00020400-0000-0000-c000-000000000046}", S_OK},           // IDispatch
      {"{21A76360-B894-42C9-A728-D73967BEEEFB}", S_OK},           // IROZAzo
      {"{06334d04-81d6-45b9-9d3b-681539824da5}", S_OK},           // IROZAzo2
      {"{DF0B3D60-548F-101B-8E65-08002B2BA0EE}", E_NOINTERFACE},  // ISupportErrorInfo
      {"{00000001-0000-0000-C000-000000000046}", E_NOINTERFACE},  // IClassFactory
      {"21A76360-B894-42C9-A728-D73967BEEEFB", E_NOINTERFACE},    // no braces
      {"{21A76360-B894-42C9-A728-D73967BEEEFB} ", E_NOINTERFACE}, {"", E_NOINTERFACE},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryInterface(c.iid), c.hr) << c.iid;
}

// Int and Str build a bus argument from its type code and either an integer or a string.
BusArgument Int(char type, std::int64_t v) {
  return BusArgument{type, v, ""};
}
BusArgument Str(std::string s) {
  return BusArgument{'s', 0, std::move(s)};
}

// PrepareInvoke needs exactly one argument per parameter. It converts each argument only when the
// value fits the parameter type: an 'i' 40000 fails for a SHORT, and an 'x' 2^40 fails for the
// third parameter of send. A string given for a number fails, and so does the unknown code '?'.
TEST(TypeLibraryTest, InvokeArgumentsAreCountedAndConverted) {
  const MethodInfo& send = *FindByDispId(1);  // SendTextMessage(BSTR, BSTR, INT)
  const MethodInfo& set3 = *FindByDispId(13);
  struct Case {
    const MethodInfo* method;
    std::vector<BusArgument> in;
    HRESULT hr;
  };
  const std::vector<BusArgument> set3_args = {
      Str("M"),    Str("/dev/x"), Int('i', 9600), Int('n', 7), Int('n', 2), Int('n', 2),
      Int('n', 0), Int('n', 0),   Int('n', 1),    Str("AT"),   Int('n', 2)};
  std::vector<BusArgument> set3_wide_short = set3_args;
  set3_wide_short[3] = Int('i', 7);  // an int where a SHORT is expected: converted
  std::vector<BusArgument> set3_overflow = set3_args;
  set3_overflow[3] = Int('i', 40000);
  std::vector<BusArgument> set3_string_for_number = set3_args;
  set3_string_for_number[2] = Str("9600");
  const Case cases[] = {
      {&send, {Str("+49"), Str("hi"), Int('i', 0)}, S_OK},
      {&send, {Str("+49"), Str("hi"), Int('y', 3)}, S_OK},
      {&send, {Str("+49"), Str("hi")}, DISP_E_BADPARAMCOUNT},
      {&send, {Str("+49"), Str("hi"), Int('i', 0), Int('i', 0)}, DISP_E_BADPARAMCOUNT},
      {&send, {Str("+49"), Int('i', 5), Int('i', 0)}, DISP_E_TYPEMISMATCH},
      {&send, {Str("+49"), Str("hi"), Str("0")}, DISP_E_TYPEMISMATCH},
      {&send, {Str("+49"), Str("hi"), BusArgument{'?', 0, ""}}, DISP_E_TYPEMISMATCH},
      {&send, {Str("+49"), Str("hi"), Int('x', 1LL << 40)}, DISP_E_TYPEMISMATCH},
      {&set3, set3_args, S_OK},
      {&set3, set3_wide_short, S_OK},
      {&set3, set3_overflow, DISP_E_TYPEMISMATCH},
      {&set3, set3_string_for_number, DISP_E_TYPEMISMATCH},
      {FindByDispId(14), {}, S_OK},
      {FindByDispId(14), {Str("x")}, DISP_E_BADPARAMCOUNT},
  };
  // Even when a case fails, args ends with one entry per parameter.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Arguments args;
    EXPECT_EQ(PrepareInvoke(*cases[i].method, cases[i].in, &args), cases[i].hr) << "case " << i;
    EXPECT_EQ(args.size(), cases[i].method->params.size()) << "case " << i;
  }

  // The 'i' 7 arrives as an int16_t, and strings are converted to UTF-16.
  Arguments args;
  ASSERT_EQ(PrepareInvoke(set3, set3_wide_short, &args), S_OK);
  EXPECT_EQ(std::get<std::u16string>(args[1]), u"/dev/x");
  EXPECT_EQ(std::get<std::int32_t>(args[2]), 9600);
  EXPECT_EQ(std::get<std::int16_t>(args[3]), 7);
  EXPECT_EQ(std::get<std::int16_t>(args[10]), 2);
}

// Ranges follow the target type: SHORT takes -32768 but not -32769, UINT takes 4294967295 but not
// -1, and LONG stops at 2147483647. CHAR accepts the byte 255 yet refuses the int16 200, and
// VARIANT accepts no string.
TEST(TypeLibraryTest, CoercionRespectsTheTargetRange) {
  struct Case {
    BusArgument in;
    AutomationType type;
    bool ok;
  };
  const Case cases[] = {
      {Int('i', -32768), AutomationType::SHORT, true},
      {Int('i', -32769), AutomationType::SHORT, false},
      {Int('u', 4294967295), AutomationType::UINT, true},
      {Int('i', -1), AutomationType::UINT, false},
      {Int('x', 2147483647), AutomationType::LONG, true},
      {Int('t', 2147483648), AutomationType::LONG, false},
      {Int('y', 255), AutomationType::CHAR, true},
      {Int('n', 200), AutomationType::CHAR, false},
      {Str("x"), AutomationType::BSTR, true},
      {Int('i', 1), AutomationType::BSTR, false},
      {Str("x"), AutomationType::VARIANT, false},
  };
  for (const Case& c : cases) {
    Value v;
    EXPECT_EQ(CoerceArgument(c.in, c.type, &v), c.ok) << c.in.type << " " << c.in.integer;
  }
}

}  // namespace
}  // namespace tarvel::typelib
