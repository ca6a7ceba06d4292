// The frame around every method of the automation interface: no exception ever
// leaves a method. A caught exception is logged as
// "Error: Exception occured in <method>." and reported as E_UNEXPECTED.
// "occured" is the contract's spelling: log readers match it as it is.
#pragma once

#include <string>

#include "common/hresult.h"
#include "common/log_sink.h"

namespace tarvel {

template <class Body>
HRESULT CatchAll(LogSink& log, const char* method, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      log.WriteLog(std::string("Error: Exception occured in ") + method + ".");
    } catch (...) {
      // Out of memory while logging: the result code still reaches the caller.
    }
    return E_UNEXPECTED;
  }
}

}  // namespace tarvel
