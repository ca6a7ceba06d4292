// The messages encoder and segmenter, read back by the tests' own SMS-SUBMIT
// reader (tests/support/submit_pdu.h, written apart from the encoder).
//
// Input: octet 0 the options (bits 0-1 encoding: auto, gsm7, ucs2, auto;
// bit 2 status report), octets 1-4 validity minutes (little-endian; only
// when bit 3 is set, else none), octet 5 max_parts, octet 6 the concatenation
// reference, then the number up to the first 0x00 and the text (any bytes,
// valid UTF-8 or not).
//
// Properties:
//   - EncodeSubmit and PlanMessage agree on the outcome, the coding and the
//     number of parts; a refused number is one NormalizeNumber refuses;
//   - a message goes out in 1..min(max_parts, 255) parts, each a well-formed
//     SMS-SUBMIT of at most 140 octets of user data whose length is the
//     announced one; the header flags, the number, PID and DCS are the asked;
//   - with more than one part each carries 05 00 03 ref count index, and
//     every part but the last is full (no room left for one more character);
//   - the parts' texts joined are the text;
//   - "auto" picks UCS2 only for a text that "gsm7" refuses.
#include <string>

#include "fuzz_support.h"
#include "messages/encoder.h"
#include "support/submit_pdu.h"

namespace {

using tarvel::fuzz::Printable;
using tarvel::messages::EncodedMessage;
using tarvel::messages::EncodeStatus;
using tarvel::messages::Encoding;
using tarvel::messages::SubmitOptions;

constexpr std::size_t kOptionOctets = 7;

// The length in units (septets or UTF-16 units) of the first character of
// `text`, for the "part is full" check.
std::size_t FirstCharUnits(const std::string& text, Encoding encoding) {
  if (text.empty()) return 0;
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  if (encoding == Encoding::kUcs2) return lead >= 0xF0 ? 2 : 1;
  // In GSM 7-bit only the extension characters take two septets; all are
  // ASCII but the euro sign.
  static const std::string kExtension = "\f^{}\\[~]|";
  if (lead < 0x80) return kExtension.find(static_cast<char>(lead)) != std::string::npos ? 2 : 1;
  return text.compare(0, 3, "\xE2\x82\xAC") == 0 ? 2 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kOptionOctets) return 0;
  SubmitOptions options;
  static constexpr Encoding kEncodings[] = {Encoding::kAuto, Encoding::kGsm7, Encoding::kUcs2,
                                            Encoding::kAuto};
  options.encoding = kEncodings[data[0] & 0x03];
  options.status_report = (data[0] & 0x04) != 0;
  if (data[0] & 0x08) {
    options.validity_minutes = static_cast<std::uint32_t>(data[1]) | data[2] << 8 | data[3] << 16 |
                               static_cast<std::uint32_t>(data[4]) << 24;
  }
  options.max_parts = data[5];
  const std::uint8_t ref = data[6];
  const std::string_view rest(reinterpret_cast<const char*>(data + kOptionOctets),
                              size - kOptionOctets);
  const std::size_t nul = rest.find('\0');
  const std::string_view number = rest.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? "" : rest.substr(nul + 1);
  const std::string detail = Printable(number) + " / " + Printable(text);

  EncodedMessage out;
  const EncodeStatus status = tarvel::messages::EncodeSubmit(number, text, options, ref, &out);
  std::string normalized;
  const bool number_ok = tarvel::messages::NormalizeNumber(number, &normalized);
  FUZZ_CHECK((status == EncodeStatus::kInvalidNumber) == !number_ok,
             "number refused by one of EncodeSubmit and NormalizeNumber only", detail);
  if (status == EncodeStatus::kInvalidNumber) return 0;

  Encoding planned = Encoding::kAuto;
  std::uint32_t planned_parts = 0;
  std::string plan_error;
  const EncodeStatus plan =
      tarvel::messages::PlanMessage(text, options, &planned, &planned_parts, &plan_error);
  FUZZ_CHECK(plan == status, "PlanMessage and EncodeSubmit disagree", detail);
  if (status != EncodeStatus::kOk) {
    FUZZ_CHECK(!out.error.empty() && out.error == plan_error && out.pdus.empty(),
               "refusal without its reason, or with parts", detail);
    return 0;
  }
  FUZZ_CHECK(planned == out.encoding && planned_parts == out.pdus.size(),
             "PlanMessage counts other parts or another coding", detail);
  FUZZ_CHECK(out.encoding != Encoding::kAuto, "coding left at auto", detail);
  const std::size_t parts = out.pdus.size();
  const std::size_t limit = options.max_parts < 255 ? options.max_parts : 255;
  FUZZ_CHECK(parts >= 1 && parts <= limit && out.tpdu_lengths.size() == parts,
             "part count outside 1..max_parts", detail);

  if (options.encoding == Encoding::kAuto && out.encoding == Encoding::kUcs2) {
    SubmitOptions gsm = options;
    gsm.encoding = Encoding::kGsm7;
    EncodedMessage unused;
    FUZZ_CHECK(tarvel::messages::EncodeSubmit(number, text, gsm, ref, &unused) ==
                   EncodeStatus::kInvalidText,
               "auto chose UCS2 for a text GSM 7-bit carries", detail);
  }

  const bool concatenated = parts > 1;
  const std::uint8_t first_octet = 0x01 | (options.validity_minutes != 0 ? 0x10 : 0) |
                                   (options.status_report ? 0x20 : 0) | (concatenated ? 0x40 : 0);
  const bool gsm = out.encoding == Encoding::kGsm7;
  std::string joined;
  std::string previous_text;
  std::size_t previous_units = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    tarvel::testing::DecodedSubmit d;
    std::string why;
    const std::string part_detail = detail + "\npart " + std::to_string(i + 1) + ": " + out.pdus[i];
    FUZZ_CHECK(tarvel::testing::DecodeSubmitPdu(out.pdus[i], &d, &why), "a part does not read back",
               why + "\n" + part_detail);
    FUZZ_CHECK(out.pdus[i].find_first_not_of("0123456789ABCDEF") == std::string::npos,
               "PDU is not upper-case hex", part_detail);
    FUZZ_CHECK(d.smsc_octets == 0 && d.tpdu_length == out.tpdu_lengths[i],
               "service-centre field or announced length wrong", part_detail);
    FUZZ_CHECK(d.first_octet == first_octet && d.reference == 0 && d.pid == 0 &&
                   d.dcs == (gsm ? 0x00 : 0x08) &&
                   d.has_validity == (options.validity_minutes != 0),
               "header differs from the options", part_detail);
    FUZZ_CHECK(d.number == normalized && d.type_of_address == (normalized[0] == '+' ? 0x91 : 0x81),
               "number differs", part_detail);
    if (concatenated) {
      FUZZ_CHECK(d.header.size() == 6 && d.concat_ref == ref &&
                     d.concat_total == static_cast<int>(parts) &&
                     d.concat_index == static_cast<int>(i + 1),
                 "concatenation header wrong", part_detail);
    } else {
      FUZZ_CHECK(d.header.empty(), "header on a single part", part_detail);
    }
    const std::size_t units =
        gsm ? d.udl - (concatenated ? 7 : 0) : d.udl / 2 - (concatenated ? 3 : 0);
    if (i > 0) {
      const std::size_t room = gsm ? 153 : 67;
      FUZZ_CHECK(previous_units + FirstCharUnits(d.text, out.encoding) > room,
                 "a part ended with room for the next character", part_detail);
    }
    previous_units = units;
    joined += d.text;
  }
  FUZZ_CHECK(joined == text, "the parts do not join to the text",
             detail + "\njoined: " + Printable(joined));
  return 0;
}
