/*
 * Parses INI text into a list of lines, each tagged as section header, key or other, and edits
 * that list in place, so writing it back with Text() reproduces every untouched line. The
 * constructor splits the text at LF and drops a trailing CR. Get and Set find a section through
 * FindSection's lazily built index, then scan up to SectionEnd. Set drops the index whenever it
 * adds lines, because adding lines shifts stored positions or adds headers. The profile reads
 * convert Get and SectionNames results to UTF-16 and cut them to the header's limits, and
 * OpenIniExclusive takes a non-blocking flock on the file.
 */
#include "manager/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_set>

#include "common/files.h"
#include "common/text.h"

namespace tarvel {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

// Keeps at most `limit` UTF-16 units without splitting a surrogate pair.
std::u16string CutUtf16(std::u16string s, std::size_t limit) {
  if (s.size() > limit) {
    std::size_t n = limit;
    // When the last kept unit is a high surrogate, its low half would be cut off, so both go: with
    // limit 1023 and a high surrogate at s[1022], 1022 units stay.
    if (n > 0 && IsHighSurrogate(s[n - 1])) --n;
    s.resize(n);
  }
  return s;
}

}  // namespace

// --- IniText.

IniText::Line IniText::Classify(std::string text, bool in_section) {
  Line line;
  const std::string_view t = Trim(text);
  if (!t.empty() && t.front() == '[') {
    const std::size_t close = t.find(']');
    if (close != std::string_view::npos) {
      line.kind = Kind::Section;
      // For "[ab]" close is 3 and the name is "ab"; "[]" gives an empty name, which SectionNames
      // skips. Anything after the first "]" is ignored.
      line.name = std::string(Trim(t.substr(1, close - 1)));
    }
  } else if (in_section && !t.empty() && t.front() != ';' && t.front() != '#') {
    const std::size_t eq = t.find('=');
    // A line such as "=x", whose key would be empty, stays Other.
    if (eq != std::string_view::npos && !Trim(t.substr(0, eq)).empty()) {
      line.kind = Kind::Key;
      line.name = std::string(Trim(t.substr(0, eq)));
      line.value = std::string(Trim(t.substr(eq + 1)));
    }
  }
  line.text = std::move(text);
  return line;
}

IniText::IniText(std::string_view text) {
  if (text.starts_with(kBom)) {
    bom_ = true;
    text.remove_prefix(kBom.size());
  }
  bool in_section = false;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view raw = text.substr(0, lf);
    // Without a further LF the rest is one last line. A final LF ends the loop without adding an
    // empty line, and Text() restores it by ending every line with LF.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    lines_.push_back(Classify(std::string(raw), in_section));
    // Once a header has been seen this stays true, so lines before the first header are never
    // keys.
    if (lines_.back().kind == Kind::Section) in_section = true;
  }
}

std::size_t IniText::FindSection(std::string_view section) const {
  if (!indexed_) {
    section_index_.clear();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      // try_emplace keeps the first header of a repeated name, so later duplicates are never
      // found.
      if (lines_[i].kind == Kind::Section)
        section_index_.try_emplace(UpperAscii(lines_[i].name), i);
    }
    indexed_ = true;
  }
  const auto it = section_index_.find(UpperAscii(section));
  // lines_.size() is the "not found" result that Get and Set test for.
  return it == section_index_.end() ? lines_.size() : it->second;
}

std::size_t IniText::SectionEnd(std::size_t header) const {
  std::size_t end = header + 1;
  while (end < lines_.size() && lines_[end].kind != Kind::Section) ++end;
  return end;
}

std::vector<std::string> IniText::SectionNames() const {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const Line& line : lines_) {
    if (line.kind != Kind::Section || line.name.empty()) continue;
    // insert fails for a name already seen in any ASCII case, so only its first spelling is
    // listed.
    if (seen.insert(UpperAscii(line.name)).second) names.push_back(line.name);
  }
  return names;
}

std::optional<std::string> IniText::Get(std::string_view section, std::string_view key) const {
  const std::size_t header = FindSection(section);
  if (header == lines_.size()) return std::nullopt;
  const std::size_t end = SectionEnd(header);
  for (std::size_t i = header + 1; i < end; ++i) {
    if (lines_[i].kind == Kind::Key && EqualAsciiNoCase(lines_[i].name, key))
      return lines_[i].value;
  }
  return std::nullopt;
}

bool IniText::Set(std::string_view section, std::string_view key, std::string_view value) {
  section = Trim(section);
  key = Trim(key);
  if (section.empty() || HasLineBreak(section) || section.find(']') != std::string_view::npos) {
    return false;
  }
  if (key.empty() || HasLineBreak(key) || key.find('=') != std::string_view::npos) return false;
  // A line break in a value would let it add keys or sections of its own.
  std::string clean(value.substr(0, value.find('\0')));
  for (char& c : clean) {
    if (c == '\r' || c == '\n') c = ' ';
  }

  const std::size_t header = FindSection(section);
  if (header == lines_.size()) {
    // The new section goes at the end of the file. The index is reset so that the next lookup
    // finds this header.
    lines_.push_back(Classify("[" + std::string(section) + "]", true));
    lines_.push_back(Classify(std::string(key) + "=" + clean, true));
    indexed_ = false;
    return true;
  }
  const std::size_t end = SectionEnd(header);
  // A new key goes after the section's last key, so that a comment written
  // above the next section stays with it; a section without keys gets it
  // after its last non-blank line.
  std::size_t last_key = 0;
  std::size_t last_filled = header;
  for (std::size_t i = header + 1; i < end; ++i) {
    Line& line = lines_[i];
    if (line.kind == Kind::Key && EqualAsciiNoCase(line.name, key)) {
      // The key is rebuilt with its spelling from the file, and the line count is unchanged, so
      // the index stays valid.
      line = Classify(line.name + "=" + clean, true);
      return true;
    }
    if (line.kind == Kind::Key) last_key = i;
    // Comment lines count as filled, so a section that has only comments gets the new key below
    // them.
    if (!Trim(line.text).empty()) last_filled = i;
  }
  // Zero can never be a key line here, because keys lie after the header, so it means "no key".
  // Example: header at 4, keys at 5 and 6, a comment at 7: the key is inserted at 7, ahead of the
  // comment.
  const std::size_t after = last_key != 0 ? last_key : last_filled;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after + 1),
                Classify(std::string(key) + "=" + clean, true));
  // The insertion shifts every later header, so the stored indices are stale.
  indexed_ = false;
  return true;
}

std::string IniText::Text() const {
  std::string out;
  if (bom_) out.append(kBom);
  for (const Line& line : lines_) {
    out.append(line.text);
    out.push_back('\n');
  }
  return out;
}

// --- Numbers and the profile-style reads.

std::int32_t ParseIniInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated in 64 bits and held at 2^31 once past it, so any run of digits
  // ends in range for the clamp below.
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Capping at 2^31 lets "-2147483648" negate to INT32_MIN exactly, while "99999999999" caps at
    // 2^31 and is then clamped to INT32_MAX below.
    if (magnitude > std::int64_t{INT32_MAX} + 1) magnitude = std::int64_t{INT32_MAX} + 1;
  }
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

std::vector<std::u16string> ProfileSectionNames(const IniText& ini) {
  std::vector<std::u16string> names;
  // Example: a 10-unit name takes 11 units with its terminator. The loop stops at the first name
  // that would push the total past 1024; it does not skip over that name.
  std::size_t used = 1;  // the list's final terminator
  for (const std::string& name : ini.SectionNames()) {
    std::u16string wide = ToUtf16(name);
    if (used + wide.size() + 1 > kIniSectionListChars) break;
    used += wide.size() + 1;
    names.push_back(std::move(wide));
  }
  return names;
}

std::u16string ProfileString(const IniText& ini, std::string_view section, std::string_view key,
                             std::u16string_view fallback) {
  const std::optional<std::string> value = ini.Get(section, key);
  // The fallback is cut to the same limit as a value read from the file.
  if (!value) return CutUtf16(std::u16string(fallback), kIniMaxValueChars);
  return CutUtf16(ToUtf16(*value), kIniMaxValueChars);
}

std::int32_t ProfileInt(const IniText& ini, std::string_view section, std::string_view key,
                        std::int32_t fallback) {
  const std::optional<std::string> value = ini.Get(section, key);
  // Unlike ProfileString, which returns "" for an empty value, an empty value here gives the
  // fallback.
  if (!value || value->empty()) return fallback;
  return ParseIniInt(*value);
}

// --- Files.

Win32Code OpenIniExclusive(const std::string& path, int* fd) {
  *fd = -1;
  // Only a regular file: a link, a FIFO (open and read would block every
  // client) or a device is access denied.
  int f = -1;
  if (const Win32Code code = OpenRegularFile(path, O_RDONLY | O_CREAT, 0600, &f); code != 0) {
    return code;
  }
  // With LOCK_NB, a lock held by another open fails at once with EWOULDBLOCK instead of waiting.
  if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved first because close() may overwrite it.
    const int err = errno;
    ::close(f);
    return err == EWOULDBLOCK ? win32::kSharingViolation : Win32CodeFromErrno(err);
  }
  *fd = f;
  return win32::kSuccess;
}

}  // namespace tarvel
