// The settings file reader and writer fed with arbitrary file contents.
//
// Beyond "no crash, no undefined behaviour", the properties the settings code
// relies on:
//   - a value written with Set reads back as written (cut at NUL, line breaks
//     as blanks, trimmed), before and after the text is written out and read
//     again, and no other key of any section changes;
//   - writing out and reading back keeps every value the reader returned;
//   - the profile-style reads keep to their limits without cutting a name or
//     splitting a surrogate pair.
// The keys written are the manager's own; sections and values come from the
// file, so the fuzzer controls them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "fuzz_support.h"
#include "manager/ini.h"

namespace {

using tarvel::IniText;
using tarvel::fuzz::Printable;

constexpr std::string_view kKeys[] = {"Current Modem",   "Port",     "Baudrate",    "DataBits",
                                      "Parity",          "StopBits", "Handshaking", "ReadTimeout",
                                      "SMSCharacterSet", "CR",       "Init"};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What Get returns after Set(value): cut at NUL, CR and LF as blanks, trimmed.
std::string AsWritten(std::string_view value) {
  std::string v(value.substr(0, value.find('\0')));
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(TrimBlanks(v));
}

// The text with its CRLF line ends as LF (a CR ending the text counts as a
// line end too, as the reader takes it). A line read from "x\r\r\n" keeps
// one CR, which the next read takes for part of the line end: what a write
// and a read give back is what the text gives back once its CRLFs are LFs.
std::string WithLfEnds(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) continue;
    out += text[i];
  }
  return out;
}

// The lines of a written text, its byte order mark left out.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

struct Pair {
  std::string section, key;
};

// Every (section, key) the file names, plus the manager's keys in each section.
std::vector<Pair> AllPairs(std::string_view text, const IniText& ini) {
  std::vector<Pair> pairs;
  std::vector<std::string> sections = ini.SectionNames();
  if (sections.size() > 16) sections.resize(16);  // enough to see a value move
  for (const std::string& s : sections) {
    for (std::string_view k : kKeys) pairs.push_back({s, std::string(k)});
  }
  // Keys as they appear in the raw text: "name=" on any line.
  std::size_t start = 0;
  while (start < text.size() && pairs.size() < 256) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      const std::string key(TrimBlanks(line.substr(0, eq)));
      if (!key.empty()) {
        for (const std::string& s : sections) pairs.push_back({s, key});
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::vector<std::string> AllValues(const IniText& ini, const std::vector<Pair>& pairs) {
  std::vector<std::string> values;
  for (const Pair& p : pairs) {
    if (auto v = ini.Get(p.section, p.key)) values.push_back(*v);
  }
  return values;
}

void CheckProfileReads(const IniText& ini) {
  const std::vector<std::string> all = ini.SectionNames();
  const std::vector<std::u16string> listed = tarvel::ProfileSectionNames(ini);
  FUZZ_CHECK(listed.size() <= all.size(), "section list longer than the sections");
  std::size_t used = 1;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    FUZZ_CHECK(listed[i] == tarvel::ToUtf16(all[i]), "listed section name differs from the file's",
               Printable(all[i]));
    used += listed[i].size() + 1;
  }
  FUZZ_CHECK(used <= tarvel::kIniSectionListChars, "section list over its size");
  if (listed.size() < all.size()) {
    FUZZ_CHECK(used + tarvel::ToUtf16(all[listed.size()]).size() + 1 > tarvel::kIniSectionListChars,
               "a section name that fits was left out");
  }
  // The values of a few sections are enough; all of them would cost the
  // fuzzer most of its speed on files of many sections.
  for (std::size_t i = 0; i < all.size() && i < 16; ++i) {
    const std::string& s = all[i];
    for (std::string_view k : kKeys) {
      const std::u16string v = tarvel::ProfileString(ini, s, k, u"fallback");
      FUZZ_CHECK(v.size() <= tarvel::kIniMaxValueChars, "value read longer than the limit");
      FUZZ_CHECK(v.empty() || v.back() < 0xD800 || v.back() > 0xDBFF,
                 "value read ends in half a pair");
      if (const auto raw = ini.Get(s, k)) {
        const std::u16string full = tarvel::ToUtf16(*raw);
        FUZZ_CHECK(full.compare(0, v.size(), v) == 0, "value read is not the start of the value");
      }
      (void)tarvel::ProfileInt(ini, s, k, 7);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  IniText ini(text);
  const std::vector<Pair> pairs = AllPairs(text, ini);

  // Written out and read back, every value stays.
  {
    const IniText again(ini.Text());
    const IniText lf_ends(WithLfEnds(text));
    FUZZ_CHECK(again.SectionNames() == ini.SectionNames(),
               "sections changed by writing and reading");
    for (const Pair& p : pairs) {
      FUZZ_CHECK(again.Get(p.section, p.key) == lf_ends.Get(p.section, p.key),
                 "value changed by writing and reading", Printable(p.section + "/" + p.key));
    }
  }
  CheckProfileReads(ini);

  // Writes as SaveSettings makes them: the manager's keys into General, the
  // current modem's section and a section named after a value of the file.
  std::vector<std::string> values = AllValues(ini, pairs);
  if (values.empty()) values.push_back("");
  std::vector<std::string> sections = {"General"};
  sections.push_back(ini.Get("General", "Current Modem").value_or("Generic"));
  sections.push_back(values.back());
  std::size_t next_value = 0;
  for (const std::string& section : sections) {
    for (std::string_view key : kKeys) {
      const std::string& value = values[next_value++ % values.size()];
      const std::vector<std::string> lines_before = Lines(ini.Text());

      if (!ini.Set(section, key, value)) continue;
      const std::string want = AsWritten(value);
      const auto shown = [&] { return Printable(section + "/" + std::string(key) + "=" + value); };
      FUZZ_CHECK(ini.Get(section, key) == want, "value set does not read back", shown());
      const std::string text_after = ini.Text();
      FUZZ_CHECK(IniText(text_after).Get(section, key) == want,
                 "value set does not read back from the text", shown());

      // Nothing else moved: the text differs by the key's line (replaced or
      // added) and, for a new section, its header.
      const std::vector<std::string> lines_after = Lines(text_after);
      std::size_t head = 0;
      while (head < lines_before.size() && head < lines_after.size() &&
             lines_before[head] == lines_after[head]) {
        ++head;
      }
      std::size_t tail = 0;
      while (tail + head < lines_before.size() && tail + head < lines_after.size() &&
             lines_before[lines_before.size() - 1 - tail] ==
                 lines_after[lines_after.size() - 1 - tail]) {
        ++tail;
      }
      const std::size_t removed = lines_before.size() - head - tail;
      const std::size_t added = lines_after.size() - head - tail;
      FUZZ_CHECK(removed <= 1 && added <= 2 && (added < 2 || removed == 0),
                 "a write changed other lines", shown() + "\n" + Printable(text_after));
      for (std::size_t i = head; i < head + added; ++i) {
        const std::string& line = lines_after[i];
        const bool is_key = line.rfind(std::string(key) + "=", 0) == 0 ||
                            SameName(line.substr(0, line.find('=')), key);
        const bool is_header = line == "[" + std::string(TrimBlanks(section)) + "]";
        FUZZ_CHECK(is_key || is_header, "a write added a line of its own",
                   shown() + "\n" + Printable(line));
      }
    }
  }
  CheckProfileReads(ini);
  return 0;
}
