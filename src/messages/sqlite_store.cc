#include "messages/store.h"

namespace tarvel::messages {

std::unique_ptr<MessageStore> OpenSqliteStore(const std::string& /*path*/, HRESULT* hr) {
  if (hr) *hr = E_NOTIMPL;
  return nullptr;
}

}  // namespace tarvel::messages
