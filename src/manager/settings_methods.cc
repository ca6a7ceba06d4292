// The settings and status methods. A get reports the fields as they stand; a
// set changes memory, refreshes DevicePath and saves the file, and never
// touches the port: TestPort applies new port settings, the next Init a new
// terminator.
//
// Baudrate travels in 32 bits, the six other numbers in 16: a get reports the
// low 16 bits of the field, a set stores the 16-bit value sign-extended.
#include <algorithm>

#include "common/catch_all.h"
#include "common/text.h"
#include "manager/rozazo.h"
#include "modem/init_string.h"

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

// The seven numbers as the interface carries them.
struct Numbers {
  std::int32_t baudrate;
  std::int16_t data_bits, parity, stop_bits, handshake, read_timeout, character_set;
};

// The steps every set method shares: the port when given, the device
// detection (which refreshes DevicePath), then the numbers, sign-extended.
void ApplyPortAndNumbers(CROZAzo& m, const std::u16string& port, const Numbers& n) {
  if (!port.empty()) m.Port = port;
  std::vector<std::u16string> scratch;
  m.DetectDevices(scratch);
  m.Baudrate = n.baudrate;
  m.DataBits = n.data_bits;
  m.Parity = n.parity;
  m.StopBits = n.stop_bits;
  m.Handshaking = n.handshake;
  m.ReadTimeout = n.read_timeout;
  m.SMSCharacterSet = n.character_set;
}

// What every get method reports of the connection settings.
void ReportPortAndNumbers(const CROZAzo& m, std::u16string* port, std::int32_t* baudrate,
                          std::int16_t* data_bits, std::int16_t* parity, std::int16_t* stop_bits,
                          std::int16_t* handshake, std::int16_t* read_timeout,
                          std::int16_t* character_set) {
  Put(port, m.Port);
  Put(baudrate, m.Baudrate);
  Put(data_bits, Low16(m.DataBits));
  Put(parity, Low16(m.Parity));
  Put(stop_bits, Low16(m.StopBits));
  Put(handshake, Low16(m.Handshaking));
  Put(read_timeout, Low16(m.ReadTimeout));
  Put(character_set, Low16(m.SMSCharacterSet));
}

}  // namespace

HRESULT CROZAzo::GetSettings(std::u16string* u_bstrPort, std::int32_t* u_loBaudrate,
                             std::int16_t* u_shDataBits, std::int16_t* u_shParity,
                             std::int16_t* u_shStopBits, std::int16_t* u_shHandshake,
                             std::int16_t* u_shReadTimeout, std::int16_t* u_shCharacterSet) {
  return CatchAll(*this, "GetSettings", [&] {
    Hook("GetSettings");
    ReportPortAndNumbers(*this, u_bstrPort, u_loBaudrate, u_shDataBits, u_shParity, u_shStopBits,
                         u_shHandshake, u_shReadTimeout, u_shCharacterSet);
    return S_OK;
  });
}

HRESULT CROZAzo::SetSettings(const std::u16string& u_bstrPort, std::int32_t u_loBaudrate,
                             std::int16_t u_shDataBits, std::int16_t u_shParity,
                             std::int16_t u_shStopBits, std::int16_t u_shHandshake,
                             std::int16_t u_shReadTimeout, std::int16_t u_shCharacterSet) {
  return CatchAll(*this, "SetSettings", [&] {
    Hook("SetSettings");
    ApplyPortAndNumbers(*this, u_bstrPort,
                        {u_loBaudrate, u_shDataBits, u_shParity, u_shStopBits, u_shHandshake,
                         u_shReadTimeout, u_shCharacterSet});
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
    ApplyPortAndNumbers(*this, u_bstrPort,
                        {u_loBaudrate, u_shDataBits, u_shParity, u_shStopBits, u_shHandshake,
                         u_shReadTimeout, u_shCharacterSet});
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
    ReportPortAndNumbers(*this, u_bstrPort, u_loBaudrate, u_shDataBits, u_shParity, u_shStopBits,
                         u_shHandshake, u_shReadTimeout, u_shCharacterSet);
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
    // Checked before anything changes: the init string goes to the modem before
    // every message of every client.
    if (const std::string fault = InitStringFault(u_bstrInitString); !fault.empty()) {
      WriteLog("Error: Refused init string: " + fault + "; settings not changed");
      return E_INVALIDARG;
    }
    if (!u_bstrModem.empty()) CurrentModem = u_bstrModem;
    ApplyPortAndNumbers(*this, u_bstrPort,
                        {u_loBaudrate, u_shDataBits, u_shParity, u_shStopBits, u_shHandshake,
                         u_shReadTimeout, u_shCharacterSet});
    // A CR index of 0 or below keeps the profile's terminator (a new profile's
    // is 0, as for a section without a CR key). A modem without a profile gets
    // one, so that the save writes its section (at the end of the file) and the
    // init string and terminator are kept.
    auto p = std::find_if(ModemProfiles.begin(), ModemProfiles.end(),
                          [&](const ModemProfile& m) { return m.Name == u_bstrModem; });
    if (p == ModemProfiles.end() && !u_bstrModem.empty()) {
      p = ModemProfiles.insert(ModemProfiles.end(), ModemProfile{u_bstrModem, {}, 0});
    }
    if (p != ModemProfiles.end()) {
      p->Init = u_bstrInitString;
      if (u_shCRIndex > 0) p->CR = u_shCRIndex;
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
    ReportPortAndNumbers(*this, u_pbstrPort, u_ploBaudrate, u_pshDataBits, u_pshParity,
                         u_pshStopBits, u_pshHandshake, u_pshReadTimeout, u_pshCharacterSet);
    Put(u_pbstrInitString, std::move(init));
    Put(u_pshCRIndex, cr);
    return S_OK;
  });
}

}  // namespace tarvel
