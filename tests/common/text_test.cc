#include "common/text.h"

#include <gtest/gtest.h>

#include "common/hresult.h"

namespace tarvel {
namespace {

TEST(Text, Utf16RoundTripsThroughUtf8) {
  const std::u16string cases[] = {u"",       u"abc",    u"Grüße",
                                  u"Привет", u"日本語", u"smile \U0001F600!"};
  for (const auto& s : cases) EXPECT_EQ(ToUtf16(ToUtf8(s)), s);
  EXPECT_EQ(ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Text, LoneSurrogateBecomesDefaultCharacter) {
  std::u16string lone = u"a";
  lone.push_back(0xD83D);
  lone.push_back(u'b');
  EXPECT_EQ(ToUtf8(lone), "a?b");
}

TEST(Text, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(ToUtf16("a\xFF"
                    "b"),
            u"a\uFFFDb");
  EXPECT_EQ(ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");            // truncated sequence
  EXPECT_EQ(ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
}

// An install directory named in another encoding made every Init fail: the
// path went through UTF-16 and came back as other bytes.
TEST(Text, PathsRoundTripThroughWideStringsByteForByte) {
  const std::string cases[] = {"/opt/Grüße/ROZAzo.ini", "/opt/\xFF\xFE latin1 \xE9t\xE9/x",
                               "/tmp/\xE2\x82/\xED\xA0\x80", "/u/\xF0\x90\x82\x80\x80"};
  for (const std::string& path : cases) EXPECT_EQ(PathToBytes(PathToWide(path)), path) << path;
  EXPECT_EQ(PathToWide("/opt/Grüße"), ToUtf16("/opt/Grüße"));
}

// One client can neither forge a log line nor push the history out with one
// huge string.
TEST(Text, ClientStringsAreQuotedVisiblyAndCutAtAThousandCharacters) {
  EXPECT_EQ(QuoteForLog("hi\r\n(01/01/2020 00:00:00) Info: forged\x1B\x01"),
            "hi<CR><LF>(01/01/2020 00:00:00) Info: forged<ESC><0x01>");
  EXPECT_EQ(QuoteForLog(std::string(1000, 'a')), std::string(1000, 'a'));
  EXPECT_EQ(QuoteForLog(std::string(1100000, 'a')), std::string(1000, 'a') + "... (1099000 more)");
  // Characters of the client's string, not bytes, and never half of one.
  std::string accents;
  for (int i = 0; i < 1001; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(QuoteForLog(accents), accents.substr(0, 2000) + "... (1 more)");
  EXPECT_EQ(QuoteForLog(std::string(1000, 'a') + "\r\n"), std::string(1000, 'a') + "... (2 more)");
  EXPECT_EQ(QuoteForLog(std::string(999, 'a') + "\r\n"),
            std::string(999, 'a') + "<CR>... (1 more)");
}

TEST(Text, UpperAsciiKeepsMultibyteBytes) {
  EXPECT_EQ(UpperAscii("+cmgs: 12 ok é"), "+CMGS: 12 OK é");
}

TEST(HResult, Win32CodesConvertAndNonPositivePassUnchanged) {
  EXPECT_EQ(HRESULT_FROM_WIN32(2).Bits(), 0x80070002u);
  EXPECT_EQ(HRESULT_FROM_WIN32(7011), E_MODEM_RESPONSE_ERROR);
  EXPECT_EQ(HRESULT_FROM_WIN32(0x12345).Bits(), 0x80072345u);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(HRESULT_FROM_WIN32(E_INVALIDARG.value), E_INVALIDARG);
  EXPECT_EQ(ToHex(E_SMS_NOT_INITIALIZED), "0xE0000001");
  EXPECT_EQ(E_MODEM_RESPONSE_TIMEOUT.value, -2147017884);
  EXPECT_EQ(DescribeHResult(E_INVALIDARG).name, "E_INVALIDARG");
}

}  // namespace
}  // namespace tarvel
