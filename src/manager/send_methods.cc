// The three send methods of the interface: thin frames around the modem layer,
// which gets the manager's port, terminator, log and clock for one call.
#include "common/catch_all.h"
#include "manager/rozazo.h"
#include "modem/sms_send.h"
#include "modem/startup_dialogue.h"

namespace tarvel {

HRESULT CROZAzo::SendTextMessage(const std::u16string& u_bstrPhoneNr,
                                 const std::u16string& u_bstrMessage, std::int32_t u_inFlags) {
  return CatchAll(*this, "SendTextMessage", [&] {
    Hook("SendTextMessage");
    ModemLink link{SerialPort, CommandTerminator, *this, clock()};
    return ::tarvel::SendTextMessage(link, ManagerFlags{IsINIFileLoad, IsPortInit}, u_bstrPhoneNr,
                                     u_bstrMessage, u_inFlags);
  });
}

HRESULT CROZAzo::SendPDUMessage(const std::u16string& u_bstrPhoneNr,
                                const std::u16string& u_bstrMessage) {
  return CatchAll(*this, "SendPDUMessage", [&] {
    Hook("SendPDUMessage");
    ModemLink link{SerialPort, CommandTerminator, *this, clock()};
    return ::tarvel::SendPDUMessage(link, ManagerFlags{IsINIFileLoad, IsPortInit}, u_bstrPhoneNr,
                                    u_bstrMessage);
  });
}

HRESULT CROZAzo::SendMessage(const std::u16string& u_bstrPhoneNr,
                             const std::u16string& u_bstrMessage) {
  return CatchAll(*this, "SendMessage", [&] {
    Hook("SendMessage");
    ModemLink link{SerialPort, CommandTerminator, *this, clock()};
    const DispatchSettings settings{ManagerFlags{IsINIFileLoad, IsPortInit}, ModemProfiles,
                                    CurrentModem, SMSCharacterSet};
    // Through the object's own methods, frames included: an exception inside a
    // send is reported under that send's name, as for a client's direct call.
    return ::tarvel::SendMessage(
        link, settings, [&] { return SendTextMessage(u_bstrPhoneNr, u_bstrMessage, 0); },
        [&] { return SendPDUMessage(u_bstrPhoneNr, u_bstrMessage); });
  });
}

}  // namespace tarvel
