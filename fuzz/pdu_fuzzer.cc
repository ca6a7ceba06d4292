// The SMS-SUBMIT builder and the number checks, against the modem
// simulator's own PDU decoder (written apart from the builder on purpose).
//
// Input: a number (UTF-8 up to the first 0x00 byte), then the text as raw
// UTF-16 code units, so that lone and split surrogates occur.
//
// Properties:
//   - a number either is refused or comes out as digits only;
//   - every PDU built is upper-case hex whose announced length is its length
//     without the service-centre octet;
//   - for any number a modem can take (up to 20 digits) the decoder reads
//     back: SMS-SUBMIT with status report, no service centre, no validity
//     period, the number, type 91, UCS2, and the text as its first 70 code
//     units (69 when unit 70 opens a surrogate pair).
#include <cstring>
#include <string>

#include "common/text.h"
#include "fuzz_support.h"
#include "modem/sms_send.h"
#include "pdu.h"

namespace {

using tarvel::fuzz::Printable;

std::u16string ExpectedText(std::u16string_view text) {
  if (text.size() > tarvel::kMaxPduTextUnits) {
    text = text.substr(0, tarvel::kMaxPduTextUnits);
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.remove_suffix(1);
  }
  return std::u16string(text);
}

gsmsim::Bytes BigEndian(std::u16string_view text) {
  gsmsim::Bytes out;
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::u16string number = tarvel::ToUtf16(input.substr(0, nul));
  std::u16string text;
  if (nul != std::string_view::npos) {
    const std::string_view rest = input.substr(nul + 1);
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
      text.push_back(static_cast<char16_t>((static_cast<unsigned char>(rest[i]) << 8) |
                                           static_cast<unsigned char>(rest[i + 1])));
    }
  }

  std::string cleaned;
  if (tarvel::CleanTextModeNumber(tarvel::ToUtf8(number), &cleaned)) {
    FUZZ_CHECK(cleaned.find_first_not_of("+0123456789*#") == std::string::npos &&
                   cleaned.find('+', 1) == std::string::npos,
               "text-mode number kept a character that could end the command", Printable(cleaned));
  }
  std::string digits;
  if (!tarvel::CleanPduNumber(tarvel::ToUtf8(number), &digits)) return 0;
  FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string::npos,
             "PDU number kept a non-digit", Printable(digits));

  const tarvel::SubmitPdu pdu = tarvel::BuildSubmitPdu(digits, text);
  const std::string detail = Printable(digits) + " -> " + pdu.hex;
  if (digits.size() > 255) return 0;  // the length octet cannot count them (see the fuzz notes)
  FUZZ_CHECK(
      pdu.hex.size() % 2 == 0 && pdu.hex.find_first_not_of("0123456789ABCDEF") == std::string::npos,
      "PDU is not upper-case hex octets", detail);
  FUZZ_CHECK(pdu.length == static_cast<int>(pdu.hex.size() / 2) - 1,
             "announced length is not the PDU's", detail);
  if (digits.size() > 20) return 0;  // no modem takes a longer address

  gsmsim::Submit submit;
  std::string why;
  FUZZ_CHECK(gsmsim::DecodeSubmit(pdu.hex, pdu.length, &submit, &why),
             "the decoder refused the PDU", why + ": " + detail);
  FUZZ_CHECK(submit.smsc.empty() && submit.first_octet == 0x21 && submit.status_report &&
                 submit.message_reference == 0 && submit.validity.empty() && submit.udh.empty(),
             "PDU header differs", detail);
  FUZZ_CHECK(submit.number == digits && submit.type_of_address == 0x91, "address differs", detail);
  FUZZ_CHECK(submit.pid == 0 && submit.dcs == 8, "PID or DCS differs", detail);
  FUZZ_CHECK(submit.text == gsmsim::Ucs2ToUtf8(BigEndian(ExpectedText(text))), "user data differs",
             detail);
  return 0;
}
