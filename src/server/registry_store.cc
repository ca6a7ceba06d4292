/*
 * Reads and writes the .reg text of the registry store and edits its keys in memory. Parse walks
 * the text line by line, making a key for each "[path]" header and attaching the value lines that
 * follow it. Serialize writes the keys back sorted by TreeLess, with each key's default value
 * first. Every lookup goes through Find, a linear scan that ignores ASCII case, so CreateKey never
 * adds a second key that differs only in case.
 */
#include "server/registry_store.h"

#include <algorithm>

#include "common/text.h"

namespace tarvel::server {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// Is `path` strictly below `parent`?
bool IsBelow(std::string_view path, std::string_view parent) {
  // The size test needs at least one character after the separator, and the separator test stops a
  // sibling that shares a prefix: with parent "A\B", "A\B\C" is below it, but "A\BC" and "A\B\"
  // are not.
  return path.size() > parent.size() + 1 && path[parent.size()] == '\\' &&
         EqualAsciiNoCase(path.substr(0, parent.size()), parent);
}

// Orders paths as a tree: component by component, without regard to case.
bool TreeLess(const RegKey& a, const RegKey& b) {
  const std::string_view x = a.path, y = b.path;
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The separator sorts before every other character, so a parent comes
    // before its children and "A\B" before "A B".
    const int cx = x[i] == '\\' ? -1 : static_cast<unsigned char>(UpperAscii(x[i]));
    const int cy = y[i] == '\\' ? -1 : static_cast<unsigned char>(UpperAscii(y[i]));
    if (cx != cy) return cx < cy;
  }
  // When one path is a prefix of the other, the shorter sorts first, so "HKCR\X" precedes
  // "HKCR\X\Y". Paths equal but for case compare neither way, and the stable sort keeps their
  // stored order.
  return x.size() < y.size();
}

std::string_view Trim(std::string_view s) {
  // Trailing '\r' is removed as well, so files with CRLF line ends parse like LF ones.
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Reads a quoted string starting at s[0] == '"'; returns the decoded text and
// the position after the closing quote, or npos if it does not close.
std::size_t ReadQuoted(std::string_view s, std::string* out) {
  out->clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    // A backslash takes the next character literally, undoing QuoteRegString; a backslash as the
    // last character is kept as text.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out->push_back(s[++i]);
    } else if (s[i] == '"') {
      return i + 1;
    } else {
      out->push_back(s[i]);
    }
  }
  return std::string_view::npos;
}

std::string NameText(std::string_view name) {
  return name.empty() ? "@" : QuoteRegString(name);
}

}  // namespace

// Only backslash and quote are escaped: a"b\c becomes "a\"b\\c", which ReadQuoted reads back to
// a"b\c.
std::string QuoteRegString(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

RegistryStore RegistryStore::Parse(std::string_view text) {
  RegistryStore store;
  RegKey* current = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';' || line == kHeader || line == "REGEDIT4") continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string_view path = line.substr(1, line.size() - 2);
      // Value lines after a deletion header find current null and are skipped until the next key
      // header.
      if (!path.empty() && path[0] == '-') {  // a deletion, meaningless in a store
        current = nullptr;
        continue;
      }
      // A repeated header reuses the existing key, so its values merge. current is looked up again
      // after CreateKey because the push_back may move every key in keys_.
      store.CreateKey(path);
      current = store.Find(path);
      continue;
    }
    if (current == nullptr) continue;
    std::string name;
    std::size_t after_name;
    // "@" is the default value and leaves name empty; a line with no "=" after its name is dropped
    // below.
    if (line[0] == '@') {
      after_name = 1;
    } else if (line[0] == '"') {
      after_name = ReadQuoted(line, &name);
      if (after_name == std::string_view::npos) continue;
    } else {
      continue;  // not a value line
    }
    std::string_view rest = Trim(line.substr(after_name));
    if (rest.empty() || rest[0] != '=') continue;
    std::string data(Trim(rest.substr(1)));
    // Binary data continues on the next lines after a trailing backslash.
    while (!data.empty() && data.back() == '\\' && pos < text.size()) {
      end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      data += '\n';
      data += std::string(text.substr(pos, end - pos));
      while (!data.empty() && data.back() == '\r') data.pop_back();
      pos = end + 1;
    }
    RegKey* key = current;
    auto it = std::find_if(key->values.begin(), key->values.end(),
                           [&](const RegValue& v) { return EqualAsciiNoCase(v.name, name); });
    // A name seen twice in one key keeps its first position and takes the last data.
    if (it != key->values.end()) {
      it->data = std::move(data);
    } else {
      key->values.push_back(RegValue{std::move(name), std::move(data)});
    }
  }
  return store;
}

std::string RegistryStore::Serialize() const {
  std::vector<RegKey> sorted = keys_;
  std::stable_sort(sorted.begin(), sorted.end(), TreeLess);
  std::string out(kHeader);
  out += "\n";
  for (const RegKey& key : sorted) {
    out += "\n[" + key.path + "]\n";
    // The default value first, as an export writes it.
    for (bool default_pass : {true, false}) {
      for (const RegValue& v : key.values) {
        if (v.name.empty() != default_pass) continue;
        out += NameText(v.name) + "=" + v.data + "\n";
      }
    }
  }
  return out;
}

bool RegistryStore::HasKey(std::string_view path) const {
  return Find(path) != nullptr;
}

std::optional<std::string> RegistryStore::GetString(std::string_view path,
                                                    std::string_view name) const {
  const RegKey* key = Find(path);
  if (key == nullptr) return std::nullopt;
  for (const RegValue& v : key->values) {
    if (!EqualAsciiNoCase(v.name, name)) continue;
    // Only data that is exactly one quoted string counts: "\"x\"" gives x, while dword:00000001 or
    // "\"x\" y" give nullopt, since ReadQuoted must end at the data's end.
    if (v.data.empty() || v.data[0] != '"') return std::nullopt;
    std::string text;
    if (ReadQuoted(v.data, &text) != v.data.size()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

void RegistryStore::CreateKey(std::string_view path) {
  // Only the key itself is made; its parents are not created.
  if (Find(path) == nullptr) keys_.push_back(RegKey{std::string(path), {}});
}

void RegistryStore::SetString(std::string_view path, std::string_view name,
                              std::string_view value) {
  CreateKey(path);
  RegKey* key = Find(path);
  for (RegValue& v : key->values) {
    if (EqualAsciiNoCase(v.name, name)) {
      v.data = QuoteRegString(value);
      return;
    }
  }
  key->values.push_back(RegValue{std::string(name), QuoteRegString(value)});
}

void RegistryStore::RemoveValue(std::string_view path, std::string_view name) {
  RegKey* key = Find(path);
  if (key == nullptr) return;
  std::erase_if(key->values, [&](const RegValue& v) { return EqualAsciiNoCase(v.name, name); });
}

void RegistryStore::DeleteTree(std::string_view path) {
  const std::string parent(path);
  std::erase_if(keys_, [&](const RegKey& k) {
    // The key and everything below it goes, matched without regard to case, so "HKCR\CLSID\{X}"
    // also removes "hkcr\clsid\{x}\InprocServer32".
    return EqualAsciiNoCase(k.path, parent) || IsBelow(k.path, parent);
  });
}

bool RegistryStore::RemoveIfEmpty(std::string_view path) {
  const RegKey* key = Find(path);
  // A key that was never there counts as gone.
  if (key == nullptr) return true;
  if (!key->values.empty()) return false;
  const std::string parent(path);
  for (const RegKey& k : keys_) {
    if (IsBelow(k.path, parent)) return false;
  }
  std::erase_if(keys_, [&](const RegKey& k) { return EqualAsciiNoCase(k.path, parent); });
  return true;
}

// The first match wins; the pointer stays valid only until keys_ grows or shrinks.
RegKey* RegistryStore::Find(std::string_view path) {
  for (RegKey& k : keys_) {
    if (EqualAsciiNoCase(k.path, path)) return &k;
  }
  return nullptr;
}

const RegKey* RegistryStore::Find(std::string_view path) const {
  for (const RegKey& k : keys_) {
    if (EqualAsciiNoCase(k.path, path)) return &k;
  }
  return nullptr;
}

}  // namespace tarvel::server
