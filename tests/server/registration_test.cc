// The command line, the registry store and what -RegServer / -UnregServer
// leave on disk, first on the functions, then through the real executable.
#include "server/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bus_harness.h"
#include "server/command_line.h"
#include "server/registry_store.h"
#include "support/temp_dir.h"

namespace tarvel::server {
namespace {

using testing::ReadFile;
using testing::RunProcess;
using testing::ScratchDir;

// Key of the server's class under CLSID; the tests append subkey names to it to reach
// LocalServer32, ProgID, InprocServer32 and Programmable.
constexpr char kClassKey[] = "HKEY_CLASSES_ROOT\\CLSID\\{F36EC0AC-D477-4982-872C-9BB97FF3A4AD}";
// Every serialized store begins with this line, so tests that build a store from text put it
// first.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n";
// Registering and then unregistering on an empty store leaves exactly this: the header and the
// AppID and CLSID parent keys, with no values. Unregistration never removes those two keys.
constexpr char kKeptOnly[] =
    "Windows Registry Editor Version 5.00\n"
    "\n[HKEY_CLASSES_ROOT\\AppID]\n"
    "\n[HKEY_CLASSES_ROOT\\CLSID]\n";

// ParseCommandLine reads the line as tokens. A token starts at '-' or '/', and a tab separates
// tokens just as a space does. The rest of the token must equal a switch name whole, in any case.
// Unknown switches are skipped, the first known one decides, and without one the result is Serve.
TEST(CommandLineTest, SwitchesAreMatchedAsWholeWordsInAnyCase) {
  using enum CommandLineAction;
  // One raw argument line and the action it must give.
  struct Case {
    const char* line;
    CommandLineAction action;
  };
  const Case cases[] = {
      {"/RegServer", Register},
      {"-regserver", Register},
      {"-REGSERVER", Register},
      {"-RegServer\t-x", Register},
      {"-Embedding /RegServer", Register},  // the first switch matches nothing, the scan goes on
      {"x-RegServer", Register},            // a switch character inside a word starts a token too
      {"-RegServerX", Serve},
      {"-Reg", Serve},
      {"-Reg Server", Serve},
      {"RegServer", Serve},  // no switch character
      {"-UnregServer", Unregister},
      {"/unregserver -RegServer", Unregister},  // the first match decides
      {"-RegServer -UnregServer", Register},
      {"-UnregServe", Serve},
      {"-Embedding", Serve},
      {"", Serve},
      {"-", Serve},
  };
  // The line is printed inside quotes, so the empty case and the whitespace cases stay visible
  // when one fails.
  for (const Case& c : cases) EXPECT_EQ(ParseCommandLine(c.line), c.action) << '"' << c.line << '"';
}

// The program path contains "/RegServer" and would select Register if it were scanned.
// ArgumentLine leaves argv[0] out and keeps only the arguments after it.
TEST(CommandLineTest, ProgramPathIsNotScannedForSwitches) {
  const char* argv[] = {"/opt/x/RegServer", "-Embedding"};
  EXPECT_EQ(ArgumentLine(2, argv), "-Embedding");
  EXPECT_EQ(ParseCommandLine(ArgumentLine(2, argv)), CommandLineAction::Serve);
  // The joined line is "-x /RegServer": the unknown "-x" is passed over and the later switch still
  // counts.
  const char* reg[] = {"/opt/TarvelSMSManager", "-x", "/RegServer"};
  EXPECT_EQ(ParseCommandLine(ArgumentLine(3, reg)), CommandLineAction::Register);
}

// The first field is the data home and the second is the module path; LocalServer32 receives the
// module path as its default value.
const RegistrationContext kCtx{"/home/u/.local/share", "/opt/sms/TarvelSMSManager"};

// Takes the store by value and returns the changed copy, so a call can wrap Parse or another call
// and tests can compare results. The three scripts run in the order AppID, class, type library,
// each with true to register.
RegistryStore RegisterAll(RegistryStore store, const RegistrationContext& ctx = kCtx) {
  ApplyAppIdScript(store, true, ctx);
  ApplyClassScript(store, true, ctx);
  ApplyTypeLibrary(store, true, ctx);
  return store;
}

// Runs the same three scripts with false, but the AppID script goes last here instead of first.
RegistryStore UnregisterAll(RegistryStore store, const RegistrationContext& ctx = kCtx) {
  ApplyClassScript(store, false, ctx);
  ApplyTypeLibrary(store, false, ctx);
  ApplyAppIdScript(store, false, ctx);
  return store;
}

// The input mixes CRLF, a comment, a dword, a hex value continued on a second line, and a default
// value with escaped quotes and backslashes. The serialized text uses LF and drops the comment and
// the blank line. It puts the default value first and keeps the dword and hex text as written.
TEST(RegistryStoreTest, ForeignContentSurvivesARewrite) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
      "\"Count\"=dword:00000010\r\n"
      "\"Blob\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "@=\"say \\\"hi\\\" C:\\\\dir\"\r\n";
  const RegistryStore store = RegistryStore::Parse(text);
  // Key names are compared without regard to case.
  ASSERT_TRUE(store.HasKey("hkey_current_user\\software\\other"));
  EXPECT_EQ(store.GetString("HKEY_CURRENT_USER\\Software\\Other", ""), "say \"hi\" C:\\dir");
  // "Count" exists but holds a dword, so GetString finds no string to return.
  EXPECT_EQ(store.GetString("HKEY_CURRENT_USER\\Software\\Other", "Count"), std::nullopt);
  const std::string written = store.Serialize();
  EXPECT_EQ(written,
            "Windows Registry Editor Version 5.00\n"
            "\n[HKEY_CURRENT_USER\\Software\\Other]\n"
            "@=\"say \\\"hi\\\" C:\\\\dir\"\n"
            "\"Count\"=dword:00000010\n"
            "\"Blob\"=hex:01,02,\\\n  03,04\n");
  // Parsing and serializing the output again must reproduce it byte for byte, so one pass already
  // gives the final form.
  EXPECT_EQ(RegistryStore::Parse(written).Serialize(), written);
}

// Checks a sample of the values each of the three scripts writes, built from kCtx, so
// LocalServer32 must hold kCtx's module path.
TEST(RegistryStoreTest, RegistrationWritesTheScriptsAndTheTypeLibrary) {
  const RegistryStore store = RegisterAll(RegistryStore{});
  const std::string root = "HKEY_CLASSES_ROOT\\";
  struct Expect {
    std::string key, name, value;
  };
  const Expect expected[] = {
      {root + "AppID\\{2B0DBE83-81C4-423C-A259-FD59EB813E44}", "", "TarvelSMSManager"},
      {root + "AppID\\TarvelSMSManager.EXE", "AppID", "{2B0DBE83-81C4-423C-A259-FD59EB813E44}"},
      {root + "TarvelSMSManager.ROZAzo.1", "", "ROZAzo Class"},
      {root + "TarvelSMSManager.ROZAzo.1\\CLSID", "", "{F36EC0AC-D477-4982-872C-9BB97FF3A4AD}"},
      {root + "TarvelSMSManager.ROZAzo\\CurVer", "", "TarvelSMSManager.ROZAzo.1"},
      {kClassKey, "", "ROZAzo Class"},
      {kClassKey, "AppID", "{2B0DBE83-81C4-423C-A259-FD59EB813E44}"},
      {std::string(kClassKey) + "\\LocalServer32", "", "/opt/sms/TarvelSMSManager"},
      {std::string(kClassKey) + "\\ProgID", "", "TarvelSMSManager.ROZAzo.1"},
      {std::string(kClassKey) + "\\VersionIndependentProgID", "", "TarvelSMSManager.ROZAzo"},
      {std::string(kClassKey) + "\\TypeLib", "", "{72F2FF62-9934-4E78-A5F0-5055A0284ADA}"},
      {root + "TypeLib\\{72F2FF62-9934-4E78-A5F0-5055A0284ADA}\\1.0", "",
       "TarvelSMSManager 1.0 Type Library"},
      {root + "Interface\\{21A76360-B894-42C9-A728-D73967BEEEFB}", "", "IROZAzo"},
      {root + "Interface\\{06334D04-81D6-45B9-9D3B-681539824DA5}\\TypeLib", "Version", "1.0"},
  };
  for (const Expect& e : expected)
    EXPECT_EQ(store.GetString(e.key, e.name), e.value) << e.key << " " << e.name;
  // Programmable is checked with HasKey only, because the expectation is that the key exists, not
  // that it holds a value.
  EXPECT_TRUE(store.HasKey(std::string(kClassKey) + "\\Programmable"));
}

// Registering again on the parsed result of a first registration must give identical text, so no
// key or value is written twice.
TEST(RegistryStoreTest, RegisteringTwiceLeavesOneCopy) {
  const std::string once = RegisterAll(RegistryStore{}).Serialize();
  const std::string twice = RegisterAll(RegistryStore::Parse(once)).Serialize();
  EXPECT_EQ(twice, once);
}

// A foreign class and a foreign subkey under the version-independent ProgID must come through a
// register and unregister cycle. The ProgID key itself stays as an empty parent because Extra is
// still under it. Its CurVer subkey is gone.
TEST(RegistryStoreTest, UnregistrationKeepsNeverRemovedAndForeignKeys) {
  const std::string foreign =
      "Windows Registry Editor Version 5.00\n"
      "\n[HKEY_CLASSES_ROOT\\CLSID\\{11111111-2222-3333-4444-555555555555}]\n"
      "@=\"Other Class\"\n"
      "\n[HKEY_CLASSES_ROOT\\TarvelSMSManager.ROZAzo\\Extra]\n"
      "@=\"kept\"\n";
  const RegistryStore after = UnregisterAll(RegisterAll(RegistryStore::Parse(foreign)));
  EXPECT_EQ(
      after.Serialize(),
      "Windows Registry Editor Version 5.00\n"
      "\n[HKEY_CLASSES_ROOT\\AppID]\n"
      "\n[HKEY_CLASSES_ROOT\\CLSID]\n"
      "\n[HKEY_CLASSES_ROOT\\CLSID\\{11111111-2222-3333-4444-555555555555}]\n"
      "@=\"Other Class\"\n"
      "\n[HKEY_CLASSES_ROOT\\TarvelSMSManager.ROZAzo]\n"  // still holds a key that is not ours
      "\n[HKEY_CLASSES_ROOT\\TarvelSMSManager.ROZAzo\\Extra]\n"
      "@=\"kept\"\n");
  // With nothing foreign present, the same cycle ends at kKeptOnly.
  EXPECT_EQ(UnregisterAll(RegisterAll(RegistryStore{})).Serialize(), kKeptOnly);
}

// A stale InprocServer32 under the class key disappears when registration runs, so the class key
// is emptied before the new subkeys are written.
TEST(RegistryStoreTest, ClassKeyIsClearedBeforeItIsWritten) {
  RegistryStore store = RegistryStore::Parse(std::string(kHeader) + "\n[" + kClassKey +
                                             "\\InprocServer32]\n@=\"/old/lib.so\"\n");
  store = RegisterAll(std::move(store));
  EXPECT_FALSE(store.HasKey(std::string(kClassKey) + "\\InprocServer32"));
  EXPECT_TRUE(store.HasKey(std::string(kClassKey) + "\\LocalServer32"));
}

// A module path with a space, double quotes and a backslash must read back unchanged after
// serialization and parsing. The writer therefore escapes quotes and backslashes.
TEST(RegistryStoreTest, ModulePathIsEscapedInTheStore) {
  const RegistrationContext odd{"/d", "/opt/a \"b\"\\c/TarvelSMSManager"};
  const RegistryStore store = RegistryStore::Parse(RegisterAll(RegistryStore{}, odd).Serialize());
  EXPECT_EQ(store.GetString(std::string(kClassKey) + "\\LocalServer32", ""), odd.module_path);
}

// Reads the built server binary as raw bytes and looks for each version entry as plain text,
// including its trailing newline.
TEST(RegistrationTest, ExecutableCarriesItsVersionInformation) {
  std::ifstream in(TARVEL_SERVER_BINARY, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string binary = bytes.str();
  for (const char* entry :
       {"FileVersion=5, 0, 0, 0\n", "ProductVersion=5, 0, 0, 0\n",
        "FileDescription=SMS-Server for CAM machines to connect to this PC's GSM modem.\n",
        "InternalName=TarvelSMSManager.exe\n", "OriginalFilename=TarvelSMSManager.exe\n"}) {
    EXPECT_NE(binary.find(entry), std::string::npos) << entry;
  }
}

// A plain path goes into Exec unquoted. A path with a space is wrapped in single quotes. An
// embedded single quote is written as '\'' so the quoting closes, adds an escaped quote and
// reopens.
TEST(RegistrationTest, ServiceFileQuotesPathsForTheBusDaemon) {
  EXPECT_EQ(ServiceFileText("/opt/sms/TarvelSMSManager"),
            "[D-BUS Service]\nName=TarvelSMSManager.ROZAzo\nExec=/opt/sms/TarvelSMSManager\n");
  EXPECT_EQ(ServiceFileText("/opt/my sms/TarvelSMSManager"),
            "[D-BUS Service]\nName=TarvelSMSManager.ROZAzo\nExec='/opt/my sms/TarvelSMSManager'\n");
  EXPECT_EQ(ServiceFileText("/opt/it's/T"),
            "[D-BUS Service]\nName=TarvelSMSManager.ROZAzo\nExec='/opt/it'\\''s/T'\n");
}

// UnitStartsModule reads ExecStart. It accepts CRLF line ends, a leading '-', trailing spaces and
// surrounding double quotes. The path itself must still match exactly, so a sibling directory or a
// longer file name does not count.
TEST(RegistrationTest, SystemdServiceOnlyForAUnitThatStartsThisExecutable) {
  EXPECT_EQ(ServiceFileText("/opt/x/TarvelSMSManager", kSystemdUnit),
            "[D-BUS Service]\nName=TarvelSMSManager.ROZAzo\nExec=/opt/x/TarvelSMSManager\n"
            "SystemdService=TarvelSMSManager.service\n");
  struct Case {
    const char* unit;
    bool starts;
  };
  const Case cases[] = {
      {"[Service]\nType=dbus\nExecStart=/opt/x/TarvelSMSManager\n", true},
      {"[Service]\r\nExecStart=-/opt/x/TarvelSMSManager \r\n", true},
      {"[Service]\nExecStart=\"/opt/x/TarvelSMSManager\"\n", true},
      {"[Service]\nExecStart=/opt/y/TarvelSMSManager\n", false},  // another copy
      {"[Service]\nExecStart=/opt/x/TarvelSMSManager2\n", false},
      {"[Service]\nType=dbus\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UnitStartsModule(c.unit, "/opt/x/TarvelSMSManager"), c.starts) << c.unit;
  // "%%" in ExecStart stands for one '%', the systemd specifier escape, and is compared after
  // unescaping.
  EXPECT_TRUE(UnitStartsModule("ExecStart=\"/opt/50%%/T\"\n", "/opt/50%/T"));

  // The first unit file of the name decides, as it does for systemd.
  ScratchDir dir;
  // Directory names only; low is created now and high only later, so the search order can be
  // tested in both states.
  const std::string high = dir.path() + "/high", low = dir.path() + "/low";
  std::filesystem::create_directories(low);
  std::ofstream(low + "/TarvelSMSManager.service") << "ExecStart=/opt/x/TarvelSMSManager\n";
  // The third field lists the unit directories in search order, with high before low.
  RegistrationContext ctx{dir.path() + "/data", "/opt/x/TarvelSMSManager", {high, low}};
  // Only low holds a unit so far, and that unit starts this module path.
  EXPECT_TRUE(UnitStartsServer(ctx));
  std::filesystem::create_directories(high);
  std::ofstream(high + "/TarvelSMSManager.service") << "ExecStart=/elsewhere/TarvelSMSManager\n";
  // High now holds a unit of the same name that starts another path. It is searched first, so the
  // answer turns false although low's unit still matches.
  EXPECT_FALSE(UnitStartsServer(ctx));
}

TEST(RegistrationTest, PathThatNoLineCanHoldIsRefused) {
  ScratchDir dir;
  // A newline inside the module path cannot fit on a single line of the service file or the store.
  const RegistrationContext ctx{dir.path() + "/data", "/opt/a\nb/TarvelSMSManager"};
  EXPECT_EQ(RegisterServer(ctx), E_INVALIDARG);
  // Nothing was created under the data home, so the path is refused before any write.
  EXPECT_FALSE(std::filesystem::exists(ctx.data_home));
}

// --- Through the executable.

class ExecutableTest : public ::testing::Test {
 protected:
  // Declared first so it is constructed before the paths below, which all call dir.path() in their
  // initializers.
  ScratchDir dir;
  // A copy of the binary in the scratch directory, so the path registered is the copy's.
  std::string exe = dir.path() + "/bin/TarvelSMSManager";
  std::string data = dir.path() + "/data";
  // These paths follow from the XDG_DATA_HOME that Run sets to data.
  std::string store = data + "/TarvelSMSManager/registry.reg";
  std::string service = data + "/dbus-1/services/TarvelSMSManager.ROZAzo.service";
  std::string interfaces = data + "/dbus-1/interfaces";

  void SetUp() override {
    std::filesystem::create_directories(dir.path() + "/bin");
    std::filesystem::copy_file(TARVEL_SERVER_BINARY, exe);
  }
  // Puts exe in front as argv[0] and points every XDG directory into the scratch directory, so a
  // registration writes nothing outside it.
  testing::ProcessResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    // A bus address that leads nowhere: a process that goes on to serve fails
    // to connect at once instead of waiting for clients.
    return RunProcess(argv, {{"XDG_DATA_HOME", data},
                             {"XDG_CONFIG_HOME", dir.path() + "/config"},
                             {"XDG_DATA_DIRS", dir.path() + "/shared"},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/nobus"}});
  }
};

TEST_F(ExecutableTest, SwitchesDecideBetweenRegisteringAndServing) {
  struct Case {
    std::vector<std::string> args;
    bool registers;
  };
  const Case cases[] = {
      {{"/RegServer"}, true},   {{"-regserver"}, true}, {{"-REGSERVER"}, true},
      {{"-RegServerX"}, false}, {{"-Reg"}, false},      {{"-Embedding"}, false},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the existence check in a serving case sees only what that one run
    // created.
    std::filesystem::remove_all(data);
    const testing::ProcessResult r = Run(c.args);
    if (c.registers) {
      EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
      EXPECT_EQ(ReadFile(service),
                "[D-BUS Service]\nName=TarvelSMSManager.ROZAzo\nExec=" + exe + "\n")
          << c.args[0];
    } else {
      // Serving: it tried the bus (no bus here: a failing HRESULT, exit 1,
      // the code on stderr) and registered nothing.
      EXPECT_EQ(r.exit_code, 1) << c.args[0];
      // "0x8007" begins an HRESULT that wraps a system error code.
      EXPECT_NE(r.err.find("0x8007"), std::string::npos) << c.args[0] << ": " << r.err;
      EXPECT_FALSE(std::filesystem::exists(data)) << c.args[0];
    }
  }
}

TEST_F(ExecutableTest, RegisterTwiceThenUnregisterLeavesOnlyTheKeptKeys) {
  ASSERT_EQ(Run({"-RegServer"}).exit_code, 0);
  const std::string first = ReadFile(store);
  ASSERT_EQ(Run({"-RegServer"}).exit_code, 0);
  EXPECT_EQ(ReadFile(store), first);
  // The store holds the copy's path as a quoted default value.
  EXPECT_NE(first.find("@=\"" + exe + "\""), std::string::npos);
  std::vector<std::string> xml;
  for (const auto& e : std::filesystem::directory_iterator(interfaces))
    xml.push_back(e.path().filename());
  // directory_iterator returns entries in no set order, so the names are sorted before they are
  // compared.
  std::sort(xml.begin(), xml.end());
  EXPECT_EQ(xml, (std::vector<std::string>{
                     "TarvelSMSManagerLib.IClassFactory.xml", "TarvelSMSManagerLib.IDispatch.xml",
                     "TarvelSMSManagerLib.IROZAzo.xml", "TarvelSMSManagerLib.IROZAzo2.xml",
                     "TarvelSMSManagerLib.IUnknown.xml"}));
  EXPECT_NE(
      ReadFile(interfaces + "/TarvelSMSManagerLib.IROZAzo2.xml").find("name=\"GetSettings3\""),
      std::string::npos);

  // Unregistering deletes the service file and the interface files but keeps the AppID and CLSID
  // parents in the store.
  const testing::ProcessResult r = Run({"-UnregServer"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(store), kKeptOnly);
  EXPECT_FALSE(std::filesystem::exists(service));
  // The interfaces directory itself remains; only its files are removed.
  EXPECT_TRUE(std::filesystem::is_empty(interfaces));
  // Unregistering again finds nothing to remove and still succeeds.
  EXPECT_EQ(Run({"/unregserver"}).exit_code, 0);
  EXPECT_EQ(ReadFile(store), kKeptOnly);
}

TEST_F(ExecutableTest, AnInstalledUserUnitIsNamedInTheServiceFile) {
  // With XDG_DATA_HOME set to data, this is the user unit directory that registration searches.
  const std::string units = data + "/systemd/user";
  std::filesystem::create_directories(units);
  std::ofstream(units + "/TarvelSMSManager.service")
      << "[Service]\nType=dbus\nBusName=TarvelSMSManager.ROZAzo\nExecStart=" << exe << "\n";
  ASSERT_EQ(Run({"-RegServer"}).exit_code, 0);
  EXPECT_EQ(ReadFile(service), "[D-BUS Service]\nName=TarvelSMSManager.ROZAzo\nExec=" + exe +
                                   "\nSystemdService=TarvelSMSManager.service\n");
}

TEST_F(ExecutableTest, FailedRegistrationExitsOneWithTheCodeOnStderr) {
  std::filesystem::create_directories(dir.path());
  // A regular file where the data directory must go makes creating the directories fail.
  std::ofstream(data) << "a file where the data directory should be";
  const testing::ProcessResult r = Run({"-RegServer"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("0x8007"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarvel::server
