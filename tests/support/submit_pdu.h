// A reader for SMS-SUBMIT PDUs (3GPP TS 23.040, 9.2.2.2) as the messages
// encoder writes them, for tests and the fuzz targets. Written apart from the
// encoder: it unpacks by reading bits where the encoder packs by shifting, and
// takes its alphabet from 23.038's table, not the encoder's lookups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::testing {

struct DecodedSubmit {
  int smsc_octets = 0;  // the service-centre field's length octet
  int tpdu_length = 0;  // octets after the service-centre field
  std::uint8_t first_octet = 0;
  std::uint8_t reference = 0;
  std::string number;  // digits, '+' in front for type 0x91
  std::uint8_t type_of_address = 0;
  std::uint8_t pid = 0;
  std::uint8_t dcs = 0;
  bool has_validity = false;
  std::uint8_t validity = 0;
  int udl = 0;                          // TP-UDL as written
  std::vector<std::uint8_t> user_data;  // the UD octets, header included
  std::vector<std::uint8_t> header;     // the UDH with its length octet, empty without UDHI
  int concat_ref = -1;                  // from an IEI 00 element, -1 without one
  int concat_total = 0;
  int concat_index = 0;
  std::string text;  // UTF-8
};

// false with *why for anything that is not a well-formed SMS-SUBMIT with
// GSM 7-bit (DCS 0x00) or UCS2 (DCS 0x08) text: bad hex, lengths that do not
// add up, an escape with nothing after it or before a code the extension table
// lacks, a lone surrogate.
bool DecodeSubmitPdu(std::string_view hex, DecodedSubmit* out, std::string* why);

}  // namespace tarvel::testing
