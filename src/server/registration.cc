/*
 * Writes and removes the per-user registration of the server. This consists of registry-style keys
 * in a text store under the data home, a D-Bus service file that lets the bus daemon start the
 * executable, and one XML file per exported bus interface. Each registry part is a ScriptKey list
 * applied by Apply, with one read-modify-write of the store per part through UpdateStore.
 * RegisterServer writes the AppID keys, class keys, service file, type library and interface files
 * in that order; UnregisterServer removes them, ending with the AppID keys. Paths come from the
 * XDG environment, the password database and /proc/self/exe.
 */
#include "server/registration.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/files.h"
#include "server/bus_contract.h"
#include "server/type_library.h"

namespace tarvel::server {
namespace {

constexpr char kRoot[] = "HKEY_CLASSES_ROOT\\";
constexpr char kProgId[] = "TarvelSMSManager.ROZAzo.1";
constexpr char kVersionIndependentProgId[] = "TarvelSMSManager.ROZAzo";

// One key of a script: its path below the root, its values, whether unregistering keeps it even
// when it is empty, and whether registering clears its whole subtree before writing.
struct ScriptKey {
  std::string path;  // below HKEY_CLASSES_ROOT
  bool never_removed = false;
  bool delete_before_write = false;
  std::vector<std::pair<std::string, std::string>> values;  // name ("" default), data
};

// Register: each key in order, deleting first where the script says so.
// Unregister: deepest keys first; our values go, and a key goes when nothing
// is left in it, unless it is marked never removed.
void Apply(RegistryStore& store, const std::vector<ScriptKey>& script, bool install) {
  if (install) {
    for (const ScriptKey& k : script) {
      const std::string path = kRoot + k.path;
      // Clearing first drops any subkeys and values left by an earlier registration that this
      // script no longer writes.
      if (k.delete_before_write) store.DeleteTree(path);
      store.CreateKey(path);
      for (const auto& [name, data] : k.values) store.SetString(path, name, data);
    }
    return;
  }
  // Walking in reverse visits children before their parents, for example the class key's ProgID
  // subkey before the class key, so a parent is already empty when its turn comes. Only the values
  // named in the script are removed, so a value written by someone else keeps its key alive.
  for (auto it = script.rbegin(); it != script.rend(); ++it) {
    const std::string path = kRoot + it->path;
    for (const auto& value : it->values) store.RemoveValue(path, value.first);
    if (!it->never_removed) store.RemoveIfEmpty(path);
  }
}

std::vector<ScriptKey> AppIdScript() {
  // The shared AppID root is marked never removed, so unregistering can empty it but does not
  // delete it.
  return {
      {"AppID", true, false, {}},
      {std::string("AppID\\") + kAppId, false, false, {{"", "TarvelSMSManager"}}},
      {"AppID\\TarvelSMSManager.EXE", false, false, {{"AppID", kAppId}}},
  };
}

std::vector<ScriptKey> ClassScript(const RegistrationContext& ctx) {
  const typelib::CoClassInfo& cls = typelib::ROZAzoClass();
  const std::string clsid(cls.clsid);
  const std::string help(cls.help);
  const std::string key = "CLSID\\" + clsid;
  // The class key and its Programmable subkey are rebuilt from scratch on each registration;
  // LocalServer32 records the executable path from the context.
  return {
      {kProgId, false, false, {{"", help}}},
      {std::string(kProgId) + "\\CLSID", false, false, {{"", clsid}}},
      {kVersionIndependentProgId, false, false, {{"", help}}},
      {std::string(kVersionIndependentProgId) + "\\CLSID", false, false, {{"", clsid}}},
      {std::string(kVersionIndependentProgId) + "\\CurVer", false, false, {{"", kProgId}}},
      {"CLSID", true, false, {}},
      {key, false, true, {{"", help}, {"AppID", kAppId}}},
      {key + "\\ProgID", false, false, {{"", kProgId}}},
      {key + "\\VersionIndependentProgID", false, false, {{"", kVersionIndependentProgId}}},
      {key + "\\Programmable", false, true, {}},
      {key + "\\LocalServer32", false, false, {{"", ctx.module_path}}},
      {key + "\\TypeLib", false, false, {{"", std::string(typelib::Library().libid)}}},
  };
}

// What type-library registration records: the library with its version,
// locale, file and flags, and each dual interface pointing back to it.
std::vector<ScriptKey> TypeLibraryScript(const RegistrationContext& ctx) {
  const typelib::LibraryInfo& lib = typelib::Library();
  // For example, major 1 and minor 0 give "1.0", which is used both as the version key and as each
  // interface's Version value.
  const std::string version = std::to_string(lib.major) + "." + std::to_string(lib.minor);
  const std::string libkey = "TypeLib\\" + std::string(lib.libid);
  const std::string verkey = libkey + "\\" + version;
  const std::string lcidkey = verkey + "\\" + std::to_string(lib.lcid);
  const std::size_t slash = ctx.module_path.rfind('/');
  // HELPDIR is the executable's directory: "/opt/t/srv" gives "/opt/t", "/srv" gives an empty
  // value, and so does a path with no slash.
  const std::string helpdir = slash == std::string::npos ? "" : ctx.module_path.substr(0, slash);
  std::vector<ScriptKey> script = {
      {libkey, false, false, {}},
      {verkey, false, false, {{"", std::string(lib.help)}}},
      {lcidkey, false, false, {}},
      {lcidkey + "\\" + std::string(lib.system_kind), false, false, {{"", ctx.module_path}}},
      {verkey + "\\FLAGS", false, false, {{"", "0"}}},
      {verkey + "\\HELPDIR", false, false, {{"", helpdir}}},
  };
  // Each of the two dual interfaces gets an Interface key naming it and a TypeLib subkey pointing
  // to the library and its version.
  for (const typelib::InterfaceInfo* i : {&typelib::IROZAzo(), &typelib::IROZAzo2()}) {
    const std::string key = "Interface\\" + std::string(i->iid);
    script.push_back({key, false, false, {{"", std::string(i->name)}}});
    script.push_back(
        {key + "\\TypeLib", false, false, {{"", std::string(lib.libid)}, {"Version", version}}});
  }
  return script;
}

std::vector<bus::BusInterface> AllInterfaces() {
  std::vector<bus::BusInterface> all = bus::ObjectInterfaces();
  // The factory's interfaces are appended after the object's, so both get their XML files.
  for (bus::BusInterface& i : bus::FactoryInterfaces()) all.push_back(std::move(i));
  return all;
}

// Characters the bus daemon's Exec parser takes literally.
bool NeedsQuoting(std::string_view path) {
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
    // Any character outside letters, digits and this punctuation forces quoting. An empty path is
    // quoted too, so Exec is never left empty.
    if (!plain) return true;
  }
  return path.empty();
}

// A path that no line-based file can carry (the store and the service file are
// both line based) would corrupt them; such an installation is refused.
bool Writable(std::string_view path) {
  for (char c : path) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return !path.empty();
}

// Registration's files are read by the bus daemon and by tools: readable by
// all, whatever mode they had, in directories made on demand.
HRESULT WritePublicFile(const std::string& path, std::string_view text) {
  FileWriteOptions options;
  options.mode = 0644;
  options.force_mode = true;
  options.make_directories = true;
  return HRESULT_FROM_WIN32(WriteFileAtomically(path, text, options));
}

HRESULT Remove(const std::string& path) {
  return HRESULT_FROM_WIN32(RemoveFile(path));
}

HRESULT UpdateStore(const RegistrationContext& ctx,
                    void (*apply)(RegistryStore&, bool, const RegistrationContext&), bool install) {
  std::string text;
  const Win32Code read = ReadWholeFile(StorePath(ctx), &text);
  // Any read result other than file-not-found counts as an existing file, so a read error is
  // returned before the store is changed.
  const bool exists = read != win32::kFileNotFound;
  if (exists && read != win32::kSuccess) return HRESULT_FROM_WIN32(read);
  // Unregistering when there is no store file leaves the file absent instead of writing an empty
  // one.
  if (!exists && !install) return S_OK;  // nothing was ever registered here
  RegistryStore store = RegistryStore::Parse(text);
  apply(store, install, ctx);
  // The whole store is serialized and written back, even when apply changed nothing in it.
  return WritePublicFile(StorePath(ctx), store.Serialize());
}

HRESULT InstallInterfaces(const RegistrationContext& ctx, bool install) {
  for (const bus::BusInterface& i : AllInterfaces()) {
    const std::string path = InterfaceDirectory(ctx) + "/" + i.name + ".xml";
    // The first failing file stops the loop; the files handled before it stay written or removed.
    const HRESULT hr = install ? WritePublicFile(path, bus::InterfaceXml(i)) : Remove(path);
    if (hr.Failed()) return hr;
  }
  return S_OK;
}

}  // namespace

std::optional<std::string> DataHome() {
  const char* xdg = ::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, and so are a relative HOME and a relative home directory
  // from the password entry.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = ::getenv("HOME");
  std::string base;
  if (home != nullptr && home[0] == '/') {
    base = home;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    // If the password entry does not fit in this buffer, getpwuid_r fails and no data home is
    // returned.
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return std::nullopt;
    }
    base = found->pw_dir;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/.local/share";
}

std::optional<std::string> ModulePath() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink does not add a terminator. A result that fills the whole buffer may be truncated, so
  // it is refused along with errors.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string StorePath(const RegistrationContext& ctx) {
  return ctx.data_home + "/TarvelSMSManager/registry.reg";
}

std::string ServiceFilePath(const RegistrationContext& ctx) {
  return ctx.data_home + "/dbus-1/services/" + bus::kBusName + ".service";
}

std::string InterfaceDirectory(const RegistrationContext& ctx) {
  return ctx.data_home + "/dbus-1/interfaces";
}

void ApplyAppIdScript(RegistryStore& store, bool install, const RegistrationContext&) {
  Apply(store, AppIdScript(), install);
}

void ApplyClassScript(RegistryStore& store, bool install, const RegistrationContext& ctx) {
  Apply(store, ClassScript(ctx), install);
}

void ApplyTypeLibrary(RegistryStore& store, bool install, const RegistrationContext& ctx) {
  Apply(store, TypeLibraryScript(ctx), install);
}

std::vector<std::string> UserUnitDirectories(const std::string& data_home) {
  std::vector<std::string> dirs;
  const char* config = ::getenv("XDG_CONFIG_HOME");
  // The search order for user units is: the config home, the system config directories, the data
  // home, each absolute XDG_DATA_DIRS entry, and finally the library directories.
  if (config != nullptr && config[0] == '/') {
    dirs.push_back(std::string(config) + "/systemd/user");
  } else if (const char* home = ::getenv("HOME"); home != nullptr && home[0] == '/') {
    dirs.push_back(std::string(home) + "/.config/systemd/user");
  }
  dirs.push_back("/etc/xdg/systemd/user");
  dirs.push_back("/etc/systemd/user");
  dirs.push_back(data_home + "/systemd/user");
  const char* data_dirs = ::getenv("XDG_DATA_DIRS");
  std::string list =
      data_dirs != nullptr && data_dirs[0] != '\0' ? data_dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // The `<=` lets the entry after the last colon be read. For example, "/a::/b" yields "/a", then
  // an empty entry that is skipped, then "/b".
  while (start <= list.size()) {
    const std::size_t colon = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, colon - start);
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir + "/systemd/user");
    start = colon + 1;
  }
  dirs.push_back("/usr/local/lib/systemd/user");
  dirs.push_back("/usr/lib/systemd/user");
  return dirs;
}

bool UnitStartsModule(std::string_view unit_text, std::string_view module_path) {
  std::size_t start = 0;
  // Only the first ExecStart= line decides the answer. Trailing spaces and carriage returns are
  // trimmed before the key is matched.
  while (start < unit_text.size()) {
    const std::size_t end = std::min(unit_text.find('\n', start), unit_text.size());
    std::string_view line = unit_text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    constexpr std::string_view kKey = "ExecStart=";
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    // Leading Exec prefix characters are stripped in any number, so "ExecStart=-/usr/bin/x --y"
    // yields "/usr/bin/x".
    while (!line.empty() && std::string_view("-@:+!").find(line.front()) != std::string_view::npos)
      line.remove_prefix(1);
    std::string path;
    if (!line.empty() && line.front() == '"') {
      const std::size_t close = line.find('"', 1);
      // A quote with no closing quote makes the answer false.
      if (close == std::string_view::npos) return false;
      path = std::string(line.substr(1, close - 1));
    } else {
      path = std::string(line.substr(0, line.find(' ')));
    }
    // A literal "%" is written "%%" in a unit file, a "$" "$$".
    std::string unescaped;
    for (std::size_t i = 0; i < path.size(); ++i) {
      unescaped += path[i];
      // For example, "/opt/50%%/bin" is compared as "/opt/50%/bin", while a single "%" is kept as
      // it is.
      if ((path[i] == '%' || path[i] == '$') && i + 1 < path.size() && path[i + 1] == path[i]) ++i;
    }
    return unescaped == module_path;
  }
  return false;
}

bool UnitStartsServer(const RegistrationContext& ctx) {
  // The first directory that holds the unit decides. A unit that cannot be read counts as not
  // starting the module.
  for (const std::string& dir : ctx.unit_dirs) {
    std::string text;
    const Win32Code read = ReadWholeFile(dir + "/" + kSystemdUnit, &text);
    if (read == win32::kFileNotFound) continue;
    if (read != win32::kSuccess) return false;
    return UnitStartsModule(text, ctx.module_path);
  }
  return false;
}

std::string ServiceFileText(std::string_view module_path, std::string_view systemd_unit) {
  std::string exec;
  if (!NeedsQuoting(module_path)) {
    exec = std::string(module_path);
  } else {
    exec = "'";
    for (char c : module_path) {
      if (c == '\'') {
        exec += "'\\''";
      } else {
        exec += c;
      }
    }
    exec += "'";
  }
  std::string text =
      std::string("[D-BUS Service]\nName=") + bus::kBusName + "\nExec=" + exec + "\n";
  // The SystemdService line appears only when a unit name is passed, which lets the bus daemon
  // start the server through that unit.
  if (!systemd_unit.empty()) text += "SystemdService=" + std::string(systemd_unit) + "\n";
  return text;
}

HRESULT RegisterServer(const RegistrationContext& ctx) {
  // Checked before anything is written, so a refused path leaves no partial registration behind.
  if (!Writable(ctx.module_path)) return E_INVALIDARG;
  HRESULT hr = UpdateStore(ctx, ApplyAppIdScript, true);
  if (hr.Failed()) return hr;
  hr = UpdateStore(ctx, ApplyClassScript, true);
  if (hr.Failed()) return hr;
  hr = WritePublicFile(ServiceFilePath(ctx),
                       ServiceFileText(ctx.module_path, UnitStartsServer(ctx) ? kSystemdUnit : ""));
  if (hr.Failed()) return hr;
  hr = UpdateStore(ctx, ApplyTypeLibrary, true);
  if (hr.Failed()) return hr;
  return InstallInterfaces(ctx, true);
}

// Each step stops the sequence at its first failure. The AppID keys, written first by
// RegisterServer, are removed last here.
HRESULT UnregisterServer(const RegistrationContext& ctx) {
  HRESULT hr = UpdateStore(ctx, ApplyClassScript, false);
  if (hr.Failed()) return hr;
  hr = Remove(ServiceFilePath(ctx));
  if (hr.Failed()) return hr;
  hr = UpdateStore(ctx, ApplyTypeLibrary, false);
  if (hr.Failed()) return hr;
  hr = InstallInterfaces(ctx, false);
  if (hr.Failed()) return hr;
  return UpdateStore(ctx, ApplyAppIdScript, false);
}

}  // namespace tarvel::server
