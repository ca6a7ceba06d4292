/*
 * Checks the SMS send path against a scripted modem: BuildSubmitPdu's hex and announced length,
 * the two number cleaners, CodeForTextMode's refusals, and SendTextMessage and SendPDUMessage end
 * to end. The send tests share ScriptSendModem, which answers each written line by its shape, and
 * Send, which picks the text or PDU call by Mode. A successful send is expected to write four
 * lines in order: character set, message format, AT+CMGS and the body ending in Ctrl-Z and CR. A
 * send stops at the first step whose answer is missing or ERROR, and refused input must leave the
 * port unwritten and the clock unslept.
 */
#include "modem/sms_send.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "scripted_port.h"

namespace tarvel {
namespace {

using testing::ScriptedLink;

// Concatenates n copies of s to build expected hex for long bodies; Repeat("0041", 70) gives 280
// hex digits, which is 140 bytes. An n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// --- The PDU builder.

struct PduCase {
  // Becomes the test's name through the name generator at the end of the table, so each row needs
  // a distinct name that gtest accepts.
  const char* name;
  // The number as BuildSubmitPdu takes it: digits only, with any '+' and separators already
  // removed.
  std::string digits;
  std::u16string text;
  std::string want_hex;
  // The announced length is the PDU's byte count minus its first byte.
  // "0021000A912143658709000806006100620063" has 38 hex digits, which is 19 bytes, so the length
  // is 18.
  int want_length;
};

class Pdu : public ::testing::TestWithParam<PduCase> {};

TEST_P(Pdu, HexAndAnnouncedLength) {
  const PduCase& c = GetParam();
  const SubmitPdu pdu = BuildSubmitPdu(c.digits, c.text);
  EXPECT_EQ(pdu.hex, c.want_hex);
  EXPECT_EQ(pdu.length, c.want_length);
}

// A 12-byte head shared by the rows for the number 1234567890. The digits appear swapped in pairs
// ("12" becomes "21" and so on). The rows append one user-data length byte and then the UTF-16
// units, each as four hex digits.
const std::string kHead10 =
    "0021000A912143658709"
    "0008";

// The worked rows for odd numbers and long texts. With 9 digits, the last pair is "F9", so an F
// fills the empty half. With an empty number and text, 8 bytes give length 7. At most 70 units go:
// 70 units give "8C" (140 bytes) and length 12 + 140, and the 71st unit is cut. A pair that ends
// at unit 70 (68 + 2) is kept. A pair that starts at unit 70 is dropped whole, leaving 69 units,
// 138 bytes and "8A".
INSTANTIATE_TEST_SUITE_P(
    Table, Pdu,
    ::testing::Values(PduCase{"TenDigits", "1234567890", u"abc",
                              "0021000A912143658709000806006100620063", 18},
                      PduCase{"OddDigitsEndInFiller", "123456789", u"abc",
                              "002100099121436587F9000806006100620063", 18},
                      PduCase{"EmptyNumberAndText", "", u"", "0021000091000800", 7},
                      PduCase{"OneDigit", "7", u"", "0021000191F7000800", 8},
                      PduCase{"UnitsAreUppercaseHexHighByteFirst", "1234567890", u"\u00e9\u20ac",
                              kHead10 + "04"
                                        "00E9"
                                        "20AC",
                              16},
                      PduCase{"SeventyUnitsFitWhole", "1234567890", std::u16string(70, u'A'),
                              kHead10 + "8C" + Repeat("0041", 70), 12 + 140},
                      PduCase{"SeventyFirstUnitIsCut", "1234567890", std::u16string(71, u'A'),
                              kHead10 + "8C" + Repeat("0041", 70), 12 + 140},
                      PduCase{"PairEndingAtUnitSeventyIsKept", "1234567890",
                              std::u16string(68, u'A') + u"\U0001F600",
                              kHead10 + "8C" + Repeat("0041", 68) + "D83DDE00", 12 + 140},
                      // Unit 70 is the first half of a pair: the half goes too.
                      PduCase{"HalfPairAtUnitSeventyIsDropped", "1234567890",
                              std::u16string(69, u'A') + u"\U0001F600",
                              kHead10 + "8A" + Repeat("0041", 69), 12 + 138}),
    [](const ::testing::TestParamInfo<PduCase>& info) { return std::string(info.param.name); });

// --- Number checks.

struct NumberCase {
  // input is the text as typed. text_ok and text_number are what CleanTextModeNumber returns and
  // writes, and pdu_ok and pdu_digits are the same for CleanPduNumber. Text mode keeps '+', '*'
  // and '#'. PDU mode drops '+' and refuses '*' and '#'.
  std::u16string input;
  bool text_ok;
  std::string text_number;
  bool pdu_ok;
  std::string pdu_digits;
};

// The rows show the accepted form. Blanks (tab included), '-', '(', ')', '.' and '/' are stripped
// between digits. A '+' is allowed once and only at the start. A no-break space, fullwidth digits,
// letters, quotes and control characters that could end or split an AT line are all refused, as is
// input with no digit left.
TEST(NumberCheck, NumbersAsPeopleWriteThemPassAndWhatIsNoNumberIsRefused) {
  const NumberCase cases[] = {
      {u"+49 170 1234", true, "+491701234", true, "491701234"},
      {u"  0170 12 ", true, "017012", true, "017012"},
      {u"0170-1234567", true, "01701234567", true, "01701234567"},
      {u"+49 (170) 123 4567", true, "+491701234567", true, "491701234567"},
      {u"0170/123.4567", true, "01701234567", true, "01701234567"},
      {u"(+49)\t170", true, "+49170", true, "49170"},
      {u"*100#", true, "*100#", false, ""},
      // Nothing left to send to.
      {u"", false, "", false, ""},
      {u"+", false, "", false, ""},
      {u" + ", false, "", false, ""},
      {u"-()./", false, "", false, ""},
      {u"*#", false, "", false, ""},
      {u"12\"3", false, "", false, ""},
      {u"123\r\nATD", false, "", false, ""},
      {u"12\x1A", false, "", false, ""},
      {u"12\x1B", false, "", false, ""},
      {u"1+2", false, "", false, ""},
      {u"++1", false, "", false, ""},
      {u"1-+2", false, "", false, ""},
      {u"12\u00a034", false, "", false, ""},    // no-break space is no blank
      {u"\uff11\uff12", false, "", false, ""},  // fullwidth digits
      {u"12a", false, "", false, ""},
  };
  for (const NumberCase& c : cases) {
    // Both outputs start as "unchanged" but are compared only when the cleaner accepts, so what a
    // refusal leaves in them is not checked.
    std::string text = "unchanged", pdu = "unchanged";
    // The cleaners take UTF-8 while the table holds UTF-16. The streamed input names the row that
    // failed.
    EXPECT_EQ(CleanTextModeNumber(ToUtf8(c.input), &text), c.text_ok) << ToUtf8(c.input);
    if (c.text_ok) {
      EXPECT_EQ(text, c.text_number);
    }
    EXPECT_EQ(CleanPduNumber(ToUtf8(c.input), &pdu), c.pdu_ok) << ToUtf8(c.input);
    if (c.pdu_ok) {
      EXPECT_EQ(pdu, c.pdu_digits);
    }
  }
}

// --- The sends over a scripted modem.

enum class Mode { Text, Pdu };
// None is the default that ScriptSendModem takes as no fault. Silent answers nothing, so the send
// must time out. Error answers a bare ERROR.
enum class Fault { None, Silent, Error };

// Answers like a modem that accepts everything, except at `fault_step` (1-4).
void ScriptSendModem(testing::ScriptedPort& port, int fault_step = 0, Fault fault = Fault::None) {
  // The lambda holds port by reference, so the port must outlive every send that uses it.
  // fault_step and fault are copied. Steps count written lines: 1 is the character set, 2 the
  // message format, 3 AT+CMGS and 4 the body. The step-failure test expects exactly `step` lines
  // written, and the default 0 matches no count once a line is out.
  port.respond = [&port, fault_step, fault](const std::string& line) -> std::vector<std::string> {
    if (static_cast<int>(port.written.size()) == fault_step) {
      if (fault == Fault::Silent) return {};
      if (fault == Fault::Error) return {"\r\nERROR\r\n"};
    }
    // A line ending in Ctrl-Z then CR is the message body. It is answered with a message reference
    // and OK, in two separate chunks.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\x1A\r") == 0)
      return {"\r\n+CMGS: 7\r\n", "\r\nOK\r\n"};
    // AT+CMGS= gets the "> " prompt, after which the body may follow. Any other line gets OK.
    if (line.rfind("AT+CMGS=", 0) == 0) return {"\r\n> "};
    return {"\r\nOK\r\n"};
  };
}

// Picks the text or PDU send by mode. The flags default to {1,1}, which the refusal test's log
// line reads as INI loaded and interface opened. The refusal test passes other pairs.
HRESULT Send(ScriptedLink& s, Mode mode, const std::u16string& number, const std::u16string& text,
             ManagerFlags flags = {1, 1}) {
  return mode == Mode::Text ? SendTextMessage(s.link, flags, number, text, 0)
                            : SendPDUMessage(s.link, flags, number, text);
}

TEST(TextSend, FourLinesWithBlanksRemovedFromTheNumber) {
  ScriptedLink s;
  ScriptSendModem(s.port);
  // Blanks go from the number but '+' stays, and the body's CR LF is written unchanged.
  EXPECT_EQ(Send(s, Mode::Text, u"+49 170 123 45", u"Hello\r\nyou"), S_OK);
  EXPECT_EQ(s.port.written,
            (std::vector<std::string>{"AT+CSCS=\"GSM\"\r", "AT+CMGF=1\r",
                                      "AT+CMGS=\"+4917012345\"\r", "Hello\r\nyou\x1A\r"}));
  // The client's line break is shown, never written: it would start a line of
  // the client's making in the log.
  EXPECT_EQ(s.log.lines.front(),
            "Info: SendTextMessage to Number:+49 170 123 45 Msg:Hello<CR><LF>you");
  // Index 10 is the fourth command's "sending" line. The log has one opening line, then three
  // lines per command (sending, waiting, answer), so 1 + 3·3 = 10.
  EXPECT_EQ(s.log.lines[10], "Info: sending AT command:Hello<CR><LF>you<CTRL-Z><CR>");
  // A clean four-step send logs 1 + 4·3 = 13 lines.
  EXPECT_EQ(s.log.lines.size(), 1u + 4 * 3);
}

// The rows cover an empty body (Ctrl-Z and CR alone), 160 characters (the most a text-mode message
// holds), a cut at the first NUL, and characters whose GSM codes differ from their text. "@"
// becomes 0x00, so the line is written by its length rather than up to the first zero byte.
TEST(TextSend, TextGoesOutAsGsmCodesWithItsLengthAndEndsAtItsFirstNul) {
  const struct {
    std::u16string text;
    std::string want_line;
    std::string want_logged;
  } cases[] = {
      {u"", "\x1A\r", "<CTRL-Z><CR>"},
      {std::u16string(160, u'x'), std::string(160, 'x') + "\x1A\r",
       std::string(160, 'x') + "<CTRL-Z><CR>"},
      // Without the cut the NUL would end the write before the Ctrl-Z and
      // leave the modem at its prompt.
      {std::u16string(u"ab\0cd", 5), "ab\x1A\r", "ab<CTRL-Z><CR>"},
      // The codes the modem reads, the text as the user wrote it in the log.
      {u"Gr\u00fc\u00dfe",
       "Gr\x7E\x1E"
       "e\x1A\r",
       "Gr\u00fc\u00dfe<CTRL-Z><CR>"},
      // "@" is 0x00: written with the line's length, not cut there.
      {u"@\u00a3$\u00e9_\u00c4!", std::string("\x00\x01\x02\x05\x11\x5B!\x1A\r", 9),
       "@\u00a3$\u00e9_\u00c4!<CTRL-Z><CR>"},
  };
  for (const auto& c : cases) {
    ScriptedLink s;
    ScriptSendModem(s.port);
    EXPECT_EQ(Send(s, Mode::Text, u"123", c.text), S_OK);
    // Asserted, not expected, so that back() below is never called on an empty vector.
    ASSERT_EQ(s.port.written.size(), 4u);
    EXPECT_EQ(s.port.written.back(), c.want_line);
    EXPECT_EQ(s.log.lines[10], "Info: sending AT command:" + c.want_logged);
  }
}

// '_' is GSM code 0x11, the XON byte. It is refused only when the port's handshake is XON/XOFF;
// without it, the 0x11 goes out inside the body.
TEST(TextSend, FlowControlCodesAreRefusedOnlyWhenThePortUsesXonXoff) {
  for (const std::int32_t handshake : {HandshakeNone, HandshakeRtsCts, HandshakeXonXoff}) {
    ScriptedLink s;
    ScriptSendModem(s.port);
    s.port.handshake = handshake;
    if (handshake == HandshakeXonXoff) {
      EXPECT_EQ(Send(s, Mode::Text, u"123", u"a_b"), E_INVALIDARG);
      // The refusal comes before the first command, so nothing reaches the port.
      EXPECT_TRUE(s.port.written.empty());
    } else {
      EXPECT_EQ(Send(s, Mode::Text, u"123", u"a_b"), S_OK);
      EXPECT_EQ(s.port.written.back(),
                "a\x11"
                "b\x1A\r");
    }
  }
}

// fault is empty for accepted text, otherwise the full reason. Characters that can be shown are
// quoted with their code point; a lone surrogate, a tab or a control character is named by its U+
// code alone. Each refusal ends by pointing to PDU mode, and a text over 160 characters is refused
// by its count.
TEST(TextModeCoding, CharactersTextModeCannotCarryAreRefusedByName) {
  const struct {
    std::u16string text;
    bool xon_xoff;
    const char* fault;  // "" when it goes
  } cases[] = {
      {u"Gr\u00fc\u00dfe, se\u00f1or! 50\u00a3 @ 12:00\r\n\u0394\u03a9", false, ""},
      {u"a_b \u0393", false, ""},
      {u"\u0416", false,
       "'\u0416' (U+0416) is not in the GSM default alphabet that text mode sends; PDU mode "
       "carries "
       "any text"},
      {u"ok \U0001F600", false,
       "'\U0001F600' (U+1F600) is not in the GSM default alphabet that text mode sends; PDU mode "
       "carries any text"},
      {u"x\xD800y", false,
       "U+D800 is not in the GSM default alphabet that text mode sends; PDU mode carries any text"},
      {u"tab\there", false,
       "U+0009 is not in the GSM default alphabet that text mode sends; PDU mode carries any text"},
      // Ctrl-Z and ESC typed as such: no GSM character either.
      {u"hi\x1A"
       u"AT+CMGD=1,4\r",
       false,
       "U+001A is not in the GSM default alphabet that text mode sends; PDU mode carries any text"},
      {u"hi\x1B", false,
       "U+001B is not in the GSM default alphabet that text mode sends; PDU mode carries any text"},
      {u"a_b@example.com $5 {ok}", false,
       "'{' (U+007B) needs the escape (0x1B) of the GSM extension table, and ESC cancels a "
       "text-mode message; PDU mode carries any text"},
      {u"1 \u039e 2", false,
       "'\u039e' (U+039E) is GSM code 0x1A, Ctrl-Z on the wire, which ends the message; PDU mode "
       "carries any text"},
      {u"citt\u00f2", false,
       "'\u00f2' (U+00F2) is GSM code 0x08, which the modem takes for a backspace; PDU mode "
       "carries any text"},
      {u"a_b", true,
       "'_' (U+005F) is GSM code 0x11, XON of the XON/XOFF handshake this port uses; PDU mode "
       "carries any text"},
      {u"\u0393", true,
       "'\u0393' (U+0393) is GSM code 0x13, XOFF of the XON/XOFF handshake this port uses; PDU "
       "mode carries any text"},
      {std::u16string(161, u'a'), false,
       "it has 161 characters and a text-mode message holds 160 (long messages come with the "
       "messages API)"},
  };
  for (const auto& c : cases) {
    // Only the fault string is checked here. The streamed text names the row that failed.
    EXPECT_EQ(CodeForTextMode(c.text, c.xon_xoff).fault, c.fault) << ToUtf8(c.text);
  }
  // Every character of the extension table is refused, each by name.
  for (const char16_t* ch : {u"\u20ac", u"[", u"]", u"{", u"}", u"|", u"~", u"^", u"\\", u"\f"}) {
    // Only the shared phrase is checked: each of the ten extension-table characters, form feed
    // included, must be refused for needing the escape.
    EXPECT_NE(CodeForTextMode(ch, false).fault.find("needs the escape (0x1B)"), std::string::npos)
        << ToUtf8(ch);
  }
}

TEST(PduSend, FourLinesWithPlusDroppedAndLengthAnnounced) {
  ScriptedLink s;
  ScriptSendModem(s.port);
  // '+' and the blank are dropped, the digits are swapped in pairs, and AT+CMGS announces the
  // 18-byte length rather than a number.
  EXPECT_EQ(Send(s, Mode::Pdu, u"+12345 67890", u"abc"), S_OK);
  EXPECT_EQ(s.port.written,
            (std::vector<std::string>{"AT+CSCS=\"UCS2\"\r", "AT+CMGF=0\r", "AT+CMGS=18\r",
                                      "0021000A912143658709000806006100620063\x1A\r"}));
  EXPECT_EQ(s.log.lines.front(), "Info: SendPDUMessage to Number:+12345 67890 Msg:abc");
  EXPECT_EQ(s.log.lines[10],
            "Info: sending AT command:0021000A912143658709000806006100620063<CTRL-Z><CR>");
}

TEST(PduSend, LogShowsTheWholeTextWhileThePduCarriesSeventyUnits) {
  ScriptedLink s;
  ScriptSendModem(s.port);
  // This makes 72 units: 70 'a', then 'b', then Ctrl-Z. The log shows all of them with Ctrl-Z as
  // <CTRL-Z>. The PDU holds only the first 70, so the Ctrl-Z at the end of written[3] is the
  // terminator alone.
  const std::u16string text = std::u16string(70, u'a') + u"b\x1A";
  EXPECT_EQ(Send(s, Mode::Pdu, u"1234567890", text), S_OK);
  EXPECT_EQ(s.log.lines.front(),
            "Info: SendPDUMessage to Number:1234567890 Msg:" + std::string(70, 'a') + "b<CTRL-Z>");
  // 152 is 12 head bytes plus 70 units × 2 bytes.
  EXPECT_EQ(s.port.written[2], "AT+CMGS=152\r");
  EXPECT_EQ(s.port.written[3], kHead10 + "8C" + Repeat("0061", 70) + "\x1A\r");
  EXPECT_EQ(s.log.lines.back(),
            "Warning: The text has 72 UTF-16 units and one PDU-mode message carries 70: only the "
            "first 70 were sent (long messages come with the messages API)");
}

TEST(PduSend, CutIsReportedOnlyWhenSomethingWasLeftOut) {
  const struct {
    std::u16string text;
    const char* warning;  // "" for none
  } cases[] = {
      {std::u16string(70, u'a'), ""},
      // Half a pair is never sent: 69 units go.
      {std::u16string(69, u'a') + u"\U0001F600",
       "Warning: The text has 71 UTF-16 units and one PDU-mode message carries 70: only the "
       "first 69 were sent (long messages come with the messages API)"},
  };
  for (const auto& c : cases) {
    ScriptedLink s;
    ScriptSendModem(s.port);
    EXPECT_EQ(Send(s, Mode::Pdu, u"1234567890", c.text), S_OK);
    // Only a last log line starting with "Warning: " counts as a warning. Otherwise it is compared
    // as "", so a row with no cut must not warn.
    const bool warned = s.log.lines.back().rfind("Warning: ", 0) == 0;
    EXPECT_EQ(warned ? s.log.lines.back() : "", c.warning);
  }
}

// Builds names such as "PduStep4Silent". Any fault other than Silent is named Error, which is
// enough because the table combines only Silent and Error.
std::string StepCaseName(const ::testing::TestParamInfo<std::tuple<Mode, int, Fault>>& info) {
  const Mode mode = std::get<0>(info.param);
  const int step = std::get<1>(info.param);
  const Fault fault = std::get<2>(info.param);
  return std::string(mode == Mode::Text ? "Text" : "Pdu") + "Step" + std::to_string(step) +
         (fault == Fault::Silent ? "Silent" : "Error");
}

class SendStepFailure : public ::testing::TestWithParam<std::tuple<Mode, int, Fault>> {};

TEST_P(SendStepFailure, FirstFailingStepEndsTheSend) {
  const auto [mode, step, fault] = GetParam();
  ScriptedLink s;
  ScriptSendModem(s.port, step, fault);
  // A silent step must end in the timeout code and an ERROR answer in the error code.
  const HRESULT want = fault == Fault::Silent ? E_MODEM_RESPONSE_TIMEOUT : E_MODEM_RESPONSE_ERROR;
  EXPECT_EQ(Send(s, mode, u"123", u"hi"), want);
  // The failing step's line was written and nothing after it.
  EXPECT_EQ(s.port.written.size(), static_cast<std::size_t>(step));
  // The body step waits 10000 ms for its answer; the three commands before it wait 500 ms each.
  const std::string last = fault == Fault::Error
                               ? "Error: Error response from modem: '<CR><LF>ERROR<CR><LF>'"
                           : step == 4 ? "Error: No response from modem for 10000 ms"
                                       : "Error: No response from modem for 500 ms";
  EXPECT_EQ(s.log.lines.back(), last);
}

// Combine gives 2 modes × 4 steps × 2 faults = 16 cases; Range(1, 5) yields 1 to 4.
INSTANTIATE_TEST_SUITE_P(Table, SendStepFailure,
                         ::testing::Combine(::testing::Values(Mode::Text, Mode::Pdu),
                                            ::testing::Range(1, 5),
                                            ::testing::Values(Fault::Silent, Fault::Error)),
                         StepCaseName);

TEST(SendRefusal, NotInitialisedSendsNothingAndLogsBothFlags) {
  // Each pair has at least one flag at 0; only {1,1} lets a send start.
  const ManagerFlags cases[] = {{0, 0}, {1, 0}, {0, 1}};
  for (Mode mode : {Mode::Text, Mode::Pdu}) {
    for (const ManagerFlags& flags : cases) {
      ScriptedLink s;
      ScriptSendModem(s.port);
      EXPECT_EQ(Send(s, mode, u"1 2", u"hi", flags), E_SMS_NOT_INITIALIZED);
      EXPECT_TRUE(s.port.written.empty());
      // No sleep shows the refusal came before any wait for the modem.
      EXPECT_EQ(s.clock.sleeps, 0);
      const std::string first = mode == Mode::Text ? "Info: SendTextMessage to Number:1 2 Msg:hi"
                                                   : "Info: SendPDUMessage to Number:1 2 Msg:hi";
      EXPECT_EQ(
          s.log.lines,
          (std::vector<std::string>{
              first, Format("Error: RIZUruder not initialized (INI loaded:%d Interface opened:%d)",
                            flags.IsINIFileLoad, flags.IsPortInit)}));
    }
  }
}

// Text mode takes '*' and '#' but PDU mode refuses them. More than 20 digits is refused with its
// own reason; "+123456789012345678901" has 21 digits. Control characters are logged as <CR><LF>,
// <CTRL-Z> or <0x01>, and a refused text repeats CodeForTextMode's reason followed by "; nothing
// sent".
TEST(SendRefusal, InjectionAttemptsSendNothing) {
  const struct {
    Mode mode;
    std::u16string number;
    std::u16string text;
    const char* want_log;
  } cases[] = {
      {Mode::Text, u"123\";+CMGD=1,4;\"", u"hi",
       "Error: Refused phone number '123\";+CMGD=1,4;\"': a number is an optional leading '+' "
       "and digits, '*' or '#', with blanks, '-', '(', ')', '.' or '/' between them if you like; "
       "nothing sent"},
      {Mode::Text, u"123\r\nATD555;", u"hi",
       "Error: Refused phone number '123<CR><LF>ATD555;': a number is an optional leading '+' "
       "and digits, '*' or '#', with blanks, '-', '(', ')', '.' or '/' between them if you like; "
       "nothing sent"},
      {Mode::Text, u" + ", u"hi",
       "Error: Refused phone number ' + ': a number is an optional leading '+' and digits, '*' "
       "or '#', with blanks, '-', '(', ')', '.' or '/' between them if you like; nothing sent"},
      {Mode::Text, u"+123456789012345678901", u"hi",
       "Error: Refused phone number '+123456789012345678901': an address holds at most 20 "
       "digits; nothing sent"},
      {Mode::Text, u"123",
       u"hi\x1A"
       u"AT+CMGD=1,4\r",
       "Error: Refused message text: U+001A is not in the GSM default alphabet that text mode "
       "sends; PDU mode carries any text; nothing sent"},
      {Mode::Text, u"123", u"{ok}",
       "Error: Refused message text: '{' (U+007B) needs the escape (0x1B) of the GSM extension "
       "table, and ESC cancels a text-mode message; PDU mode carries any text; nothing sent"},
      {Mode::Pdu, u"*100#", u"hi",
       "Error: Refused phone number '*100#': PDU mode takes an optional leading '+' and digits, "
       "with blanks, '-', '(', ')', '.' or '/' between them if you like; nothing sent"},
      {Mode::Pdu, u"123456789012345678901", u"hi",
       "Error: Refused phone number '123456789012345678901': a PDU address holds at most 20 "
       "digits; nothing sent"},
      {Mode::Pdu, u"12\x1A\x01", u"hi",
       "Error: Refused phone number '12<CTRL-Z><0x01>': PDU mode takes an optional leading '+' "
       "and digits, with blanks, '-', '(', ')', '.' or '/' between them if you like; nothing "
       "sent"},
      {Mode::Pdu, u"", u"hi",
       "Error: Refused phone number '': PDU mode takes an optional leading '+' and digits, with "
       "blanks, '-', '(', ')', '.' or '/' between them if you like; nothing sent"},
  };
  for (const auto& c : cases) {
    ScriptedLink s;
    ScriptSendModem(s.port);
    // Every row must be refused as invalid input before any line is written or any sleep is taken.
    EXPECT_EQ(Send(s, c.mode, c.number, c.text), E_INVALIDARG);
    EXPECT_TRUE(s.port.written.empty());
    EXPECT_EQ(s.clock.sleeps, 0);
    EXPECT_EQ(s.log.lines.back(), c.want_log);
  }
}

}  // namespace
}  // namespace tarvel
