// The three send methods of the interface. SendTextMessage and SendPDUMessage
// are thin frames around the modem layer, which gets the manager's port,
// terminator, log and clock for one call. SendMessage is the dispatch: it checks
// the flags, runs the start-up dialogue and then calls one of the other two.
#include "common/catch_all.h"
#include "common/text.h"
#include "manager/rozazo.h"
#include "modem/sms_send.h"
#include "modem/startup_dialogue.h"

namespace tarvel {

HRESULT CROZAzo::SendTextMessage(const std::u16string& u_bstrPhoneNr,
                                 const std::u16string& u_bstrMessage, std::int32_t u_inFlags) {
  return CatchAll(*this, "SendTextMessage", [&] {
    Hook("SendTextMessage");
    ModemLink link{SerialPort, CommandTerminator, *this, clock(), cancellation()};
    return ::tarvel::SendTextMessage(link, ManagerFlags{IsINIFileLoad, IsPortInit}, u_bstrPhoneNr,
                                     u_bstrMessage, u_inFlags);
  });
}

HRESULT CROZAzo::SendPDUMessage(const std::u16string& u_bstrPhoneNr,
                                const std::u16string& u_bstrMessage) {
  return CatchAll(*this, "SendPDUMessage", [&] {
    Hook("SendPDUMessage");
    ModemLink link{SerialPort, CommandTerminator, *this, clock(), cancellation()};
    return ::tarvel::SendPDUMessage(link, ManagerFlags{IsINIFileLoad, IsPortInit}, u_bstrPhoneNr,
                                    u_bstrMessage);
  });
}

HRESULT CROZAzo::SendMessage(const std::u16string& u_bstrPhoneNr,
                             const std::u16string& u_bstrMessage) {
  return CatchAll(*this, "SendMessage", [&] {
    Hook("SendMessage");
    if (!CheckInitialized(*this, ManagerFlags{IsINIFileLoad, IsPortInit})) {
      return E_SMS_NOT_INITIALIZED;
    }
    ModemLink link{SerialPort, CommandTerminator, *this, clock(), cancellation()};
    HRESULT hr = SendATCommandInitStrings(link, ModemProfiles, CurrentModem, &RejectedPinCommand);
    if (hr.Failed()) return hr;
    // Through the object's own methods, the entries a client calls, frames
    // included: an exception inside a send is reported under that send's name.
    // Any other character set sends nothing; the result stays S_OK, and the
    // log says so, since a client reading S_OK takes the message as sent.
    if (SMSCharacterSet == 0) {
      hr = SendTextMessage(u_bstrPhoneNr, u_bstrMessage, 0);
    } else if (SMSCharacterSet == 1) {
      hr = SendPDUMessage(u_bstrPhoneNr, u_bstrMessage);
    } else {
      WriteLog(Format(
          "Warning: SMSCharacterSet is %d, neither 0 (text mode) nor 1 (PDU mode): nothing sent",
          SMSCharacterSet));
    }
    return hr.Failed() ? hr : S_OK;
  });
}

}  // namespace tarvel
