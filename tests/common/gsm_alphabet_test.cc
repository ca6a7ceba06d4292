/*
 * Checks the GSM 7-bit default alphabet and its extension table in both directions. GsmDefaultChar
 * and GsmDefaultCode must undo each other over codes 0 to 127, with 0x1B reserved as the escape.
 * GsmDefaultCode returns -1 for any character outside the default table. GsmExtensionCode and
 * GsmExtensionChar cover exactly ten characters, and none of those ten has a default code.
 */
#include "common/gsm_alphabet.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvel {
namespace {

TEST(GsmAlphabet, EveryDefaultCodeMapsBackToItselfAndEscapeHasNoCharacter) {
  std::set<char32_t> seen;
  for (int code = 0; code < 128; ++code) {
    const char32_t cp = GsmDefaultChar(static_cast<std::uint8_t>(code));
    // 0x1B is the escape into the extension table, so it maps to no character, 0.
    if (code == 0x1B) {
      EXPECT_EQ(static_cast<std::uint32_t>(cp), 0U);
      continue;
    }
    EXPECT_NE(static_cast<std::uint32_t>(cp), 0U) << "code " << code;
    EXPECT_EQ(GsmDefaultCode(cp), code) << "code " << code;
    // insert reports false for a character already seen, which would mean two codes share one
    // character.
    EXPECT_TRUE(seen.insert(cp).second)
        << "two codes for U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
}

// The places where the table leaves ASCII order, where a shifted row would
// show first.
TEST(GsmAlphabet, CharactersWhereTheTableLeavesAsciiHaveTheirStandardCodes) {
  const struct {
    char32_t cp;
    int code;
  } cases[] = {
      {U'@', 0x00},      {U'\u00A3', 0x01}, {U'$', 0x02},      {U'\u00E8', 0x04}, {U'\u00C7', 0x09},
      {U'\n', 0x0A},     {U'\r', 0x0D},     {U'\u00E5', 0x0F}, {U'\u0394', 0x10}, {U'_', 0x11},
      {U'\u039E', 0x1A}, {U'\u00C6', 0x1C}, {U'\u00C9', 0x1F}, {U' ', 0x20},      {U'\u00A4', 0x24},
      {U'\u00A1', 0x40}, {U'A', 0x41},      {U'\u00C4', 0x5B}, {U'\u00A7', 0x5F}, {U'\u00BF', 0x60},
      {U'z', 0x7A},      {U'\u00E4', 0x7B}, {U'\u00E0', 0x7F},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GsmDefaultCode(c.cp), c.code) << "U+" << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}

TEST(GsmAlphabet, CharactersOutsideTheDefaultAlphabetHaveNoCode) {
  // NUL and ESC are codes, not characters; the extension characters need an
  // escape; lower-case c-cedilla, the grave accent and Greek letters shaped
  // like Latin ones are simply absent.
  for (char32_t cp : {U'\0', U'\x1B', U'`', U'\u00E7', U'\u0391', U'\u03B1', U'[', U'\u20AC', U'\f',
                      U'\u0416', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    // A lone surrogate and a value past U+10FFFF are no characters at all and get -1 too.
    EXPECT_EQ(GsmDefaultCode(cp), -1) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(GsmAlphabet, ExtensionTableHasItsTenCharactersBothWays) {
  const struct {
    char32_t cp;
    int code;
  } cases[] = {
      {U'\f', 0x0A}, {U'^', 0x14}, {U'{', 0x28}, {U'}', 0x29}, {U'\\', 0x2F},
      {U'[', 0x3C},  {U'~', 0x3D}, {U']', 0x3E}, {U'|', 0x40}, {U'\u20AC', 0x65},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GsmExtensionCode(c.cp), c.code)
        << "U+" << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(static_cast<std::uint32_t>(GsmExtensionChar(static_cast<std::uint8_t>(c.code))),
              static_cast<std::uint32_t>(c.cp));
    EXPECT_EQ(GsmDefaultCode(c.cp), -1) << "U+" << std::hex << static_cast<std::uint32_t>(c.cp);
  }
  int with_character = 0;
  // All 256 byte values are scanned, so codes above 127 and the reserved ones must map to 0.
  for (int code = 0; code < 256; ++code) {
    if (GsmExtensionChar(static_cast<std::uint8_t>(code)) != 0) ++with_character;
  }
  EXPECT_EQ(with_character, 10) << "a reserved extension code maps to a character";
  // Characters of the default alphabet have no extension code.
  EXPECT_EQ(GsmExtensionCode(U'A'), -1);
  EXPECT_EQ(GsmExtensionCode(U'@'), -1);
}

}  // namespace
}  // namespace tarvel
