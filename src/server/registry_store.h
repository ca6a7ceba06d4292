// The registry store: registry keys kept in a file in the Windows .reg text
// format ("Windows Registry Editor Version 5.00", UTF-8, "[HIVE\key]" lines,
// "@=" for a key's default value and "\"Name\"=" otherwise).
//
// Key paths are full paths with the hive ("HKEY_CLASSES_ROOT\CLSID") and are
// compared without regard to ASCII case, as the registry does. Value data is
// kept exactly as written after "=", so values of kinds this program never
// writes (dword:, hex:) survive a rewrite untouched. Comments are not kept.
// Written files list the keys sorted as a registry export does (parents
// before children), so the same contents always give the same text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::server {

struct RegValue {
  std::string name;  // empty: the default value ("@")
  std::string data;  // as in the file after "=", e.g. "\"text\"" or "dword:00000001"
};

struct RegKey {
  std::string path;
  std::vector<RegValue> values;
};

class RegistryStore {
 public:
  static RegistryStore Parse(std::string_view text);
  std::string Serialize() const;

  bool HasKey(std::string_view path) const;
  // A string value, decoded; nullopt when the key or value is missing or the
  // value is not a string.
  std::optional<std::string> GetString(std::string_view path, std::string_view name) const;
  const std::vector<RegKey>& keys() const { return keys_; }

  void CreateKey(std::string_view path);
  void SetString(std::string_view path, std::string_view name, std::string_view value);
  void RemoveValue(std::string_view path, std::string_view name);
  // Removes the key and every key below it.
  void DeleteTree(std::string_view path);
  // Removes the key when it has no values and no keys below it; returns
  // whether it is gone.
  bool RemoveIfEmpty(std::string_view path);

 private:
  RegKey* Find(std::string_view path);
  const RegKey* Find(std::string_view path) const;
  std::vector<RegKey> keys_;
};

// "text with \"quotes\"" from text with "quotes": backslash and quote escaped.
std::string QuoteRegString(std::string_view value);

}  // namespace tarvel::server
