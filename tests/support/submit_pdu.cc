/*
 * Turns a hex SMS-SUBMIT string into a DecodedSubmit and accepts only a narrow shape: no or
 * relative validity, DCS 0x00 or 0x08, and lengths that agree with each other. The hex becomes
 * bytes, Reader walks the header fields and returns false once the bytes run out, and the user
 * data is split into the UDH and text. The text is converted to UTF-8 through kDefault, Extension
 * and PutUtf8. Each rejection sets *why through Fail; fields decoded before the failure stay
 * filled in *out.
 */
#include "support/submit_pdu.h"

#include <cstdio>

namespace tarvel::testing {
namespace {

// 3GPP TS 23.038, 6.2.1, row by row as printed (0x1B, the escape, as 0).
constexpr char32_t kDefault[128] = {
    0x40,  0xA3, 0x24, 0xA5,  0xE8, 0xE9,  0xF9,  0xEC,  0xF2,  0xC7,  0x0A,  0xD8,  0xF8,
    0x0D,  0xC5, 0xE5, 0x394, 0x5F, 0x3A6, 0x393, 0x39B, 0x3A9, 0x3A0, 0x3A8, 0x3A3, 0x398,
    0x39E, 0,    0xC6, 0xE6,  0xDF, 0xC9,  0x20,  0x21,  0x22,  0x23,  0xA4,  0x25,  0x26,
    0x27,  0x28, 0x29, 0x2A,  0x2B, 0x2C,  0x2D,  0x2E,  0x2F,  0x30,  0x31,  0x32,  0x33,
    0x34,  0x35, 0x36, 0x37,  0x38, 0x39,  0x3A,  0x3B,  0x3C,  0x3D,  0x3E,  0x3F,  0xA1,
    0x41,  0x42, 0x43, 0x44,  0x45, 0x46,  0x47,  0x48,  0x49,  0x4A,  0x4B,  0x4C,  0x4D,
    0x4E,  0x4F, 0x50, 0x51,  0x52, 0x53,  0x54,  0x55,  0x56,  0x57,  0x58,  0x59,  0x5A,
    0xC4,  0xD6, 0xD1, 0xDC,  0xA7, 0xBF,  0x61,  0x62,  0x63,  0x64,  0x65,  0x66,  0x67,
    0x68,  0x69, 0x6A, 0x6B,  0x6C, 0x6D,  0x6E,  0x6F,  0x70,  0x71,  0x72,  0x73,  0x74,
    0x75,  0x76, 0x77, 0x78,  0x79, 0x7A,  0xE4,  0xF6,  0xF1,  0xFC,  0xE0,
};

// Gives the character for the code that follows an escape septet, or 0 when the code has no
// extension character, which the caller rejects.
char32_t Extension(unsigned code) {
  switch (code) {
    case 0x0A:
      return 0x0C;
    case 0x14:
      return '^';
    case 0x28:
      return '{';
    case 0x29:
      return '}';
    case 0x2F:
      return '\\';
    case 0x3C:
      return '[';
    case 0x3D:
      return '~';
    case 0x3E:
      return ']';
    case 0x40:
      return '|';
    case 0x65:
      return 0x20AC;
    default:
      return 0;
  }
}

// Does no range check; callers pass only table entries or a code point rebuilt from a surrogate
// pair.
void PutUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for anything that is not a hex digit, upper or lower case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Holds a reference, so the vector must outlive the Reader; Take fails at the end without moving
// pos_.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool Take(std::uint8_t* b) {
    if (pos_ >= bytes_.size()) return false;
    *b = bytes_[pos_++];
    return true;
  }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
};

// Returns false so call sites can write `return Fail(...)`.
bool Fail(std::string* why, const std::string& text) {
  *why = text;
  return false;
}

}  // namespace

bool DecodeSubmitPdu(std::string_view hex, DecodedSubmit* out, std::string* why) {
  *out = DecodedSubmit{};
  if (hex.size() % 2 != 0) return Fail(why, "odd number of hex digits");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(why, "not hex");
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  Reader r(bytes);
  std::uint8_t b;
  // Checking the length octet against what remains means none of the skipping Takes below can
  // fail.
  if (!r.Take(&b) || r.left() < b) return Fail(why, "service-centre field cut");
  out->smsc_octets = b;
  for (int i = 0; i < out->smsc_octets; ++i) r.Take(&b);
  // Everything after the service-centre field counts, header and user data alike.
  out->tpdu_length = static_cast<int>(r.left());

  std::uint8_t digits = 0;
  if (!r.Take(&out->first_octet) || !r.Take(&out->reference) || !r.Take(&digits) ||
      !r.Take(&out->type_of_address)) {
    return Fail(why, "header cut");
  }
  // TP-MTI, the low two bits, must be 01.
  if ((out->first_octet & 0x03) != 0x01) return Fail(why, "not an SMS-SUBMIT");
  if (out->type_of_address == 0x91) out->number = "+";
  // Each octet holds two digits, low nibble first; with 3 digits the second octet gives digit 3 in
  // its low nibble, and its high nibble must be F.
  for (int i = 0; i < digits; i += 2) {
    if (!r.Take(&b)) return Fail(why, "address cut");
    for (int nibble : {b & 0x0F, b >> 4}) {
      // The leading '+' is not a digit, so it is subtracted before comparing with the digit count.
      if (static_cast<int>(out->number.size()) - (out->type_of_address == 0x91) == digits) {
        if (nibble != 0x0F) return Fail(why, "address padding is not F");
        break;
      }
      if (nibble > 9) return Fail(why, "address digit is not a digit");
      out->number += static_cast<char>('0' + nibble);
    }
  }
  if (!r.Take(&out->pid) || !r.Take(&out->dcs)) return Fail(why, "PID/DCS cut");
  // TP-VPF sits in bits 4..3; 2 means a one-octet relative period, and 0 means none.
  const int vpf = (out->first_octet >> 3) & 0x03;
  if (vpf == 0x02) {
    out->has_validity = true;
    if (!r.Take(&out->validity)) return Fail(why, "validity cut");
  } else if (vpf != 0) {
    return Fail(why, "validity format other than none or relative");
  }
  std::uint8_t udl = 0;
  if (!r.Take(&udl)) return Fail(why, "UDL missing");
  out->udl = udl;
  // Everything after TP-UDL is user data; the checks below make sure its size fits UDL.
  out->user_data.assign(bytes.begin() + static_cast<long>(r.pos()), bytes.end());
  const std::size_t octets = out->user_data.size();

  const bool gsm = out->dcs == 0x00;
  if (!gsm && out->dcs != 0x08) return Fail(why, "DCS is neither 0x00 nor 0x08");
  // GSM packs septets into ceil(udl*7/8) octets, so 160 septets need (1120+7)/8 = 140 octets; UCS2
  // counts octets directly.
  if (octets != (gsm ? (udl * 7u + 7) / 8 : udl)) {
    return Fail(why, "UDL " + std::to_string(udl) + " does not match " + std::to_string(octets) +
                         " octets of user data");
  }
  if (octets > 140) return Fail(why, "more than 140 octets of user data");

  std::size_t header_octets = 0;
  if (out->first_octet & 0x40) {
    // UDHL plus its own octet must fit in the user data.
    if (octets == 0 || out->user_data[0] + 1u > octets) return Fail(why, "UDH cut");
    header_octets = out->user_data[0] + 1u;
    out->header.assign(out->user_data.begin(), out->user_data.begin() + header_octets);
    // Needs room for both the IEI and the length octet. There is no break, so a later IEI 00
    // element overwrites an earlier one.
    for (std::size_t i = 1; i + 1 < header_octets;) {
      const std::uint8_t iei = out->header[i];
      const std::uint8_t len = out->header[i + 1];
      if (i + 2 + len > header_octets) return Fail(why, "UDH element cut");
      if (iei == 0x00 && len == 3) {
        out->concat_ref = out->header[i + 2];
        out->concat_total = out->header[i + 3];
        out->concat_index = out->header[i + 4];
      }
      i += 2 + len;
    }
  }

  if (gsm) {
    // Unpack every septet of the UD by reading bit after bit, then skip those
    // the header (and its fill bits) take.
    std::vector<unsigned> septets;
    // Bits are read least significant first; because UDL matched the octet count, bit s*7+6 always
    // lies inside user_data.
    for (std::size_t s = 0; s < udl; ++s) {
      unsigned v = 0;
      for (int k = 0; k < 7; ++k) {
        const std::size_t bit = s * 7 + k;
        v |= ((out->user_data[bit / 8] >> (bit % 8)) & 1u) << k;
      }
      septets.push_back(v);
    }
    // The text starts at the first septet boundary after the header; a 6-octet header covers 48
    // bits, so (48+6)/7 = 7 septets are skipped, one of them holding a fill bit.
    const std::size_t skip = (header_octets * 8 + 6) / 7;
    if (skip > septets.size()) return Fail(why, "UDL shorter than the header");
    for (std::size_t s = skip; s < septets.size(); ++s) {
      // The escape is handled here, so the 0 that kDefault holds for it is never output.
      if (septets[s] != 0x1B) {
        PutUtf8(kDefault[septets[s]], &out->text);
        continue;
      }
      if (++s == septets.size()) return Fail(why, "escape at the end of the part");
      const char32_t cp = Extension(septets[s]);
      if (cp == 0) return Fail(why, "escape before a code without extension character");
      PutUtf8(cp, &out->text);
    }
  } else {
    // After the header, UCS2 needs whole two-octet units.
    if ((octets - header_octets) % 2 != 0) return Fail(why, "odd UCS2 octet count");
    for (std::size_t i = header_octets; i < octets; i += 2) {
      char32_t u = out->user_data[i] << 8 | out->user_data[i + 1];
      if (u >= 0xDC00 && u <= 0xDFFF) return Fail(why, "lone low surrogate");
      if (u >= 0xD800 && u <= 0xDBFF) {
        // The low surrogate needs octets i+2 and i+3 to exist.
        if (i + 3 >= octets) return Fail(why, "high surrogate at the end of the part");
        const char32_t low = out->user_data[i + 2] << 8 | out->user_data[i + 3];
        if (low < 0xDC00 || low > 0xDFFF) return Fail(why, "high surrogate without low");
        // For the pair D83D DE00, this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
      PutUtf8(u, &out->text);
    }
  }
  return true;
}

}  // namespace tarvel::testing
