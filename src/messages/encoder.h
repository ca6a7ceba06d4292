// The SMS-SUBMIT encoder of the messages layer: number normalisation, the
// choice of coding (GSM 7-bit or UCS2), segmentation into concatenated parts
// and the PDUs that AT+CMGS takes in PDU mode. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::messages {

enum class Encoding { kAuto, kGsm7, kUcs2 };

struct SubmitOptions {
  Encoding encoding = Encoding::kAuto;
  bool status_report = false;
  std::uint32_t validity_minutes = 0;  // 0: no TP-VP
  std::uint32_t max_parts = 10;        // at most 255
};

// People's way of writing numbers: blanks, '-', '(', ')', '.', '/' removed;
// then an optional leading '+' and 1..20 digits. false otherwise.
bool NormalizeNumber(std::string_view in, std::string* out);

enum class EncodeStatus { kOk, kInvalidNumber, kInvalidText, kTooLong };

struct EncodedMessage {
  Encoding encoding = Encoding::kGsm7;  // kGsm7 or kUcs2, never kAuto
  // Upper-case hex, each with the "00" service-centre prefix (the modem's
  // default centre) that AT+CMGS in PDU mode expects.
  std::vector<std::string> pdus;
  std::vector<int> tpdu_lengths;  // the AT+CMGS=<n> value of each part
  std::string error;              // human text when not kOk
};

// Counting without building: how many parts and which encoding (for Submit's
// validation before storing). error may be null.
EncodeStatus PlanMessage(std::string_view utf8_text, const SubmitOptions& options, Encoding* chosen,
                         std::uint32_t* parts, std::string* error);

// number: already normalised or raw (it is normalised again). concat_ref: the
// 8-bit concatenation reference, used only when there is more than one part.
EncodeStatus EncodeSubmit(std::string_view number, std::string_view utf8_text,
                          const SubmitOptions& options, std::uint8_t concat_ref,
                          EncodedMessage* out);

}  // namespace tarvel::messages
