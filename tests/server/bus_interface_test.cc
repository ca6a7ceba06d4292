// The automation interface over a private bus, against a real server process
// started by bus activation from what -RegServer wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "bus_harness.h"
#include "support/temp_dir.h"

namespace tarvel::testing {
namespace {

// Fixture whose tests each call Start to build a fresh install, a private bus that activates the
// server from that install's service directory, and a client on that bus. Tests then make calls
// through the client and read the server's log file. TearDown drops the client, stops the bus and
// fails the test if the daemon's log shows a sanitizer report.
class BusInterfaceTest : public ::testing::Test {
 protected:
  // Created first by Start, because the bus needs its service directory and the fixture helpers
  // read its settings, log and root paths.
  std::unique_ptr<ServerInstall> install;
  std::unique_ptr<PrivateBus> bus;
  // Connected to the bus address, so it can only exist after the bus; TearDown resets it before
  // the bus is stopped.
  std::unique_ptr<BusClient> client;

  // The order is fixed by the dependencies: install, then the bus built from its service directory
  // and the extra server environment, then the client on the bus address.
  void Start(const Env& server_env = {}) {
    install = std::make_unique<ServerInstall>(TARVEL_TESTHOOKS_BINARY);
    bus = std::make_unique<PrivateBus>(install->service_dir(), server_env);
    client = std::make_unique<BusClient>(bus->address());
  }
  // Without a prior Start the bus is null and there is no log to check; resetting an empty client
  // is harmless.
  void TearDown() override {
    client.reset();
    if (bus == nullptr) return;
    // The server ends when its bus goes; whatever it reported on stderr (a
    // sanitizer finding included) is in the daemon's log.
    const std::string log = bus->Stop();
    // A plain substring search, so any sanitizer or runtime error line anywhere in the log fails
    // the test, and the whole log is printed.
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }
  // A settings file with one modem profile and a port that does not exist:
  // Init then succeeds with the port closed.
  void WriteSettings() {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any later call makes the server read it.
    std::ofstream(install->ini_path())
        << "[General]\r\nCurrent Modem=M1\r\nPort=" << install->root()
        << "/no-such-port\r\n[M1]\r\nInit=AT\r\nCR=1\r\n";
  }
  // Init takes no arguments on IROZAzo; the result is reported through the reply's Hr, not as a
  // D-Bus error.
  Reply Init() {
    Reply r(client->Call(kObject, kIROZAzo, "Init", ""));
    return r;
  }
  // Readable only once the server has opened its log, which Init does even when it fails.
  std::string Log() { return ReadFile(install->log_path()); }
};

// The 13 methods: name, in-signature with arguments, expected out-signature.
struct MethodCase {
  // Member name on the bus; the same name is used on both interfaces.
  const char* name;
  // Appends the in-arguments and returns the sd-bus result; methods without arguments append
  // nothing and return 0.
  std::function<int(sd_bus_message*)> append;
  // Full reply signature; every one starts with "i" for the result code, followed by the
  // out-values.
  const char* out;
};

// The order is relied on: the caller treats index 9 and up (SetSettings2 through GetSettings3) as
// the methods IROZAzo lacks, and the order matches the DISPIDs 1 to 14 with 7 skipped.
std::vector<MethodCase> AllMethods() {
  return {
      {"SendTextMessage",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "ssi", "+4912", "hi", 0); }, "i"},
      {"SetSettings",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "sinnnnnn", "", 9600, int16_t{8}, int16_t{0}, int16_t{0},
                                      int16_t{1}, int16_t{0}, int16_t{0});
       },
       "i"},
      {"GetSettings", [](sd_bus_message*) { return 0; }, "isinnnnnn"},
      {"SendPDUMessage",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "+4912", "hi"); }, "i"},
      {"GetSMSManagerStatus", [](sd_bus_message*) { return 0; }, "iyyyy"},
      {"SendMessage",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "+4912", "hi"); }, "i"},
      {"GetDetectedCOMPortsOnHost", [](sd_bus_message*) { return 0; }, "iuv"},
      {"TestPort", [](sd_bus_message*) { return 0; }, "i"},
      {"Init", [](sd_bus_message*) { return 0; }, "i"},
      {"SetSettings2",
       [](sd_bus_message* m) {
         // Compared with SetSettings, a leading string comes before the port string.
         return sd_bus_message_append(m, "ssinnnnnn", "", "", 9600, int16_t{8}, int16_t{0},
                                      int16_t{0}, int16_t{1}, int16_t{0}, int16_t{0});
       },
       "i"},
      {"GetSettings2", [](sd_bus_message*) { return 0; }, "ivssinnnnnn"},
      {"SetSettings3",
       [](sd_bus_message* m) {
         // SetSettings3 takes modem name and port first, then the numbers, then an init string and
         // a trailing short that GetSettings3 reports back.
         return sd_bus_message_append(m, "ssinnnnnnsn", "", "", 9600, int16_t{8}, int16_t{0},
                                      int16_t{0}, int16_t{1}, int16_t{0}, int16_t{0}, "AT",
                                      int16_t{1});
       },
       "i"},
      {"GetSettings3", [](sd_bus_message*) { return 0; }, "ivssinnnnnnsn"},
  };
}

// Calls `name` on `interface`; returns the reply or null with the D-Bus error.
Reply CallRaw(sd_bus* bus, const char* interface, const MethodCase& c, std::string* error) {
  // The call is built by hand rather than through BusClient::Call, so that any interface can be
  // named and a D-Bus error is captured as a name instead of failing the test.
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus, &call, kBusName, kObject, interface, c.name);
  Reply owned_call(call);
  EXPECT_GE(c.append(call), 0) << c.name;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // A timeout of 0 asks sd-bus for its default. On failure the reply stays null and the error name
  // is kept, with "?" when sd-bus gave none.
  if (sd_bus_call(bus, call, 0, &e, &reply) < 0) *error = e.name != nullptr ? e.name : "?";
  // Freed on both paths; freeing an error that was never set is allowed.
  sd_bus_error_free(&e);
  return Reply(reply);
}

TEST_F(BusInterfaceTest, EveryMethodAnswersByNameOnBothInterfaces) {
  Start();
  // First what a new manager reports before Init.
  Reply settings(client->Call(kObject, kIROZAzo, "GetSettings", ""));
  // These defaults are read before any Init, so they describe a new manager that has not loaded
  // the settings file.
  EXPECT_EQ(settings.Hr(), 0);
  const char* port = nullptr;
  std::int32_t baud = 0;
  // Sentinels that differ from the expected values, so a read that left a field untouched would
  // fail.
  std::int16_t data = 0, parity = -1, stop = -1, hand = 0, timeout = -1, charset = -1;
  ASSERT_GE(sd_bus_message_read(settings.get(), "sinnnnnn", &port, &baud, &data, &parity, &stop,
                                &hand, &timeout, &charset),
            0);
  EXPECT_STREQ(port, "");
  EXPECT_EQ(baud, 19200);
  EXPECT_EQ(data, 8);
  EXPECT_EQ(parity, 0);
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(hand, 1);
  EXPECT_EQ(timeout, 0);
  EXPECT_EQ(charset, 0);
  Reply status(client->Call(kObject, kIROZAzo, "GetSMSManagerStatus", ""));
  std::int32_t hr = -1;
  // 9 is a sentinel; each of the four flags must be overwritten with 0.
  std::uint8_t flags[4] = {9, 9, 9, 9};
  ASSERT_GE(
      sd_bus_message_read(status.get(), "iyyyy", &hr, &flags[0], &flags[1], &flags[2], &flags[3]),
      0);
  EXPECT_EQ(hr, 0);
  EXPECT_EQ(std::vector<int>(flags, flags + 4), std::vector<int>(4, 0));
  // Refused in-band: the D-Bus call succeeds and the refusal is the returned result code.
  Reply send(client->Call(kObject, kIROZAzo2, "SendMessage", "ss", "+4912", "hi"));
  EXPECT_EQ(send.Hr(), kNotInitialized);

  const std::vector<MethodCase> methods = AllMethods();
  // Compared by pointer below, which works only because the loop variable takes these same
  // constants.
  for (const char* interface : {kIROZAzo2, kIROZAzo}) {
    for (std::size_t i = 0; i < methods.size(); ++i) {
      const MethodCase& c = methods[i];
      std::string error;
      Reply reply = CallRaw(client->get(), interface, c, &error);
      // Indices 9 to 12 are SetSettings2, GetSettings2, SetSettings3 and GetSettings3.
      if (interface == kIROZAzo && i >= 9) {
        // IROZAzo has the first nine only.
        EXPECT_EQ(error, "org.freedesktop.DBus.Error.UnknownMethod") << interface << "." << c.name;
        continue;
      }
      ASSERT_NE(reply.get(), nullptr) << interface << "." << c.name << ": " << error;
      // The 1 asks for the full signature of the reply body, so out-values missing from the reply
      // show up here.
      EXPECT_STREQ(sd_bus_message_get_signature(reply.get(), 1), c.out)
          << interface << "." << c.name;
    }
  }
}

// sd-bus refuses a string holding a Unicode noncharacter; one read from the
// settings file must not turn a get into a D-Bus error instead of its result.
TEST_F(BusInterfaceTest, NoncharacterInSettingsStillGivesTheResult) {
  Start();
  // The port path ends in a noncharacter and the section name holds another; "none" also does not
  // exist as a file.
  std::ofstream(install->ini_path())
      << "[General]\nPort=" << install->root() << "/none\xEF\xBF\xBE\n[M\xEF\xB7\x90]\nInit=AT\n";
  // Init still succeeds, because a missing port leaves it closed instead of failing.
  EXPECT_EQ(Init().Hr(), 0);
  Reply settings(client->Call(kObject, kIROZAzo, "GetSettings", ""));
  ASSERT_EQ(settings.Hr(), 0);
  const char* port = nullptr;
  ASSERT_GE(sd_bus_message_read(settings.get(), "s", &port), 0);
  // The three bytes at the end come back replaced by a different three-byte sequence, so the
  // server substitutes the character rather than dropping it or sending it.
  EXPECT_EQ(std::string(port), install->root() + "/none\xEF\xBF\xBD");
  Reply settings3(client->Call(kObject, kIROZAzo2, "GetSettings3", ""));
  // GetSettings3 returns more strings than GetSettings, among them the modem list, and must not
  // turn into a D-Bus error either.
  EXPECT_EQ(settings3.Hr(), 0);
}

TEST_F(BusInterfaceTest, SendBeforeInitIsRefusedWithBothFlagsLoggedAsZero) {
  Start();
  // The settings file cannot be read (a directory has its name): Init opens
  // the log and fails before the settings count as loaded.
  std::filesystem::create_directory(install->ini_path());
  // kIniNotLoaded, not kNotInitialized: Init does report why it failed.
  EXPECT_EQ(Init().Hr(), kIniNotLoaded);
  Reply text(client->Call(kObject, kIROZAzo, "SendTextMessage", "ssi", "+4912", "hi", 0));
  EXPECT_EQ(text.Hr(), kNotInitialized);
  Reply pdu(client->Call(kObject, kIROZAzo, "SendPDUMessage", "ss", "+4912", "hi"));
  EXPECT_EQ(pdu.Hr(), kNotInitialized);
  // The log exists because Init opened it before the settings read failed.
  const std::string log = Log();
  EXPECT_NE(log.find("Error: RIZUruder not initialized (INI loaded:0 Interface opened:0)"),
            std::string::npos)
      << log;
}

TEST_F(BusInterfaceTest, LateBoundSetSettings3ReachesTheSameObject) {
  Start();
  WriteSettings();
  // Settings are written after Start, since the install root exists only then, but before Init
  // reads them.
  ASSERT_EQ(Init().Hr(), 0) << Log();

  // Through a reference obtained as IROZAzo, late bound by DISPID.
  Reply created(client->Call(kFactory, kIClassFactory, "CreateInstance", "bs", 0,
                             "{21A76360-B894-42C9-A728-D73967BEEEFB}"));
  EXPECT_EQ(created.Hr(), 0);
  const char* path = nullptr;
  // CreateInstance for the IROZAzo IID must return the same object path that the direct calls use.
  sd_bus_message_read(created.get(), "o", &path);
  EXPECT_STREQ(path, kObject);

  const std::string port = install->root() + "/other-port";
  // DISPID 13 is SetSettings3; the array holds its eleven arguments, each as a variant with its
  // own type.
  Reply set(client->Call(kObject, kIDispatch, "Invoke", "iav", 13, 11, "s", "M1", "s", port.c_str(),
                         "i", 9600, "n", int16_t{7}, "n", int16_t{2}, "n", int16_t{2}, "n",
                         int16_t{0}, "n", int16_t{0}, "i",
                         1,  // an int where a SHORT is expected converts
                         "s", "ATZ", "n", int16_t{2}));
  EXPECT_EQ(set.Hr(), 0) << Log();
  // An Invoke reply is the result code plus the array of out-values, which is empty for a setter.
  EXPECT_STREQ(sd_bus_message_get_signature(set.get(), 1), "iav");

  Reply get(client->Call(kObject, kIROZAzo2, "GetSettings3", ""));
  ASSERT_EQ(get.Hr(), 0);
  // GetSettings3 returns the modem list inside a variant; here it must hold an array of strings.
  ASSERT_GE(sd_bus_message_enter_container(get.get(), 'v', "as"), 0)
      << "modem list is not an array of strings";
  char** modems = nullptr;
  // The strings are allocated for the caller and released just below, entries first and the array
  // last.
  ASSERT_GE(sd_bus_message_read_strv(get.get(), &modems), 0);
  ASSERT_NE(modems, nullptr);
  // The entry joins the modem name, init string and CR index set above with '#': "M1", "ATZ" and 2
  // give "M1#ATZ#2".
  EXPECT_STREQ(modems[0], "M1#ATZ#2");
  for (char** p = modems; *p != nullptr; ++p) free(*p);
  free(modems);
  // The variant must be left before the remaining flat values can be read.
  sd_bus_message_exit_container(get.get());
  const char *modem = nullptr, *got_port = nullptr, *init = nullptr;
  std::int32_t baud = 0;
  std::int16_t data = 0, parity = 0, stop = 0, hand = 0, timeout = 0, charset = 0, cr = 0;
  ASSERT_GE(sd_bus_message_read(get.get(), "ssinnnnnnsn", &modem, &got_port, &baud, &data, &parity,
                                &stop, &hand, &timeout, &charset, &init, &cr),
            0);
  EXPECT_STREQ(modem, "M1");
  // One side is a std::string, so the contents are compared, not the pointers.
  EXPECT_EQ(got_port, port);
  EXPECT_EQ(baud, 9600);
  EXPECT_EQ(data, 7);
  EXPECT_EQ(charset, 1);
  EXPECT_STREQ(init, "ATZ");
  EXPECT_EQ(cr, 2);

  // The same through Invoke: twelve out-values, each in its own variant.
  Reply late(client->Call(kObject, kIDispatch, "Invoke", "iav", 14, 0));
  ASSERT_EQ(late.Hr(), 0);
  ASSERT_GE(sd_bus_message_enter_container(late.get(), 'a', "v"), 0);
  std::vector<std::string> types;
  // Each out-value is a variant; peeking gives its contents signature, and skip moves on without
  // reading it.
  while (sd_bus_message_at_end(late.get(), 0) == 0) {
    const char* contents = nullptr;
    sd_bus_message_peek_type(late.get(), nullptr, &contents);
    types.emplace_back(contents);
    sd_bus_message_skip(late.get(), "v");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"as", "s", "s", "i", "n", "n", "n", "n", "n", "n", "s",
                                             "n"}));
}

TEST_F(BusInterfaceTest, DispatchNamesAndArgumentsAreChecked) {
  Start();
  Reply ids(client->Call(kObject, kIDispatch, "GetIDsOfNames", "as", 3, "GetDetectedCOMPortsOnHost",
                         "pVal", "nonsense"));
  // One name in three is unknown, so the call as a whole fails while still returning an id for
  // each name.
  EXPECT_EQ(ids.Hr(), Hr(0x80020006));
  const void* data = nullptr;
  std::size_t size = 0;
  ASSERT_GE(sd_bus_message_read_array(ids.get(), 'i', &data, &size), 0);
  ASSERT_EQ(size, 3 * sizeof(std::int32_t));
  const auto* v = static_cast<const std::int32_t*>(data);
  // The first name is the method and gets its DISPID; the second is resolved as its parameter, to
  // 1; the unknown third gets -1.
  EXPECT_EQ(v[0], 8);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[2], -1);

  std::map<std::string, std::int32_t> dispids;
  for (const char* name :
       {"SendTextMessage", "SetSettings", "GetSettings", "SendPDUMessage", "GetSMSManagerStatus",
        "SendMessage", "GetDetectedCOMPortsOnHost", "TestPort", "Init", "SetSettings2",
        "GetSettings2", "SetSettings3", "GetSettings3"}) {
    Reply one(client->Call(kObject, kIDispatch, "GetIDsOfNames", "as", 1, name));
    EXPECT_EQ(one.Hr(), 0) << name;
    ASSERT_GE(sd_bus_message_read_array(one.get(), 'i', &data, &size), 0);
    ASSERT_EQ(size, sizeof(std::int32_t));
    dispids[name] = *static_cast<const std::int32_t*>(data);
    // 7 is the gap in the numbering and must not be given to any method.
    EXPECT_NE(dispids[name], 7) << name;
  }
  EXPECT_EQ(dispids["Init"], 10);

  struct InvokeCase {
    std::int32_t dispid;
    std::function<int(sd_bus_message*)> args;
    std::int32_t hr;
  };
  // Unknown DISPIDs, 7 included, share one code. Calls whose argument count is wrong share
  // another, both for Init, which takes none, and for SendPDUMessage with one string. A correct
  // count with an int or a string array where a string is expected gets a third; an int where a
  // short is expected converts instead.
  const InvokeCase cases[] = {
      {7, [](sd_bus_message* m) { return sd_bus_message_append(m, "av", 0); }, Hr(0x80020003)},
      {99, [](sd_bus_message* m) { return sd_bus_message_append(m, "av", 0); }, Hr(0x80020003)},
      {10, [](sd_bus_message* m) { return sd_bus_message_append(m, "av", 1, "i", 1); },
       Hr(0x8002000E)},
      {4, [](sd_bus_message* m) { return sd_bus_message_append(m, "av", 1, "s", "+4912"); },
       Hr(0x8002000E)},
      {4, [](sd_bus_message* m) { return sd_bus_message_append(m, "av", 2, "s", "+4912", "i", 5); },
       Hr(0x80020005)},
      {4,
       [](sd_bus_message* m) { return sd_bus_message_append(m, "av", 2, "s", "+4912", "as", 0); },
       Hr(0x80020005)},
  };
  for (const InvokeCase& c : cases) {
    sd_bus_message* call = nullptr;
    sd_bus_message_new_method_call(client->get(), &call, kBusName, kObject, kIDispatch, "Invoke");
    Reply owned(call);
    sd_bus_message_append(call, "i", c.dispid);
    ASSERT_GE(c.args(call), 0);
    sd_bus_message* raw = nullptr;
    // A null error argument: the D-Bus call itself must succeed, and every refusal is carried in
    // the result code.
    ASSERT_GE(sd_bus_call(client->get(), call, 0, nullptr, &raw), 0);
    Reply reply(raw);
    EXPECT_EQ(reply.Hr(), c.hr) << "dispid " << c.dispid;
    ASSERT_GE(sd_bus_message_enter_container(reply.get(), 'a', "v"), 0);
    // A positive at_end right after entering the array means it holds no variants.
    EXPECT_GT(sd_bus_message_at_end(reply.get(), 0), 0) << "a refused call has no out-values";
  }
}

TEST_F(BusInterfaceTest, QueryInterfaceAnswersExactlyTheObjectsInterfaces) {
  Start();
  const std::pair<const char*, std::int32_t> cases[] = {
      {"{00000000-0000-0000-C000-000000000046}", 0},               // IUnknown
      {"{00020400-0000-0000-C000-000000000046}", 0},               // IDispatch
      {"{21a76360-b894-42c9-a728-d73967beeefb}", 0},               // IROZAzo
      {"{06334D04-81D6-45B9-9D3B-681539824DA5}", 0},               // IROZAzo2
      {"{DF0B3D60-548F-101B-8E65-08002B2BA0EE}", Hr(0x80004002)},  // ISupportErrorInfo
  };
  // The IROZAzo IID is given in lowercase while CreateInstance used uppercase, so matching ignores
  // case.
  for (const auto& [iid, hr] : cases) {
    Reply r(client->Call(kObject, kIUnknown, "QueryInterface", "s", iid));
    EXPECT_EQ(r.Hr(), hr) << iid;
  }
  Reply count(client->Call(kObject, kIDispatch, "GetTypeInfoCount", ""));
  std::int32_t hr = -1;
  std::uint32_t n = 0;
  ASSERT_GE(sd_bus_message_read(count.get(), "iu", &hr, &n), 0);
  EXPECT_EQ(hr, 0);
  EXPECT_EQ(n, 1u);
}

TEST_F(BusInterfaceTest, ExceptionInGetSettingsIsContainedAndTheNextCallWorks) {
  // The variable is set in the server's environment and names the method that the test build makes
  // throw.
  Start({{"TARVELSMS_TEST_THROW", "GetSettings"}});
  WriteSettings();
  ASSERT_EQ(Init().Hr(), 0);
  Reply failed(client->Call(kObject, kIROZAzo, "GetSettings", ""));
  EXPECT_EQ(failed.Hr(), kUnexpected);
  // The failed reply still carries every out-value of the signature, so clients reading by
  // signature do not break.
  EXPECT_STREQ(sd_bus_message_get_signature(failed.get(), 1), "isinnnnnn");
  EXPECT_NE(Log().find("Error: Exception occured in GetSettings."), std::string::npos) << Log();

  Reply next(client->Call(kObject, kIROZAzo2, "GetSettings2", ""));
  EXPECT_EQ(next.Hr(), 0);
  Reply status(client->Call(kObject, kIROZAzo, "GetSMSManagerStatus", ""));
  std::int32_t hr = -1;
  std::uint8_t ini = 0, log = 0, open = 9, init = 9;
  ASSERT_GE(sd_bus_message_read(status.get(), "iyyyy", &hr, &ini, &log, &open, &init), 0);
  EXPECT_EQ(hr, 0);
  EXPECT_EQ(ini, 1);
  EXPECT_EQ(log, 1);
  // Init succeeded with settings and log loaded, but the port in WriteSettings does not exist, so
  // it stays closed.
  EXPECT_EQ(open, 0);
  // Late bound, the same frame answers.
  Reply late(client->Call(kObject, kIDispatch, "Invoke", "iav", 3, 0));
  EXPECT_EQ(late.Hr(), kUnexpected);
}

TEST_F(BusInterfaceTest, FailedCreationIsHandedToEveryRequest) {
  Start({{"TARVELSMS_TEST_FAIL_CREATE", "1"}});
  const char* iid = "{06334D04-81D6-45B9-9D3B-681539824DA5}";
  // With the flag set the request gets its own code, separate from the creation failure returned
  // below.
  Reply outer(client->Call(kFactory, kIClassFactory, "CreateInstance", "bs", 1, iid));
  EXPECT_EQ(outer.Hr(), Hr(0x80040110));
  // Asked twice, and both times the same failure and the root path come back: the failure is kept
  // and handed out, not retried.
  for (int i = 0; i < 2; ++i) {
    Reply created(client->Call(kFactory, kIClassFactory, "CreateInstance", "bs", 0, iid));
    EXPECT_EQ(created.Hr(), Hr(0x8007000E));
    const char* path = nullptr;
    sd_bus_message_read(created.get(), "o", &path);
    EXPECT_STREQ(path, "/");
  }
  Reply direct(client->Call(kObject, kIROZAzo2, "GetSettings3", ""));
  // A direct call to the object path also gets the creation failure, still with the method's full
  // reply signature.
  EXPECT_EQ(direct.Hr(), Hr(0x8007000E));
  EXPECT_STREQ(sd_bus_message_get_signature(direct.get(), 1), "ivssinnnnnnsn");
  // LockServer does not depend on the object and still succeeds.
  Reply lock(client->Call(kFactory, kIClassFactory, "LockServer", "b", 1));
  EXPECT_EQ(lock.Hr(), 0);
}

TEST_F(BusInterfaceTest, GenericClientsReadSettingsAndPorts) {
  Start();
  const ProcessResult busctl = RunProcess({"/usr/bin/busctl", "--address=" + bus->address(), "call",
                                           kBusName, kObject, kIROZAzo2, "GetSettings3"});
  ASSERT_EQ(busctl.exit_code, 0) << busctl.err;
  // HRESULT, VT_EMPTY modem list, modem, port, then the numbers of a new manager.
  EXPECT_EQ(busctl.out, "ivssinnnnnnsn 0 av 0 \"\" \"\" 19200 8 0 0 1 0 0 \"\" 0\n");

  const ProcessResult gdbus = RunProcess({"/usr/bin/gdbus", "call", "--address", bus->address(),
                                          "--dest", kBusName, "--object-path", kObject, "--method",
                                          std::string(kIROZAzo) + ".GetDetectedCOMPortsOnHost"});
  ASSERT_EQ(gdbus.exit_code, 0) << gdbus.err;
  // The count from this client is the reference for gdbus, since the ports found depend on the
  // host.
  Reply ours(client->Call(kObject, kIROZAzo, "GetDetectedCOMPortsOnHost", ""));
  std::uint32_t count = 0;
  ASSERT_GE(sd_bus_message_read(ours.get(), "iu", nullptr, &count), 0);
  // "(0, uint32 2, <['/dev/ttyS0', 'Modem']>)" or, with nothing found, an empty list.
  const std::regex shape(R"re(^\(0, uint32 (\d+), <(@as \[\]|\[.*\])>\)\n$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(gdbus.out, m, shape)) << gdbus.out;
  EXPECT_EQ(std::stoul(m[1]), count);

  const ProcessResult gdbus3 =
      RunProcess({"/usr/bin/gdbus", "call", "--address", bus->address(), "--dest", kBusName,
                  "--object-path", kObject, "--method", std::string(kIROZAzo2) + ".GetSettings3"});
  ASSERT_EQ(gdbus3.exit_code, 0) << gdbus3.err;
  // rfind at position 0 is a starts-with test; only the fixed leading values are checked.
  EXPECT_EQ(gdbus3.out.rfind("(0, <@av []>, '', '', 19200, int16 8, ", 0), 0u) << gdbus3.out;
}

TEST_F(BusInterfaceTest, IntrospectionShowsEveryMethodWithDispIdAndParameterNames) {
  Start();
  const ProcessResult r = RunProcess({"/usr/bin/busctl", "--address=" + bus->address(),
                                      "--xml-interface", "introspect", kBusName, kObject});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::size_t begin = r.out.find("<interface name=\"TarvelSMSManagerLib.IROZAzo2\">");
  ASSERT_NE(begin, std::string::npos) << r.out;
  // Only the IROZAzo2 block is inspected, cut off at its first closing tag.
  const std::string iface = r.out.substr(begin, r.out.find("</interface>", begin) - begin);
  EXPECT_NE(
      iface.find(
          "name=\"TarvelSMSManagerLib.IID\" value=\"{06334D04-81D6-45B9-9D3B-681539824DA5}\""),
      std::string::npos);

  const std::map<std::string, int> expected = {{"SendTextMessage", 1},
                                               {"SetSettings", 2},
                                               {"GetSettings", 3},
                                               {"SendPDUMessage", 4},
                                               {"GetSMSManagerStatus", 5},
                                               {"SendMessage", 6},
                                               {"GetDetectedCOMPortsOnHost", 8},
                                               {"TestPort", 9},
                                               {"Init", 10},
                                               {"SetSettings2", 11},
                                               {"GetSettings2", 12},
                                               {"SetSettings3", 13},
                                               {"GetSettings3", 14}};
  std::map<std::string, int> seen;
  std::map<std::string, std::string> bodies;
  // The lazy [\s\S]*? stops each body at its own closing tag, so methods do not merge.
  const std::regex method(R"re(<method name="(\w+)">([\s\S]*?)</method>)re");
  for (std::sregex_iterator it(iface.begin(), iface.end(), method), end; it != end; ++it) {
    const std::string body = (*it)[2];
    std::smatch d;
    ASSERT_TRUE(
        std::regex_search(body, d, std::regex(R"re(TarvelSMSManagerLib.DispId" value="(\d+)")re")))
        << (*it)[1];
    // A method without a DispId annotation stops the test at the assert above.
    seen[(*it)[1]] = std::stoi(d[1]);
    bodies[(*it)[1]] = body;
  }
  // Map equality means no method is missing or extra and each DISPID matches, with 7 absent.
  EXPECT_EQ(seen, expected);
  for (const char* name :
       {"u_pvarModems", "u_pbstrPort", "u_ploBaudrate", "u_pbstrInitString", "u_pshCRIndex"}) {
    EXPECT_NE(bodies["GetSettings3"].find(std::string("<arg name=\"") + name + "\""),
              std::string::npos)
        << name;
  }
  // Matched with exact newlines and indentation, so the introspection format is fixed, not just
  // the names.
  EXPECT_NE(bodies["GetDetectedCOMPortsOnHost"].find(
                "<arg name=\"pVal\" type=\"v\" direction=\"out\">\n"
                "    <annotation name=\"TarvelSMSManagerLib.Type\" "
                "value=\"VARIANT*\"/>\n"
                "    <annotation name=\"TarvelSMSManagerLib.RetVal\" "
                "value=\"true\"/>"),
            std::string::npos)
      << bodies["GetDetectedCOMPortsOnHost"];
  EXPECT_NE(bodies["SendTextMessage"].find("<arg name=\"u_inFlags\" type=\"i\" direction=\"in\">"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvel::testing
