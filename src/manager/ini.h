// ROZAzo.ini: our own reader and writer of the INI text format.
//
// IniText holds a parsed file as its lines, so that a rewrite changes only the
// lines it must: every comment, blank line, unknown key and unknown section is
// written back as it was read. The rules, which follow the profile functions
// the settings were first kept with:
//   - UTF-8 text; CRLF and LF line ends are both read, LF is written; a UTF-8
//     byte order mark is skipped when reading and kept when writing.
//   - A section starts at a line "[name]" (blanks around the line and inside
//     the brackets ignored; the name ends at the first "]"). A key line inside
//     a section is "key=value"; key and value are trimmed of blanks (space,
//     tab). Lines starting with ";" or "#", lines without "=", and lines before
//     the first section belong to no key and are kept untouched.
//   - Section and key names match without regard to ASCII case. When a section
//     or a key appears twice, the first one is read and written; the later
//     ones are kept but never seen.
//   - Set() replaces an existing key's line in place (as "key=value", with the
//     key spelt as in the file), adds a missing key after the last key of its
//     section (after its last non-blank line when it has no key yet), and a
//     missing section at the end of the file.
//     A value can never add lines: CR and LF in it are written as blanks and
//     it ends at its first NUL.
//
// The profile-style reads on top (ProfileSectionNames, ProfileString,
// ProfileInt) work in UTF-16 and apply the size limits the settings code was
// designed around: 1023 characters of a value and a section-name list of 1024
// characters, terminators included.
//
// The "no sharing" open at the end acts on a path; the manager owns the
// descriptor only for the moment of each call. Reading and replacing the whole
// file are common/files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/hresult.h"

namespace tarvel {

class IniText {
 public:
  IniText() = default;
  explicit IniText(std::string_view text);

  // Distinct section names (compared without ASCII case) in file order, spelt
  // as at their first appearance. A section with an empty name is left out.
  std::vector<std::string> SectionNames() const;

  // The trimmed value of the first `key` in the first `section`; nothing when
  // either is missing. A present key with nothing after "=" gives "".
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // Sets `key` of `section` to `value`, as described above. Returns false, and
  // changes nothing, for names that the format cannot hold (a section name with
  // "]" or a line break, an empty key or one with "=" or a line break).
  bool Set(std::string_view section, std::string_view key, std::string_view value);

  // The file as text: every line ended by LF.
  std::string Text() const;

 private:
  enum class Kind { Other, Section, Key };
  struct Line {
    std::string text;  // without its line end
    Kind kind = Kind::Other;
    std::string name;   // section name or key, trimmed
    std::string value;  // key lines only, trimmed
  };
  static Line Classify(std::string text, bool in_section);
  // Index of the first section header matching `section`, or lines_.size().
  // Looked up in section_index_, so that reading a file of many sections
  // stays linear in its size.
  std::size_t FindSection(std::string_view section) const;
  // One past the last line of the section whose header is at `header`.
  std::size_t SectionEnd(std::size_t header) const;

  std::vector<Line> lines_;
  bool bom_ = false;
  // Upper-cased section name -> its first header line; made on first use and
  // dropped when a line is inserted.
  mutable std::unordered_map<std::string, std::size_t> section_index_;
  mutable bool indexed_ = false;
};

// Decimal reading of a number: blanks, an optional sign, then the leading
// digits ("12abc" is 12); no digits at all is 0 ("abc", "-", "0x10" is 0).
// Values beyond the 32-bit range are clamped to INT32_MIN / INT32_MAX, as
// strtol clamps, rather than wrapped into an unrelated number.
std::int32_t ParseIniInt(std::string_view text);

// How much of a value a read keeps, in UTF-16 units; a surrogate pair that
// would be split at the cut is dropped whole.
inline constexpr std::size_t kIniMaxValueChars = 1023;
// The size of the section-name list, in UTF-16 units: each name with its
// terminator, then one final terminator.
inline constexpr std::size_t kIniSectionListChars = 1024;

// The section names that fit wholly into the list; the first name that does
// not fit and every name after it are left out (never a cut-off name).
std::vector<std::u16string> ProfileSectionNames(const IniText& ini);

// The value of the key, cut to kIniMaxValueChars, or `fallback` when the
// section or key is missing. Its length is the "count" the settings code tests.
std::u16string ProfileString(const IniText& ini, std::string_view section, std::string_view key,
                             std::u16string_view fallback);

// The value read by ParseIniInt, or `fallback` when the section or key is
// missing or the value is empty.
std::int32_t ProfileInt(const IniText& ini, std::string_view section, std::string_view key,
                        std::int32_t fallback);

// --- Files.

// Opens `path` for reading, creating it empty with mode 0600 if it does not
// exist, and takes flock(LOCK_EX|LOCK_NB) on it: the "no sharing" open. On
// success *fd holds the descriptor, which the caller closes. A lock held by
// someone else is 32 (sharing violation); anything but a regular file (a
// link, a FIFO, a device) is 5; other failures are errno mapped through
// Win32CodeFromErrno (a path that cannot be created is 2 or 5).
Win32Code OpenIniExclusive(const std::string& path, int* fd);

}  // namespace tarvel
