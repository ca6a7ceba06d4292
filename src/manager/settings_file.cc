#include "manager/rozazo.h"

namespace tarvel {

HRESULT CROZAzo::LoadSettings() { return E_NOTIMPL; }
HRESULT CROZAzo::SaveSettings() { return E_NOTIMPL; }

}  // namespace tarvel
