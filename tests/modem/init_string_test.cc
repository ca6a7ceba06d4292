// The init-string rules: what a peer that may change the settings cannot make
// the modem do before every message.
#include "modem/init_string.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "modem/startup_dialogue.h"

namespace tarvel {
namespace {

TEST(InitStringRules, CommandsThatSetUpTheModemPass) {
  const char16_t* fine[] = {
      u"",
      u"AT+CMEE=1;AT+CPIN=\"1234\";AT+CNMI=2,1,0,0,0",
      u"AT&FE0V1X4&D2&C1S0=0",  // &D is the DTR setting, not a dial
      u"at&d2",
      u"AT+CGDCONT=1,\"IP\",\"internet.d1\"",  // the D of an extended command
      u"AT^SYSCFG=2,2,3FFFFFFF,1,2;ATS7=60",
      u"AT+CMGF=1;AT+CSCA=\"+491710760000\"",
      u"AT \\N3 %C0",
      u"Gr\u00fc\u00dfe",  // not a command line at all: the modem ignores it
  };
  for (const char16_t* init : fine) EXPECT_EQ(InitStringFault(init), "") << ToUtf8(init);
}

TEST(InitStringRules, LineEndsAndSendingOrDialingCommandsAreRefused) {
  const struct {
    std::u16string init;
    const char* want;
  } cases[] = {
      // The injection the rule is for: a message of the peer's choice after
      // every send.
      {u"AT+CMEE=1\rAT+CMGS=\"+1900555\"\rPREMIUM\x1A",
       "it holds <CR>, which ends or cancels a command line: the modem would read the rest as "
       "something else"},
      {u"ATE0\nATD123",
       "it holds <LF>, which ends or cancels a command line: the modem would "
       "read the rest as something else"},
      {u"AT\x1A",
       "it holds <CTRL-Z>, which ends or cancels a command line: the modem would read "
       "the rest as something else"},
      {u"AT\x1B",
       "it holds <ESC>, which ends or cancels a command line: the modem would read "
       "the rest as something else"},
      {std::u16string(u"AT\0D1", 5),
       "it holds <0x00>, which ends or cancels a command line: the "
       "modem would read the rest as something else"},
      {u"ATE0;AT+CMGS=\"+1900555\"",
       "its command 'AT+CMGS=\"+1900555\"' sends a message (+CMGS), which an init string must not "
       "do"},
      {u"at + cmss = 1",
       "its command 'at + cmss = 1' sends a message (+CMSS), which an init "
       "string must not do"},
      {u"AT+CMGW=\"+1900\"",
       "its command 'AT+CMGW=\"+1900\"' sends a message (+CMGW), which an "
       "init string must not do"},
      {u"AT+CMGC=2",
       "its command 'AT+CMGC=2' sends a message (+CMGC), which an init string must "
       "not do"},
      {u"ATD+1900555;",
       "its command 'ATD+1900555' dials a number, which an init string must not "
       "do"},
      {u"ATE0 V1 d 555",
       "its command 'ATE0 V1 d 555' dials a number, which an init string must "
       "not do"},
      {u"xyATS0=0DT555",
       "its command 'xyATS0=0DT555' dials a number, which an init string must "
       "not do"},
      // The PIN of the command refused never reaches the log.
      {u"AT+CPIN=\"1234\"+CMGS",
       "its command 'AT+CPIN=\"****\"+CMGS' sends a message (+CMGS), "
       "which an init string must not do"},
  };
  for (const auto& c : cases) EXPECT_EQ(InitStringFault(c.init), c.want) << ToUtf8(c.init);
}

TEST(InitStringRules, PinsAndPasswordsAreMaskedInEveryCommandThatCarriesThem) {
  const struct {
    const char* command;
    const char* shown;
  } cases[] = {
      {"at+cpin=\"1234\"", "at+cpin=\"****\""},
      {" AT+CPIN=\"12345678\",\"0000\"", " AT+CPIN=\"********\",\"****\""},
      {"AT+CPIN = 1234", "AT+CPIN = ****"},
      {"AT+CLCK=\"SC\",0,\"1234\"", "AT+CLCK=\"SC\",*,\"****\""},
      {"at+cpwd=\"SC\",\"1234\",\"4321\"", "at+cpwd=\"SC\",\"****\",\"****\""},
      {"ATE0;+CLCK=\"SC\",1,\"9999\"", "ATE0;+CLCK=\"SC\",*,\"****\""},
      {"AT+CSCA=\"+491710760000\"", "AT+CSCA=\"+491710760000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPinCommand(c.command), c.shown) << c.command;
}

}  // namespace
}  // namespace tarvel
