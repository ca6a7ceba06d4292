#include "common/catch_all.h"
#include "manager/rozazo.h"

namespace tarvel {

HRESULT CROZAzo::SetSettings(const std::u16string&, std::int32_t, std::int16_t, std::int16_t, std::int16_t,
                             std::int16_t, std::int16_t, std::int16_t) {
  return E_NOTIMPL;
}
HRESULT CROZAzo::GetSettings(std::u16string*, std::int32_t*, std::int16_t*, std::int16_t*, std::int16_t*,
                             std::int16_t*, std::int16_t*, std::int16_t*) {
  return E_NOTIMPL;
}
HRESULT CROZAzo::GetSMSManagerStatus(std::int8_t*, std::int8_t*, std::int8_t*, std::int8_t*) {
  return E_NOTIMPL;
}
HRESULT CROZAzo::SetSettings2(const std::u16string&, const std::u16string&, std::int32_t, std::int16_t,
                              std::int16_t, std::int16_t, std::int16_t, std::int16_t, std::int16_t) {
  return E_NOTIMPL;
}
HRESULT CROZAzo::GetSettings2(Variant*, std::u16string*, std::u16string*, std::int32_t*, std::int16_t*,
                              std::int16_t*, std::int16_t*, std::int16_t*, std::int16_t*, std::int16_t*) {
  return E_NOTIMPL;
}
HRESULT CROZAzo::SetSettings3(const std::u16string&, const std::u16string&, std::int32_t, std::int16_t,
                              std::int16_t, std::int16_t, std::int16_t, std::int16_t, std::int16_t,
                              const std::u16string&, std::int16_t) {
  return E_NOTIMPL;
}
HRESULT CROZAzo::GetSettings3(Variant*, std::u16string*, std::u16string*, std::int32_t*, std::int16_t*,
                              std::int16_t*, std::int16_t*, std::int16_t*, std::int16_t*, std::int16_t*,
                              std::u16string*, std::int16_t*) {
  return E_NOTIMPL;
}

}  // namespace tarvel
