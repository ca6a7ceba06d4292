#include "common/text.h"

#include <gtest/gtest.h>

#include "common/hresult.h"

namespace tarvel {
namespace {

TEST(Text, Utf16RoundTripsThroughUtf8) {
  const std::u16string cases[] = {u"", u"abc", u"Grüße", u"Привет", u"日本語", u"smile \U0001F600!"};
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
  EXPECT_EQ(ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");  // truncated sequence
  EXPECT_EQ(ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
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
