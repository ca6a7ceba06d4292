// The client's bus-free parts: reading the introspection data, turning typed
// text into bus values, picking a modem out of the server's list, and what it
// tells the user when something fails.
#include <gtest/gtest.h>

#include <string>

#include "explain.h"
#include "interface_xml.h"
#include "message_view.h"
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

// Parses kXml, which holds the Peer interface, the server's interface and a child node, and checks
// that each annotation stays on the element it was written on and that lookups work as the client
// uses them.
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

  // The name is given all lower case, so the test expects FindMethod to match method names without
  // regard to case; SendPDUMessage below is looked up as written.
  const Method* ports = iface->FindMethod("getdetectedcomportsonhost");
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(ports->annotations.Get(kAnnotationDispId), "8");
  // The method has three out-arguments, but OutValues is expected to yield two, with the UINT* one
  // first, so hr is left out of the values.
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
  // SendPDUMessage's only out-argument is hr, and OutValues is expected to be empty, so a result
  // code is never counted as an out value.
  EXPECT_TRUE(pdu->OutValues().empty());
}

// The interface element is never closed, so the parse must fail and its error text must name a
// line.
TEST(Introspection, MalformedXmlIsRefused) {
  TypeLib lib;
  std::string error;
  EXPECT_FALSE(ParseIntrospection("<node><interface name=\"x\"></node>", &lib, &error));
  EXPECT_NE(error.find("line"), std::string::npos) << error;
}

// Type codes follow D-Bus: n is 16-bit signed, i 32-bit signed, u 32-bit unsigned, y a byte, b a
// boolean and s a string; the boundary pairs test one past each end, e.g. 32767 fits n and 32768
// does not.
TEST(BasicValues, EachTypeTakesExactlyItsRange) {
  struct Case {
    const char* text;
    const char* type;
    bool ok;
  };
  // A byte is taken in both signed and unsigned notation (-128 and 255 pass, 256 fails), and i
  // accepts hex; fractions, trailing letters, empty numbers, any word but true for b, and the
  // array type as are refused, while s takes any text, even empty.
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
    // Every refusal must leave a reason in error; accepted cases do not look at error.
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
}

// A result code is read as hex with or without 0x, or as a decimal in signed or unsigned 32-bit
// form: -2147024894 plus 2^32 is 2147942402, which is 0x80070002, so both decimals give the same
// bits.
TEST(BasicValues, ResultCodeNotations) {
  EXPECT_EQ(ParseHResult("0x80070002"), HRESULT::FromBits(0x80070002));
  EXPECT_EQ(ParseHResult("80070002"), HRESULT::FromBits(0x80070002));
  EXPECT_EQ(ParseHResult("E0000001"), HRESULT::FromBits(0xE0000001));
  EXPECT_EQ(ParseHResult("-2147024894"), HRESULT::FromBits(0x80070002));
  EXPECT_EQ(ParseHResult("2147942402"), HRESULT::FromBits(0x80070002));
  EXPECT_EQ(ParseHResult("0"), S_OK);
  // A value past 32 bits, one below the signed minimum, or a non-hex digit gives an empty result,
  // tested through its boolean conversion.
  EXPECT_FALSE(ParseHResult("0x100000000"));
  EXPECT_FALSE(ParseHResult("-2147483649"));
  EXPECT_FALSE(ParseHResult("8007000G"));
}

// Each entry joins a name, an init string and cr with '#'; the test expects the name to match
// whole, cr to be taken after the last '#', and init to be everything in between, so
// Modem#2#AT+CMGF=1;AT#X#1 gives init AT+CMGF=1;AT#X and cr 1.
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
  // A prefix of a name is no match either.
  EXPECT_FALSE(FindModem(list, "Gen"));
}

// Substring test for the checks below; an empty part is found in any string, so an empty
// expectation checks nothing.
bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Each case gives ExplainCallError an error name, the seconds the call took, the timeout and
// whether the call sends a message, then checks the error word, the exit status (3 when the server
// cannot be started or reached, 4 when it gave no answer) and a piece of the message and the
// remedy.
TEST(Explain, EachBusFailureGetsItsExitStatusAndRemedy) {
  // The registration command that the remedies are expected to quote when the server is missing,
  // cannot start or does not serve the call.
  constexpr char kReg[] = "/opt/x/libexec/TarvelSMSManager/TarvelSMSManager -RegServer";
  struct Case {
    const char* name;
    double seconds, timeout;
    bool sending;
    const char* error;
    int exit;
    const char* in_message;
    const char* in_remedy;
  };
  // NoReply is told apart by elapsed time: at the timeout (5 of 5 s, 2.5 of 2.5 s) it is a
  // time-out, and well before it (0.3 of 120 s) the server ended mid-call; with sending set, both
  // warn that the message may already be out.
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", 0, 5, false, "not-registered", 3,
       "not registered", kReg},
      {"org.freedesktop.DBus.Error.Spawn.ExecFailed", 0, 5, false, "start-failed", 3,
       "could not start", kReg},
      {"org.freedesktop.DBus.Error.Spawn.ChildExited", 0, 5, false, "start-failed", 3,
       "ended while starting", "ROZAzo.log"},
      {"org.freedesktop.systemd1.NoSuchUnit", 0, 5, false, "start-failed", 3, "systemd",
       "daemon-reload"},
      // sd-bus's own time-out, at --timeout: the send may have happened.
      {"org.freedesktop.DBus.Error.NoReply", 5.0, 5, true, "no-answer", 4,
       "did not answer within 5 s; the message may have gone out; see `tarvelsms messages`",
       "before you send it again"},
      {"org.freedesktop.DBus.Error.NoReply", 2.5, 2.5, false, "no-answer", 4,
       "did not answer within 2.5 s", "longer --timeout"},
      // The bus's NoReply long before --timeout: the server left mid-call.
      {"org.freedesktop.DBus.Error.NoReply", 0.3, 120, true, "no-answer", 4,
       "ended without answering", "before you send it again"},
      {"org.freedesktop.DBus.Error.UnknownMethod", 0, 5, false, "unreachable", 3,
       "does not serve this call", kReg},
      {"", 0, 5, false, "unreachable", 3, "cannot be reached", ""},
  };
  for (const Case& c : cases) {
    const Complaint got =
        ExplainCallError({c.name, "details", c.seconds, c.timeout}, c.sending, kReg);
    // The label carries the elapsed seconds as well, since several cases share the NoReply name.
    const std::string label = std::string(c.name) + " after " + std::to_string(c.seconds);
    EXPECT_EQ(got.error, c.error) << label;
    EXPECT_EQ(got.exit_status, c.exit) << label;
    EXPECT_TRUE(Contains(got.message, c.in_message)) << label << ": " << got.message;
    EXPECT_TRUE(Contains(got.remedy, c.in_remedy)) << label << ": " << got.remedy;
  }
  // A time-out on a call that sends nothing must not warn about a message going out.
  const Complaint timed_out =
      ExplainCallError({"org.freedesktop.DBus.Error.NoReply", "", 5, 5}, false, kReg);
  EXPECT_FALSE(Contains(timed_out.message, "message may have gone out")) << timed_out.message;
}

// NoSessionBus takes the bus address, the runtime directory and the system's error text; with
// neither set it says so, with an address it quotes it, and with only the runtime directory it
// names the path derived from it, e.g. /run/user/7 gives /run/user/7/bus.
TEST(Explain, NoSessionBusSaysWhereItLookedAndHowToGetOne) {
  const Complaint cron = NoSessionBus("", "", "No medium found");
  EXPECT_TRUE(Contains(cron.message, "neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR"));
  const Complaint at = NoSessionBus("unix:path=/x/bus", "/run/user/7", "No such file or directory");
  EXPECT_TRUE(Contains(at.message, "unix:path=/x/bus")) << at.message;
  EXPECT_TRUE(Contains(NoSessionBus("", "/run/user/7", "x").message, "/run/user/7/bus"));
  // Only the first two complaints get the exit status and remedy checks.
  for (const Complaint& c : {cron, at}) {
    EXPECT_EQ(c.exit_status, 3);
    EXPECT_TRUE(Contains(c.remedy, "dbus-run-session")) << c.remedy;
    EXPECT_TRUE(Contains(c.remedy, "loginctl enable-linger")) << c.remedy;
  }
}

// exists is how GuessServerPath learns of files; it is true for exactly the path in present, which
// is static so the capture-free lambda can read it, and each assignment sets up one layout.
TEST(Explain, ServerPathIsGuessedFromWhereTheClientLies) {
  static std::string present;
  auto exists = [](const std::string& p) { return p == present; };
  present = "/home/u/.local/libexec/TarvelSMSManager/TarvelSMSManager";
  // An install under a prefix: bin/tarvelsms leads to libexec/TarvelSMSManager under the same
  // prefix.
  EXPECT_EQ(GuessServerPath("/home/u/.local/bin/tarvelsms", exists), present);
  present = "/src/build/bin/TarvelSMSManager";  // a build tree: side by side
  EXPECT_EQ(GuessServerPath("/src/build/bin/tarvelsms", exists), present);
  present = "";
  // When nothing exists, the guess still falls back to the libexec path under the client's prefix.
  EXPECT_EQ(GuessServerPath("/usr/local/bin/tarvelsms", exists),
            "/usr/local/libexec/TarvelSMSManager/TarvelSMSManager");
}

// The context holds a member name, the port as the user gave it and an install directory with its
// trailing slash; RemedyFor picks its text by result code and fills in these values.
TEST(Explain, ResultRemediesNameThePathsInvolved) {
  ResultContext c{"TestPort", "ttyUSB9", "/opt/sms/libexec/TarvelSMSManager/"};
  // 0x80070002 is what HRESULT_FROM_WIN32(2) gives; for a bare port name the remedy names the
  // device under /dev and tarvelsms-devices.
  const std::string not_found = RemedyFor(HRESULT::FromBits(0x80070002), c);
  EXPECT_TRUE(Contains(not_found, "/dev/ttyUSB9")) << not_found;
  EXPECT_TRUE(Contains(not_found, "tarvelsms-devices")) << not_found;
  c.port = "/dev/serial/by-id/usb-x";  // a path is tried as it is
  // For a port already given as a path, the remedy must not contain the word tried.
  EXPECT_FALSE(Contains(RemedyFor(HRESULT::FromBits(0x80070002), c), "tried"));
  EXPECT_TRUE(Contains(RemedyFor(E_SMS_SETTINGS_NOT_SAVED, c),
                       "/opt/sms/libexec/TarvelSMSManager/ROZAzo.ini"));
  // The not-loaded remedy names the directory, without its trailing slash, as the one that must be
  // writable and suggests installing with --prefix ~/.local.
  const std::string not_loaded = RemedyFor(E_SMS_SETTINGS_NOT_LOADED, c);
  EXPECT_TRUE(Contains(not_loaded, "/opt/sms/libexec/TarvelSMSManager must be writable"))
      << not_loaded;
  EXPECT_TRUE(Contains(not_loaded, "--prefix ~/.local")) << not_loaded;
  // E_INVALIDARG gets a remedy that depends on the member: for a text send it points to PDU mode,
  // for a settings call to the init string.
  c.member = "SendTextMessage";
  EXPECT_TRUE(Contains(RemedyFor(E_INVALIDARG, c), "PDU mode carries any text"));
  c.member = "SetSettings3";
  EXPECT_TRUE(Contains(RemedyFor(E_INVALIDARG, c), "init string"));
}

// TextModeRefusal returns empty when text mode can carry the text, and otherwise names the first
// character it cannot carry, with its code point; with xon_xoff set, '_' is refused because its
// GSM code 0x11 is the XON control byte.
TEST(Explain, TextModeRefusalNamesTheFirstCharacterItCannotCarry) {
  struct Case {
    std::string text;
    bool xon_xoff;
    const char* why;  // "" when text mode carries it
  };
  // Some characters are in the default alphabet yet refused because their GSM code is a control
  // byte on the wire: Ξ is GSM 0x1A, Ctrl-Z, and ò is GSM 0x08, backspace; 160 characters pass,
  // and 161 are refused with the count.
  const Case cases[] = {
      {"Grüße, señor! 50£ @ 12:00", false, ""},
      {"a_b@example.com $5 {ok}", false, "\"{\" (U+007B) needs the GSM extension table"},
      {"Привет", false, "\"П\" (U+041F) is not in the GSM default alphabet"},
      {"1 \xCE\x9E 2", false, "Ctrl-Z on the wire"},  // Ξ
      {"pr\xC3\xB2", false, "backspace"},             // ò is GSM 0x08
      {"citt\xC3\xB2", false, "backspace"},           // ò
      {"a_b", false, ""},
      {"a_b", true, "\"_\" (U+005F) is code 0x11"},
      {"\xF0\x9F\x98\x80", false, "U+1F600"},  // outside the BMP: one character, named whole
      {"tab\there", false, "U+0009 is not"},
      {std::string(160, 'a'), false, ""},
      {std::string(161, 'a'), false, "161 characters"},
  };
  // An empty why means the text must pass; otherwise the refusal must contain that phrase.
  for (const Case& c : cases) {
    const std::string got = TextModeRefusal(c.text, c.xon_xoff);
    if (std::string(c.why).empty()) {
      EXPECT_EQ(got, "") << c.text;
    } else {
      EXPECT_TRUE(Contains(got, c.why)) << c.text << ": " << got;
    }
  }
  // The emoji is one code point but two UTF-16 units, so with ab the count is 2 + 2 = 4.
  EXPECT_EQ(Utf16Units("\xF0\x9F\x98\x80"
                       "ab"),
            4u);  // a surrogate pair counts twice
  // PDU mode never sends half a pair: the cut then keeps 69 units.
  EXPECT_EQ(PduSentUnits(std::string(69, 'a') + "\xF0\x9F\x98\x80"), 69u);
  // 68 a's plus the pair make 70 units and fit, so only b is cut; in the line before, 69 plus 2
  // would make 71, so the whole pair is dropped and 69 are kept.
  EXPECT_EQ(PduSentUnits(std::string(68, 'a') + "\xF0\x9F\x98\x80"
                                                "b"),
            70u);
  EXPECT_EQ(PduSentUnits("abc"), 3u);
}

// With the second argument true, NumberRefusal refuses service codes and numbers of more than 20
// digits; spaces, dashes, parentheses, slashes and dots between digits pass either way.
TEST(Explain, NumbersAsPeopleWriteThemAreNumbers) {
  for (const char* ok : {"+491701234567", "0170-1234567", "+49 (170) 123 4567", "0170/123.4567"}) {
    EXPECT_EQ(NumberRefusal(ok, false), "") << ok;
    EXPECT_EQ(NumberRefusal(ok, true), "") << ok;
  }
  // Empty, sign-only, separator-only, lettered and doubly signed numbers are refused either way.
  for (const char* bad : {"", "+", " - ", "0170 CALL ME", "++49"}) {
    EXPECT_NE(NumberRefusal(bad, false), "") << bad;
    EXPECT_NE(NumberRefusal(bad, true), "") << bad;
  }
  EXPECT_EQ(NumberRefusal("*100#", false), "");  // text mode passes service codes on
  EXPECT_NE(NumberRefusal("*100#", true), "");
  // A '+' and 21 digits is one digit over the strict limit, and the refusal says so.
  EXPECT_NE(NumberRefusal("+" + std::string(21, '1'), true).find("20 digits"), std::string::npos);
}

// A change with nothing set, or with only no_apply, is refused, and each field is tested at its
// bound: cr 0 fails and 2 passes, data bits 4 fail and 8 pass, baud rate 0 fails, an init string
// with a carriage return fails, and an empty port fails.
TEST(Explain, SettingsChangesAreCheckedBeforeAnyCall) {
  struct Case {
    SettingsChange change;
    const char* wrong;  // "" when fine
  };
  SettingsChange none;
  SettingsChange cr0, cr2, bits4, bits8, baud0, init_cr, empty_port, no_apply_only;
  cr0.cr = 0;
  cr2.cr = 2;
  bits4.data_bits = 4;
  bits8.data_bits = 8;
  baud0.baudrate = 0;
  init_cr.init = "AT+CMEE=1\rAT+CMGS=\"+1900\"";
  empty_port.port = "";
  no_apply_only.no_apply = true;
  const Case cases[] = {
      {none, "nothing to change"},    {no_apply_only, "nothing to change"},
      {cr0, "--cr takes 1"},          {cr2, ""},
      {bits4, "--data-bits takes 5"}, {bits8, ""},
      {baud0, "--baudrate"},          {init_cr, "--init cannot hold line ends"},
      {empty_port, "--port takes"},
  };
  for (const Case& c : cases) {
    const std::string got = CheckSettingsChange(c.change);
    if (std::string(c.wrong).empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(Contains(got, c.wrong)) << c.wrong << ": " << got;
    }
  }

  // CheckModemName takes the change, the server's modem list and the current modem name; an
  // unknown name is refused with a list of the names before each '#'.
  const std::vector<std::string> modems = {"Generic#AT+CMEE=1#1", "Other##2"};
  SettingsChange modem;
  modem.modem = "Nope";
  const std::string unknown = CheckModemName(modem, modems, "Generic");
  EXPECT_TRUE(Contains(unknown, "the modems are: Generic, Other")) << unknown;
  EXPECT_EQ(CheckModemName(modem, modems, "Nope"), "");  // the current one, even without a section
  modem.init = "ATZ";                                    // a new section with its init string
  EXPECT_EQ(CheckModemName(modem, modems, "Generic"), "");
  // A name already in the list needs no init string.
  modem.modem = "Other";
  modem.init.reset();
  EXPECT_EQ(CheckModemName(modem, modems, "Generic"), "");
}

// Builds a message record with three parts, a fixed id and number and the given state; only a
// failed state carries an error text, and refs and delivered fill references and delivered_parts.
Json Record(const std::string& state, bool report, std::vector<int> refs = {},
            unsigned delivered = 0) {
  return Json{{"id", "0123456789abcdef"},
              {"number", "+491701234567"},
              {"encoding", "ucs2"},
              {"parts", 3u},
              {"state", state},
              {"references", refs},
              {"attempts", 1u},
              {"error", state == "failed" ? "+CMS ERROR: 500" : ""},
              {"created", 1765000000000000},
              {"sent", 0},
              {"finished", 0},
              {"delivered_parts", delivered},
              {"delivery_report", report}};
}

// Outcome gives, for a record and the state waited for, whether the wait is over and the exit
// status: 0 on success or while waiting, 1 for failed, undeliverable or cancelled, and 4 for
// unknown, where the message may have gone out.
TEST(MessageView, WaitEndsWhereTheUserAskedAndExitsByTheOutcome) {
  struct Case {
    const char* state;
    bool report;
    WaitFor until;
    bool done;
    int exit;
  };
  const Case cases[] = {
      {"queued", false, WaitFor::Sent, false, 0},
      {"sending", false, WaitFor::Sent, false, 0},
      {"sent", false, WaitFor::Sent, true, 0},
      {"sent", true, WaitFor::Sent, true, 0},
      {"sent", true, WaitFor::Delivered, false, 0},  // reports still to come
      {"sent", false, WaitFor::Delivered, true, 0},  // none asked: sent is the end
      {"delivered", true, WaitFor::Delivered, true, 0},
      {"queued", false, WaitFor::None, true, 0},
      {"failed", false, WaitFor::Sent, true, 1},
      {"undeliverable", true, WaitFor::Delivered, true, 1},
      {"cancelled", false, WaitFor::Sent, true, 1},
      // The modem took a part and never answered: it may have gone out.
      {"unknown", false, WaitFor::Sent, true, 4},
  };
  for (const Case& c : cases) {
    const WaitOutcome o = Outcome(Record(c.state, c.report), c.until);
    EXPECT_EQ(o.done, c.done) << c.state << " " << static_cast<int>(c.until);
    EXPECT_EQ(o.exit_status, c.exit) << c.state;
    // Every failing outcome names the message id.
    if (c.exit != 0) {
      EXPECT_NE(o.message.find("0123456789abcdef"), std::string::npos) << o.message;
    }
  }
  // A failure's message also quotes the error text kept in the record.
  EXPECT_NE(Outcome(Record("failed", false), WaitFor::Sent).message.find("+CMS ERROR: 500"),
            std::string::npos);
  // A sent message is final only when no delivery report was asked.
  EXPECT_TRUE(IsFinal(Record("sent", false)));
  EXPECT_FALSE(IsFinal(Record("sent", true)));
}

// Accepted parts are counted as references received against parts, e.g. one reference of three
// parts gives 1/3, and delivered parts come from delivered_parts; the summary of the reported,
// delivered record adds the delivered count.
TEST(MessageView, ProgressAndSummaryCountPartsAndReferences) {
  EXPECT_EQ(ProgressText(Record("queued", false)), "queued");
  EXPECT_EQ(ProgressText(Record("sending", false, {12})), "sending: 1/3 parts accepted");
  EXPECT_EQ(ProgressText(Record("sent", true, {12, 13, 14}, 1)),
            "sent: 3/3 parts accepted, waiting for reports: 1/3 delivered");
  EXPECT_EQ(ProgressText(Record("delivered", true, {12, 13, 14}, 3)), "delivered: 3/3 parts");
  EXPECT_EQ(ProgressText(Record("failed", false)), "failed: +CMS ERROR: 500");
  EXPECT_EQ(SummaryText(Record("sent", false, {12, 13, 14})),
            "Message 0123456789abcdef sent: 3 parts (ucs2), references 12, 13, 14.");
  EXPECT_EQ(SummaryText(Record("delivered", true, {7, 8, 9}, 3)),
            "Message 0123456789abcdef delivered: 3 parts (ucs2), references 7, 8, 9; "
            "delivered 3/3.");
  // RecordText pads its labels to one column, shows - for a finished time of 0 and leaves out the
  // Reports line when no report was asked.
  const std::string shown = RecordText(Record("sent", false, {12, 13, 14}));
  EXPECT_NE(shown.find("References      12, 13, 14\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Finished        -\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Reports"), std::string::npos) << "no report was asked";
  Json reported = Record("sent", true, {12, 13, 14}, 1);
  // One status per part: 0 reads as delivered, 0x41 as failed and -1 as no report yet, each code
  // printed as two hex digits.
  reported["part_status"] = {0, 0x41, -1};
  reported["part_discharge"] = {0, 0, 0};
  const std::string with_reports = RecordText(reported);
  EXPECT_NE(
      with_reports.find("part 1 delivered (0x00); part 2 failed (0x41); part 3 no report yet"),
      std::string::npos)
      << with_reports;
}

// ListLine must be one line ending in its only newline: the text's newline becomes a blank, and
// the long text is cut with an ellipsis.
TEST(MessageView, ListLinesKeepLongTextsOnOneLine) {
  Json r = Record("sent", false);
  std::string text = "line one\nline two ";
  for (int i = 0; i < 10; ++i) text += "Привет ";
  r["text"] = text;
  const std::string line = ListLine(r);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // the newline in the text is a blank
  EXPECT_NE(line.find("line one line two"), std::string::npos) << line;
  EXPECT_NE(line.find("\u2026"), std::string::npos) << line;
}

// MessagesError maps the server's error names to an error word, exit status 1 and a remedy; the
// storage remedy puts ROZAzo.db in the given directory, and the invalid-arguments remedy mentions
// older.
TEST(MessageView, ApiErrorsSayWhatToDo) {
  struct Case {
    const char* name;
    const char* error;
    const char* in_remedy;
  };
  const Case cases[] = {
      {"TarvelSMSManager.Error.InvalidNumber", "invalid-number", "country code"},
      {"TarvelSMSManager.Error.InvalidText", "invalid-text", "ucs2"},
      {"TarvelSMSManager.Error.TooLong", "too-long", "--max-parts"},
      {"TarvelSMSManager.Error.UnknownMessage", "unknown-message", "tarvelsms messages"},
      {"TarvelSMSManager.Error.NotCancellable", "not-cancellable", "only a queued message"},
      {"TarvelSMSManager.Error.Storage", "storage", "/opt/sms/ROZAzo.db"},
      {"org.freedesktop.DBus.Error.InvalidArgs", "invalid-args", "older"},
  };
  for (const Case& c : cases) {
    const Complaint got = MessagesError(c.name, "details", "/opt/sms");
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.exit_status, 1) << c.name;
    EXPECT_NE(got.remedy.find(c.in_remedy), std::string::npos) << c.name << ": " << got.remedy;
  }
}

}  // namespace
}  // namespace tarvel::cli
