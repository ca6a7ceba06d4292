#include "common/catch_all.h"
#include "manager/rozazo.h"

namespace tarvel {

HRESULT CROZAzo::SendTextMessage(const std::u16string&, const std::u16string&, std::int32_t) {
  return E_NOTIMPL;
}
HRESULT CROZAzo::SendPDUMessage(const std::u16string&, const std::u16string&) { return E_NOTIMPL; }
HRESULT CROZAzo::SendMessage(const std::u16string&, const std::u16string&) { return E_NOTIMPL; }

}  // namespace tarvel
