#include "common/catch_all.h"
#include "manager/rozazo.h"

namespace tarvel {

HRESULT CROZAzo::TestPort() { return E_NOTIMPL; }
HRESULT CROZAzo::GetDetectedCOMPortsOnHost(std::uint32_t*, Variant*) { return E_NOTIMPL; }
void CROZAzo::DetectDevices(std::vector<std::u16string>& names) { names.clear(); DevicePath = Port; }
DeviceSource& CROZAzo::devices() { return *env_.devices; }

}  // namespace tarvel
