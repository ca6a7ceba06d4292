#include "serial/port_setup.h"

namespace tarvel {

HRESULT PortSetup(PortSetupVariant, CSerial&, const std::u16string&, const std::u16string&, const PortSettings&,
                  LogSink&, std::int32_t&, std::int32_t&) {
  return E_NOTIMPL;
}

HRESULT TestPortSetup(CSerial&, const std::u16string&, const std::u16string&, const PortSettings&, LogSink&,
                      std::int32_t&, std::int32_t&) {
  return E_NOTIMPL;
}

}  // namespace tarvel
