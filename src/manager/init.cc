#include "common/catch_all.h"
#include "manager/rozazo.h"

namespace tarvel {

HRESULT CROZAzo::Init() {
  return CatchAll(*this, "Init", [&] {
    Hook("Init");
    return E_NOTIMPL;
  });
}

}  // namespace tarvel
