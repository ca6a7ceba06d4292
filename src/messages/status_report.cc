#include "messages/status_report.h"

namespace tarvel::messages {

bool ParseStatusReport(std::string_view, StatusReport*) {
  return false;
}

}  // namespace tarvel::messages
