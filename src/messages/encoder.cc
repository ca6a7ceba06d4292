#include "messages/encoder.h"

namespace tarvel::messages {

bool NormalizeNumber(std::string_view, std::string*) {
  return false;
}

EncodeStatus PlanMessage(std::string_view, const SubmitOptions&, Encoding*, std::uint32_t*,
                         std::string*) {
  return EncodeStatus::kInvalidText;
}

EncodeStatus EncodeSubmit(std::string_view, std::string_view, const SubmitOptions&, std::uint8_t,
                          EncodedMessage*) {
  return EncodeStatus::kInvalidText;
}

}  // namespace tarvel::messages
