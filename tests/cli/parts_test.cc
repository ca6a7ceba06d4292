// The client's bus-free parts: reading the introspection data, turning typed
// text into bus values, and picking a modem out of the server's list.
#include <gtest/gtest.h>

#include "interface_xml.h"
#include "values.h"

namespace tarvel::cli {
namespace {

// Annotations sit at three levels, and a property or a signal carries its
// own: each must land on its own element and nowhere else.
constexpr char kXml[] =
    R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.freedesktop.DBus.Peer"><method name="Ping"/></interface>
 <interface name="TarvelSMSManagerLib.IROZAzo2">
  <annotation name="TarvelSMSManagerLib.IID" value="{06334D04-81D6-45B9-9D3B-681539824DA5}"/>
  <method name="GetDetectedCOMPortsOnHost">
   <arg name="hr" type="i" direction="out"/>
   <arg name="u_uiNrOfPorts" type="u" direction="out">
    <annotation name="TarvelSMSManagerLib.Type" value="UINT*"/>
   </arg>
   <arg name="pVal" type="v" direction="out">
    <annotation name="TarvelSMSManagerLib.RetVal" value="true"/>
   </arg>
   <annotation name="TarvelSMSManagerLib.DispId" value="8"/>
  </method>
  <method name="SendPDUMessage">
   <arg name="u_bstrPhoneNr" type="s"/>
   <arg name="u_bstrMessage" type="s" direction="in"/>
   <arg name="hr" type="i" direction="out"/>
  </method>
  <property name="Dummy" type="s" access="read">
   <annotation name="TarvelSMSManagerLib.DispId" value="99"/>
  </property>
  <signal name="Changed"><arg name="what" type="s"/></signal>
 </interface>
 <node name="child"><interface name="Other.Iface"/></node>
</node>)";

TEST(Introspection, AnnotationsLandOnTheirOwnElement) {
  TypeLib lib;
  std::string error;
  ASSERT_TRUE(ParseIntrospection(kXml, &lib, &error)) << error;
  ASSERT_EQ(lib.interfaces.size(), 2u);  // the child node's interface is not ours
  const Interface* iface = lib.FindInterface(kIROZAzo2);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->annotations.Get(kAnnotationIID), "{06334D04-81D6-45B9-9D3B-681539824DA5}");
  EXPECT_FALSE(iface->annotations.Has(kAnnotationDispId));  // the property's stays with it
  ASSERT_EQ(iface->methods.size(), 2u);                     // a signal is no method

  const Method* ports = iface->FindMethod("getdetectedcomportsonhost");
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(ports->annotations.Get(kAnnotationDispId), "8");
  const std::vector<const Arg*> outs = ports->OutValues();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0]->annotations.Get(kAnnotationType), "UINT*");
  EXPECT_FALSE(outs[0]->annotations.Has(kAnnotationRetVal));
  EXPECT_EQ(outs[1]->annotations.Get(kAnnotationRetVal), "true");

  // An argument without a direction is an in-argument.
  const Method* pdu = iface->FindMethod("SendPDUMessage");
  ASSERT_NE(pdu, nullptr);
  ASSERT_EQ(pdu->InArgs().size(), 2u);
  EXPECT_EQ(pdu->InArgs()[0]->name, "u_bstrPhoneNr");
  EXPECT_TRUE(pdu->OutValues().empty());
}

TEST(Introspection, MalformedXmlIsRefused) {
  TypeLib lib;
  std::string error;
  EXPECT_FALSE(ParseIntrospection("<node><interface name=\"x\"></node>", &lib, &error));
  EXPECT_NE(error.find("line"), std::string::npos) << error;
}

TEST(BasicValues, EachTypeTakesExactlyItsRange) {
  struct Case {
    const char* text;
    const char* type;
    bool ok;
  };
  const Case cases[] = {
      {"32767", "n", true},
      {"32768", "n", false},
      {"-32768", "n", true},
      {"-32769", "n", false},
      {"2147483647", "i", true},
      {"2147483648", "i", false},
      {"-2147483648", "i", true},
      {"0x7FFFFFFF", "i", true},
      {"4294967295", "u", true},
      {"-1", "u", false},
      {"255", "y", true},
      {"-128", "y", true},
      {"256", "y", false},
      {"1.5", "i", false},
      {"", "i", false},
      {"12abc", "n", false},
      {"true", "b", true},
      {"yes", "b", false},
      {"any text = fine", "s", true},
      {"", "s", true},
      {"x", "as", false},
  };
  for (const Case& c : cases) {
    BasicValue v;
    std::string error;
    EXPECT_EQ(ParseBasicValue(c.text, c.type, &v, &error), c.ok) << c.type << " " << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(BasicValues, ResultCodeNotations) {
  EXPECT_EQ(ParseHResult("0x80070002"), HRESULT::FromBits(0x80070002));
  EXPECT_EQ(ParseHResult("80070002"), HRESULT::FromBits(0x80070002));
  EXPECT_EQ(ParseHResult("E0000001"), HRESULT::FromBits(0xE0000001));
  EXPECT_EQ(ParseHResult("-2147024894"), HRESULT::FromBits(0x80070002));
  EXPECT_EQ(ParseHResult("2147942402"), HRESULT::FromBits(0x80070002));
  EXPECT_EQ(ParseHResult("0"), S_OK);
  EXPECT_FALSE(ParseHResult("0x100000000"));
  EXPECT_FALSE(ParseHResult("-2147483649"));
  EXPECT_FALSE(ParseHResult("8007000G"));
}

TEST(ModemList, AHashInsideANameOrInitStringDoesNotConfuseTheLookUp) {
  const std::vector<std::string> list = {"Generic##2", "Modem#2#AT+CMGF=1;AT#X#1", "Plain#ATZ#0"};
  const auto hashed = FindModem(list, "Modem#2");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->init, "AT+CMGF=1;AT#X");
  EXPECT_EQ(hashed->cr, "1");
  const auto plain = FindModem(list, "Plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->init, "ATZ");
  EXPECT_EQ(plain->cr, "0");
  EXPECT_FALSE(FindModem(list, "generic"));  // names match exactly, case included
  EXPECT_FALSE(FindModem(list, "Gen"));
}

}  // namespace
}  // namespace tarvel::cli
