// The settings and status methods. A get reports the fields as they stand; a
// set changes memory, refreshes DevicePath and saves the file, and never
// touches the port: TestPort applies new port settings, the next Init a new
// terminator.
//
// Baudrate travels in 32 bits, the six other numbers in 16: a get reports the
// low 16 bits of the field, a set stores the 16-bit value sign-extended.
#include "common/catch_all.h"
#include "common/text.h"
#include "manager/rozazo.h"

namespace tarvel {
namespace {

template <class T>
void Put(T* out, T value) {
  if (out != nullptr) *out = std::move(value);
}

std::int16_t Low16(std::int32_t v) {
  return static_cast<std::int16_t>(v);
}

// "Name#Init#CR"; no part is escaped, so a "#" in a name stays as it is.
std::u16string ModemListEntry(const ModemProfile& p) {
  return p.Name + u"#" + p.Init + u"#" + ToUtf16(std::to_string(p.CR));
}

}  // namespace

HRESULT CROZAzo::GetSettings(std::u16string* u_bstrPort, std::int32_t* u_loBaudrate,
                             std::int16_t* u_shDataBits, std::int16_t* u_shParity,
                             std::int16_t* u_shStopBits, std::int16_t* u_shHandshake,
                             std::int16_t* u_shReadTimeout, std::int16_t* u_shCharacterSet) {
  return CatchAll(*this, "GetSettings", [&] {
    Hook("GetSettings");
    Put(u_bstrPort, Port);
    Put(u_loBaudrate, Baudrate);
    Put(u_shDataBits, Low16(DataBits));
    Put(u_shParity, Low16(Parity));
    Put(u_shStopBits, Low16(StopBits));
    Put(u_shHandshake, Low16(Handshaking));
    Put(u_shReadTimeout, Low16(ReadTimeout));
    Put(u_shCharacterSet, Low16(SMSCharacterSet));
    return S_OK;
  });
}

HRESULT CROZAzo::SetSettings(const std::u16string& u_bstrPort, std::int32_t u_loBaudrate,
                             std::int16_t u_shDataBits, std::int16_t u_shParity,
                             std::int16_t u_shStopBits, std::int16_t u_shHandshake,
                             std::int16_t u_shReadTimeout, std::int16_t u_shCharacterSet) {
  return CatchAll(*this, "SetSettings", [&] {
    Hook("SetSettings");
    if (!u_bstrPort.empty()) Port = u_bstrPort;
    std::vector<std::u16string> scratch;
    DetectDevices(scratch);
    Baudrate = u_loBaudrate;
    DataBits = u_shDataBits;
    Parity = u_shParity;
    StopBits = u_shStopBits;
    Handshaking = u_shHandshake;
    ReadTimeout = u_shReadTimeout;
    SMSCharacterSet = u_shCharacterSet;
    // Memory stays changed when the save fails.
    return SaveSettings() == S_OK ? S_OK : E_SMS_SETTINGS_NOT_SAVED;
  });
}

HRESULT CROZAzo::GetSMSManagerStatus(std::int8_t* u_boIsINIFileLoad, std::int8_t* u_boIsLOGFileOpen,
                                     std::int8_t* u_boIsPortOpen, std::int8_t* u_boIsPortInit) {
  return CatchAll(*this, "GetSMSManagerStatus", [&] {
    Hook("GetSMSManagerStatus");
    Put(u_boIsINIFileLoad, static_cast<std::int8_t>(IsINIFileLoad));
    Put(u_boIsLOGFileOpen, static_cast<std::int8_t>(IsLOGFileOpen));
    Put(u_boIsPortOpen, static_cast<std::int8_t>(IsPortOpen));
    Put(u_boIsPortInit, static_cast<std::int8_t>(IsPortInit));
    return S_OK;
  });
}

HRESULT CROZAzo::SetSettings2(const std::u16string& u_bstrModem, const std::u16string& u_bstrPort,
                              std::int32_t u_loBaudrate, std::int16_t u_shDataBits,
                              std::int16_t u_shParity, std::int16_t u_shStopBits,
                              std::int16_t u_shHandshake, std::int16_t u_shReadTimeout,
                              std::int16_t u_shCharacterSet) {
  return CatchAll(*this, "SetSettings2", [&] {
    Hook("SetSettings2");
    if (!u_bstrModem.empty()) CurrentModem = u_bstrModem;
    if (!u_bstrPort.empty()) Port = u_bstrPort;
    std::vector<std::u16string> scratch;
    DetectDevices(scratch);
    Baudrate = u_loBaudrate;
    DataBits = u_shDataBits;
    Parity = u_shParity;
    StopBits = u_shStopBits;
    Handshaking = u_shHandshake;
    ReadTimeout = u_shReadTimeout;
    SMSCharacterSet = u_shCharacterSet;
    return SaveSettings() == S_OK ? S_OK : E_SMS_SETTINGS_NOT_SAVED;
  });
}

HRESULT CROZAzo::GetSettings2(Variant* u_varModems, std::u16string* u_bstrModem,
                              std::u16string* u_bstrPort, std::int32_t* u_loBaudrate,
                              std::int16_t* u_shDataBits, std::int16_t* u_shParity,
                              std::int16_t* u_shStopBits, std::int16_t* u_shHandshake,
                              std::int16_t* u_shReadTimeout, std::int16_t* u_shCharacterSet) {
  return CatchAll(*this, "GetSettings2", [&] {
    Hook("GetSettings2");
    // An array even when there are no profiles: zero elements, never empty.
    std::vector<std::u16string> modems;
    modems.reserve(ModemProfiles.size());
    for (const ModemProfile& p : ModemProfiles) modems.push_back(ModemListEntry(p));
    if (u_varModems == nullptr) return E_POINTER;
    *u_varModems = Variant::Strings(std::move(modems));
    Put(u_bstrModem, CurrentModem);
    Put(u_bstrPort, Port);
    Put(u_loBaudrate, Baudrate);
    Put(u_shDataBits, Low16(DataBits));
    Put(u_shParity, Low16(Parity));
    Put(u_shStopBits, Low16(StopBits));
    Put(u_shHandshake, Low16(Handshaking));
    Put(u_shReadTimeout, Low16(ReadTimeout));
    Put(u_shCharacterSet, Low16(SMSCharacterSet));
    return S_OK;
  });
}

HRESULT CROZAzo::SetSettings3(const std::u16string& u_bstrModem, const std::u16string& u_bstrPort,
                              std::int32_t u_loBaudrate, std::int16_t u_shDataBits,
                              std::int16_t u_shParity, std::int16_t u_shStopBits,
                              std::int16_t u_shHandshake, std::int16_t u_shReadTimeout,
                              std::int16_t u_shCharacterSet, const std::u16string& u_bstrInitString,
                              std::int16_t u_shCRIndex) {
  return CatchAll(*this, "SetSettings3", [&] {
    Hook("SetSettings3");
    if (!u_bstrModem.empty()) CurrentModem = u_bstrModem;
    if (!u_bstrPort.empty()) Port = u_bstrPort;
    std::vector<std::u16string> scratch;
    DetectDevices(scratch);
    Baudrate = u_loBaudrate;
    DataBits = u_shDataBits;
    Parity = u_shParity;
    StopBits = u_shStopBits;
    Handshaking = u_shHandshake;
    ReadTimeout = u_shReadTimeout;
    SMSCharacterSet = u_shCharacterSet;
    // Only an existing profile is changed; a CR index of 0 or below keeps the
    // profile's terminator.
    for (ModemProfile& p : ModemProfiles) {
      if (p.Name != u_bstrModem) continue;
      p.Init = u_bstrInitString;
      if (u_shCRIndex > 0) p.CR = u_shCRIndex;
      break;
    }
    return SaveSettings() == S_OK ? S_OK : E_SMS_SETTINGS_NOT_SAVED;
  });
}

HRESULT CROZAzo::GetSettings3(Variant* u_pvarModems, std::u16string* u_pbstrModem,
                              std::u16string* u_pbstrPort, std::int32_t* u_ploBaudrate,
                              std::int16_t* u_pshDataBits, std::int16_t* u_pshParity,
                              std::int16_t* u_pshStopBits, std::int16_t* u_pshHandshake,
                              std::int16_t* u_pshReadTimeout, std::int16_t* u_pshCharacterSet,
                              std::u16string* u_pbstrInitString, std::int16_t* u_pshCRIndex) {
  return CatchAll(*this, "GetSettings3", [&] {
    Hook("GetSettings3");
    std::u16string init;
    std::int16_t cr = 0;
    std::vector<std::u16string> modems;
    modems.reserve(ModemProfiles.size());
    for (const ModemProfile& p : ModemProfiles) {
      modems.push_back(ModemListEntry(p));
      if (p.Name == CurrentModem) {
        init = p.Init;
        cr = Low16(p.CR);
      }
    }
    if (u_pvarModems == nullptr) return E_POINTER;
    // Unlike GetSettings2, no profiles means no array at all: VT_EMPTY.
    *u_pvarModems = modems.empty() ? Variant{} : Variant::Strings(std::move(modems));
    Put(u_pbstrModem, CurrentModem);
    Put(u_pbstrPort, Port);
    Put(u_ploBaudrate, Baudrate);
    Put(u_pshDataBits, Low16(DataBits));
    Put(u_pshParity, Low16(Parity));
    Put(u_pshStopBits, Low16(StopBits));
    Put(u_pshHandshake, Low16(Handshaking));
    Put(u_pshReadTimeout, Low16(ReadTimeout));
    Put(u_pshCharacterSet, Low16(SMSCharacterSet));
    Put(u_pbstrInitString, std::move(init));
    Put(u_pshCRIndex, cr);
    return S_OK;
  });
}

}  // namespace tarvel
