// -RegServer and -UnregServer: the registry keys of the application id and the
// class and those of the type library, written to the registry store; the
// D-Bus service file through which the bus starts the server; and the
// interface XML of the bus interfaces.
//
// All of it lies under the XDG data directory:
//   TarvelSMSManager/registry.reg                     the registry store
//   dbus-1/services/TarvelSMSManager.ROZAzo.service   Exec= the executable,
//                                                     and SystemdService= the
//                                                     user unit that starts it
//                                                     where one is installed
//   dbus-1/interfaces/TarvelSMSManagerLib.<I>.xml     one per interface
// Registering twice leaves one copy of everything. Unregistering removes what
// registering added and keeps the keys marked never removed (AppID, CLSID)
// and anything in the store that is not ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "server/registry_store.h"

namespace tarvel::server {

inline constexpr char kAppId[] = "{2B0DBE83-81C4-423C-A259-FD59EB813E44}";

struct RegistrationContext {
  std::string data_home;    // absolute, without trailing "/"
  std::string module_path;  // absolute path of the server executable
  // Where systemd looks for user units, in its order; empty: nowhere.
  std::vector<std::string> unit_dirs = {};
};

// The systemd user unit that `cmake --install` puts beside the server.
inline constexpr char kSystemdUnit[] = "TarvelSMSManager.service";

// $XDG_DATA_HOME when it is an absolute path (a relative one is ignored, as
// the XDG rules say), else $HOME/.local/share; nullopt when neither is known.
std::optional<std::string> DataHome();
// The directories of user units a systemd user instance reads, highest
// priority first (systemd.unit(5)), for the data home given: the
// configuration directory, /etc, then the data directories.
std::vector<std::string> UserUnitDirectories(const std::string& data_home);

// Whether the unit file's ExecStart= runs exactly `module_path` (quoted or
// not, with or without systemd's prefixes such as "-").
bool UnitStartsModule(std::string_view unit_text, std::string_view module_path);

// SystemdService= belongs in the service file only when systemd can start the
// unit and the unit starts this executable; otherwise a bus with systemd
// activation would fail to start the server. The first unit file of that name
// in `unit_dirs` is the one systemd uses.
bool UnitStartsServer(const RegistrationContext& ctx);
// The running executable, symbolic links resolved (/proc/self/exe).
std::optional<std::string> ModulePath();

std::string StorePath(const RegistrationContext& ctx);
std::string ServiceFilePath(const RegistrationContext& ctx);
std::string InterfaceDirectory(const RegistrationContext& ctx);

// The three scripts, applied to a store in memory. `install` false removes.
void ApplyAppIdScript(RegistryStore& store, bool install, const RegistrationContext& ctx);
void ApplyClassScript(RegistryStore& store, bool install, const RegistrationContext& ctx);
void ApplyTypeLibrary(RegistryStore& store, bool install, const RegistrationContext& ctx);

// The service file's text: Name= the bus name, Exec= the executable (quoted
// for the bus daemon's command-line parser when it needs quoting), and
// SystemdService= `systemd_unit` when it is not empty. A bus started by systemd
// asks systemd for the unit; any other bus runs Exec=.
std::string ServiceFileText(std::string_view module_path, std::string_view systemd_unit = "");

// The whole -RegServer: application id, then class and service file, then
// the type library and interface XML. Each step is saved before the next
// starts; a failing step ends it with that step's HRESULT, and the steps done
// stay done.
HRESULT RegisterServer(const RegistrationContext& ctx);
// The whole -UnregServer: class and service file, then type library and
// interface XML, then (only if those succeeded) the application id.
HRESULT UnregisterServer(const RegistrationContext& ctx);

}  // namespace tarvel::server
