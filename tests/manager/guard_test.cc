// What a client, or a peer that may change the settings, cannot make the
// manager send: end to end from Init over the simulator, the way a user meets it.
#include <gtest/gtest.h>

#include "common/text.h"
#include "gsm_modem_sim.h"
#include "manager/rozazo.h"
#include "modem/at_exchange.h"
#include "serial/fixed_device_source.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace tarvel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A manager initialised from a settings file whose Port is the simulator.
struct InitialisedOnSim {
  explicit InitialisedOnSim(const std::string& modem_section, gsmsim::Options options = {})
      : sim(std::move(options)) {
    std::string error;
    started = sim.Start(&error);
    EXPECT_TRUE(started) << error;
    WriteFile(dir.File("ROZAzo.ini"),
              "[General]\nCurrent Modem=Generic\nPort=" + sim.device_path() +
                  "\nHandshaking=0\nSMSCharacterSet=0\n[Generic]\nCR=1\n" + modem_section);
    EXPECT_EQ(manager.Init(), S_OK);
  }
  std::string Log() const { return ReadFile(dir.File("ROZAzo.log")); }
  // Once this exchange is answered, everything written before it was seen.
  void Sync() {
    ModemLink link{manager.SerialPort, manager.CommandTerminator, manager, manager.clock()};
    EXPECT_EQ(SendATCommand(link, "AT", "OK", 500), S_OK);
  }

  TempDir dir;
  FixedDeviceSource devices;
  gsmsim::Simulator sim;
  CROZAzo manager{ManagerEnvironment{nullptr, &devices, dir.path(), {}}};
  bool started = false;
};

TEST(ManagerGuard, InjectedInitStringSendsNothing) {
  // The file's init string would end its command line, send the peer's
  // message and go on; the one set through SetSettings3 would dial.
  InitialisedOnSim m("Init=AT+CMEE=1\rAT+CMGS=\"+1900555\"\rPREMIUM\x1A\n");
  ASSERT_TRUE(m.started);
  EXPECT_NE(m.Log().find("Error: Ignored the init string of modem 'Generic': it holds <CR>"),
            std::string::npos);
  EXPECT_EQ(m.manager.SetSettings3(u"Generic", u"", 115200, 8, 0, 0, 0, 0, 0,
                                   u"AT+CMEE=1;ATD+1900555;", 1),
            E_INVALIDARG);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(m.manager.SendMessage(u"+49 170 555", u"Hi"), S_OK);
  m.Sync();
  const auto outbox = m.sim.Outbox();
  ASSERT_EQ(outbox.size(), 2u);
  for (const auto& e : outbox) EXPECT_EQ(e.number, "49170555");
  for (const std::string& c : m.sim.Commands()) {
    EXPECT_EQ(c.find("1900555"), std::string::npos) << c;
  }
}

TEST(ManagerGuard, WrongPinReachesTheModemOnceOverThreeSends) {
  gsmsim::Options options;
  options.sim = gsmsim::SimState::PinRequired;
  options.pin = "1234";
  InitialisedOnSim m("Init=AT+CMEE=1;AT+CPIN=\"0000\"\n", options);
  ASSERT_TRUE(m.started);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.manager.SendMessage(u"+49 170 555", u"Hi"), E_MODEM_RESPONSE_ERROR);
  }
  auto pin_entries = [&m] {
    int n = 0;
    for (const std::string& c : m.sim.Commands()) n += c.find("+CPIN=") != std::string::npos;
    return n;
  };
  m.Sync();
  EXPECT_EQ(pin_entries(), 1);
  EXPECT_NE(m.Log().find("Error: Not sending 'AT+CPIN=\"****\"': the modem rejected this PIN "
                         "before"),
            std::string::npos);

  // Corrected and reloaded, the SIM (not locked) takes the right PIN.
  EXPECT_EQ(m.manager.SetSettings3(u"Generic", u"", 115200, 8, 0, 0, 0, 0, 0,
                                   u"AT+CMEE=1;AT+CPIN=\"1234\"", 1),
            S_OK);
  EXPECT_EQ(m.manager.Init(), S_OK);
  EXPECT_EQ(m.manager.SendMessage(u"+49 170 555", u"Hi"), S_OK);
  EXPECT_EQ(pin_entries(), 2);
  EXPECT_EQ(m.sim.Outbox().size(), 1u);
}

}  // namespace
}  // namespace tarvel
