// LoadSettings and SaveSettings: ROZAzo.ini to and from the manager's fields.
//
// Both first make sure the file exists with the "no sharing" open (see
// OpenIniExclusive), holding the descriptor in IniFileHandle only for that
// moment. Saving applies all writes to the text in memory and replaces the file
// in one step, so a crash never leaves half a file.
#include <unistd.h>

#include <cstdio>

#include "common/files.h"
#include "common/text.h"
#include "manager/ini.h"
#include "manager/rozazo.h"
#include "modem/init_string.h"

namespace tarvel {
namespace {

constexpr std::string_view kGeneral = "General";

void SetTerminator(char (&terminator)[3], std::int32_t cr) {
  switch (cr) {
    case 0:
      std::snprintf(terminator, sizeof terminator, "\n\r");
      break;
    case 1:
      std::snprintf(terminator, sizeof terminator, "\r");
      break;
    case 2:
      std::snprintf(terminator, sizeof terminator, "\r\n");
      break;
    default:
      break;  // an unknown index leaves the terminator as it was
  }
}

std::string Decimal(std::int32_t v) {
  return std::to_string(v);
}

// The existence check shared by both operations, which also reads the file
// through the descriptor it checked (a second open by name could meet a FIFO
// put there in between); 0 or the failure's HRESULT.
HRESULT ReadCheckedFile(CROZAzo& m, const std::string& path, std::string* text) {
  int fd = -1;
  const Win32Code code = OpenIniExclusive(path, &fd);
  if (code != 0) {
    if (code == win32::kAccessDenied && IsOtherThanRegularFile(path)) {
      m.WriteLog("Error: " + QuoteForLog(path) +
                 " is not a regular file (a link, a FIFO or a device): not used, access denied "
                 "(5)");
    }
    return HRESULT_FROM_WIN32(code);
  }
  m.IniFileHandle = fd;
  const Win32Code read = ReadWholeFd(fd, text);
  ::close(m.IniFileHandle);
  m.IniFileHandle = -1;
  return HRESULT_FROM_WIN32(read);
}

}  // namespace

HRESULT CROZAzo::LoadSettings() {
  const std::string path = PathToBytes(IniFilePath);
  std::string text;
  if (HRESULT hr = ReadCheckedFile(*this, path, &text); hr != S_OK) return hr;
  const IniText ini(text);

  const std::vector<std::u16string> sections = ProfileSectionNames(ini);
  // A present but empty key keeps the field as it was; only a missing key
  // gives the default.
  if (std::u16string v = ProfileString(ini, kGeneral, "Current Modem", u"Generic"); !v.empty()) {
    CurrentModem = std::move(v);
  }
  if (std::u16string v = ProfileString(ini, kGeneral, "Port", u"COM1"); !v.empty()) {
    Port = std::move(v);
  }
  std::vector<std::u16string> scratch;
  DetectDevices(scratch);

  Baudrate = ProfileInt(ini, kGeneral, "Baudrate", 115200);
  DataBits = ProfileInt(ini, kGeneral, "DataBits", 8);
  Parity = ProfileInt(ini, kGeneral, "Parity", 0);
  StopBits = ProfileInt(ini, kGeneral, "StopBits", 0);
  Handshaking = ProfileInt(ini, kGeneral, "Handshaking", 1);
  ReadTimeout = ProfileInt(ini, kGeneral, "ReadTimeout", 0);
  SMSCharacterSet = ProfileInt(ini, kGeneral, "SMSCharacterSet", 0);

  // The first section is taken as General whatever its name; every later one
  // is a modem.
  ModemProfiles.clear();
  for (std::size_t i = 1; i < sections.size(); ++i) {
    ModemProfile profile;
    profile.Name = sections[i];
    const std::string section = ToUtf8(profile.Name);
    profile.CR = ProfileInt(ini, section, "CR", 0);
    if (profile.Name == CurrentModem) SetTerminator(CommandTerminator, profile.CR);
    if (std::u16string v = ProfileString(ini, section, "Init", u""); !v.empty()) {
      // The file may have been written by anyone who can write the directory:
      // an init string that would send or inject is not used.
      if (const std::string fault = InitStringFault(v); !fault.empty()) {
        WriteLog("Error: Ignored the init string of modem '" + QuoteForLog(section) +
                 "': " + fault);
      } else {
        profile.Init = std::move(v);
      }
    }
    ModemProfiles.push_back(std::move(profile));
  }
  return S_OK;
}

HRESULT CROZAzo::SaveSettings() {
  const std::string path = PathToBytes(IniFilePath);
  // What saves killed half-way left behind; never one that a save holds.
  RemoveStaleTemporaries(path);
  std::string before;
  if (HRESULT hr = ReadCheckedFile(*this, path, &before); hr != S_OK) return hr;
  IniText ini(before);

  ini.Set(kGeneral, "Current Modem", ToUtf8(CurrentModem));
  ini.Set(kGeneral, "Port", ToUtf8(Port));
  ini.Set(kGeneral, "Baudrate", Decimal(Baudrate));
  ini.Set(kGeneral, "DataBits", Decimal(DataBits));
  ini.Set(kGeneral, "Parity", Decimal(Parity));
  ini.Set(kGeneral, "StopBits", Decimal(StopBits));
  ini.Set(kGeneral, "Handshaking", Decimal(Handshaking));
  ini.Set(kGeneral, "ReadTimeout", Decimal(ReadTimeout));
  ini.Set(kGeneral, "SMSCharacterSet", Decimal(SMSCharacterSet));
  // Only the current modem's section is written; a current modem without a
  // profile gets no section.
  for (const ModemProfile& profile : ModemProfiles) {
    if (profile.Name != CurrentModem) continue;
    const std::string section = ToUtf8(profile.Name);
    ini.Set(section, "CR", Decimal(profile.CR));
    ini.Set(section, "Init", ToUtf8(profile.Init));
  }

  const std::string after = ini.Text();
  if (after == before) return S_OK;
  // Unlike the individual key writes of the profile functions, the one write
  // here is checked: a save that did not reach the disk is reported.
  if (Win32Code code = WriteFileAtomically(path, after); code != 0) return HRESULT_FROM_WIN32(code);
  return S_OK;
}

}  // namespace tarvel
