// -RegServer and -UnregServer: the registry keys of the application id and the
// class and those of the type library, written to the registry store; the
// D-Bus service file through which the bus starts the server; and the
// interface XML of the bus interfaces.
//
// All of it lies under the XDG data directory:
//   TarvelSMSManager/registry.reg                     the registry store
//   dbus-1/services/TarvelSMSManager.ROZAzo.service   Exec= the executable
//   dbus-1/interfaces/TarvelSMSManagerLib.<I>.xml     one per interface
// Registering twice leaves one copy of everything. Unregistering removes what
// registering added and keeps the keys marked never removed (AppID, CLSID)
// and anything in the store that is not ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/hresult.h"
#include "server/registry_store.h"

namespace tarvel::server {

inline constexpr char kAppId[] = "{2B0DBE83-81C4-423C-A259-FD59EB813E44}";

struct RegistrationContext {
  std::string data_home;    // absolute, without trailing "/"
  std::string module_path;  // absolute path of the server executable
};

// $XDG_DATA_HOME when it is an absolute path (a relative one is ignored, as
// the XDG rules say), else $HOME/.local/share; nullopt when neither is known.
std::optional<std::string> DataHome();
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
// for the bus daemon's command-line parser when it needs quoting).
std::string ServiceFileText(std::string_view module_path);

// The whole -RegServer: application id, then class and service file, then
// the type library and interface XML. Each step is saved before the next
// starts; a failing step ends it with that step's HRESULT, and the steps done
// stay done.
HRESULT RegisterServer(const RegistrationContext& ctx);
// The whole -UnregServer: class and service file, then type library and
// interface XML, then (only if those succeeded) the application id.
HRESULT UnregisterServer(const RegistrationContext& ctx);

}  // namespace tarvel::server
