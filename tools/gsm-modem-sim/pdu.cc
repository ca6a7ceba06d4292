/*
 * Gives the simulator its SMS PDU codecs: hex conversion, UTF-8 repair, GSM 7-bit, Latin-1 and
 * UCS2 text to UTF-8, septet counting and unpacking, and DCS and validity interpretation.
 * DecodeSubmit drives most of these: it converts the hex, reads the service centre and destination
 * with DecodeSemiOctets (or UnpackSeptets for alphanumeric addresses), picks the alphabet with
 * AlphabetOfDcs, and decodes the text after any header. Structural faults fail with a reason,
 * while bad characters inside text become U+FFFD instead. EncodeStatusReport goes the other way,
 * building a status-report PDU from EncodeAddress and EncodeTimestamp.
 */
#include "pdu.h"

#include <algorithm>
#include <cctype>

namespace gsmsim {
namespace {

// GSM 7-bit default alphabet (3GPP TS 23.038, 6.2.1); 0x1B is the escape.
constexpr char32_t kGsmBasic[128] = {
    U'@',      U'\u00A3', U'$',      U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC',
    U'\u00F2', U'\u00C7', U'\n',     U'\u00D8', U'\u00F8', U'\r',     U'\u00C5', U'\u00E5',
    U'\u0394', U'_',      U'\u03A6', U'\u0393', U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8',
    U'\u03A3', U'\u0398', U'\u039E', U'\u00A0', U'\u00C6', U'\u00E6', U'\u00DF', U'\u00C9',
    U' ',      U'!',      U'"',      U'#',      U'\u00A4', U'%',      U'&',      U'\'',
    U'(',      U')',      U'*',      U'+',      U',',      U'-',      U'.',      U'/',
    U'0',      U'1',      U'2',      U'3',      U'4',      U'5',      U'6',      U'7',
    U'8',      U'9',      U':',      U';',      U'<',      U'=',      U'>',      U'?',
    U'\u00A1', U'A',      U'B',      U'C',      U'D',      U'E',      U'F',      U'G',
    U'H',      U'I',      U'J',      U'K',      U'L',      U'M',      U'N',      U'O',
    U'P',      U'Q',      U'R',      U'S',      U'T',      U'U',      U'V',      U'W',
    U'X',      U'Y',      U'Z',      U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7',
    U'\u00BF', U'a',      U'b',      U'c',      U'd',      U'e',      U'f',      U'g',
    U'h',      U'i',      U'j',      U'k',      U'l',      U'm',      U'n',      U'o',
    U'p',      U'q',      U'r',      U's',      U't',      U'u',      U'v',      U'w',
    U'x',      U'y',      U'z',      U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',
};

// Pairs an escaped code with its character; kGsmExtension is searched linearly, by code when
// decoding and by character when counting septets.
struct Extension {
  std::uint8_t code;
  char32_t ch;
};
constexpr Extension kGsmExtension[] = {
    {0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'\u20AC'},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes one code point at `i`; invalid input yields U+FFFD and one byte.
char32_t NextCodePoint(std::string_view s, std::size_t* i) {
  // The lead byte sets how many continuation bytes follow and contributes its low payload bits.
  auto b = static_cast<unsigned char>(s[*i]);
  int extra = 0;
  char32_t cp = 0;
  if (b < 0x80) {
    ++*i;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    extra = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    cp = b & 0x07;
  } else {
    ++*i;
    return U'\uFFFD';
  }
  // The last byte of the sequence, at *i+extra, must exist; a 3-byte lead at index 0 of a 2-byte
  // string fails here.
  if (*i + static_cast<std::size_t>(extra) >= s.size()) {
    ++*i;
    return U'\uFFFD';
  }
  for (int k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[*i + k]);
    if ((c & 0xC0) != 0x80) {
      ++*i;
      return U'\uFFFD';
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below kMin[1]), surrogates and values past
  // U+10FFFF. Each failure consumes one byte only, so the next byte is tried as a lead byte.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return U'\uFFFD';
  }
  *i += extra + 1;
  return cp;
}

// Semi-octet digits of an address: 0-9, *, #, a, b, c; F only as the filler.
std::string DecodeSemiOctets(const std::uint8_t* p, int digits) {
  // Nibble F maps to '?', which callers look for to spot filler or invalid digits. Low nibbles
  // come first within each octet.
  static constexpr char kDigit[] = "0123456789*#abc?";
  std::string out;
  for (int k = 0; k < digits; ++k) {
    std::uint8_t octet = p[k / 2];
    int nibble = (k % 2 == 0) ? (octet & 0x0F) : (octet >> 4);
    out += kDigit[nibble];
  }
  return out;
}

}  // namespace

bool HexToBytes(std::string_view hex, Bytes* out) {
  // On failure, *out may hold the octets converted before the bad digit.
  out->clear();
  if (hex.size() % 2 != 0) return false;
  out->reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]);
    int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::string BytesToHex(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

void AppendUtf8(char32_t cp, std::string* out) {
  // Swapping out-of-range values and surrogates for U+FFFD keeps the output well-formed UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = U'\uFFFD';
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

std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) AppendUtf8(NextCodePoint(bytes, &i), &out);
  return out;
}

std::string GsmToUtf8(const Bytes& codes) {
  std::string out;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    std::uint8_t c = codes[i];
    // Codes above 0x7F cannot come from septets, but callers may pass any bytes.
    if (c > 0x7F) {
      AppendUtf8(U'\uFFFD', &out);
    } else if (c == 0x1B && i + 1 < codes.size()) {
      std::uint8_t e = codes[++i];
      auto it = std::find_if(std::begin(kGsmExtension), std::end(kGsmExtension),
                             [e](const Extension& x) { return x.code == e; });
      // An unknown extension code shows as its default-alphabet character.
      AppendUtf8(it != std::end(kGsmExtension) ? it->ch : (e > 0x7F ? U'\uFFFD' : kGsmBasic[e]),
                 &out);
    } else if (c == 0x1B) {
      // A trailing escape has no following code, so it shows as a space.
      AppendUtf8(U' ', &out);  // a trailing escape: shown as a space
    } else {
      AppendUtf8(kGsmBasic[c], &out);
    }
  }
  return out;
}

std::string Latin1ToUtf8(const Bytes& octets) {
  std::string out;
  // A Latin-1 byte equals its code point.
  for (std::uint8_t b : octets) AppendUtf8(b, &out);
  return out;
}

std::string Ucs2ToUtf8(const Bytes& octets) {
  std::string out;
  std::size_t units = octets.size() / 2;
  for (std::size_t k = 0; k < units; ++k) {
    // Units are big-endian; a high surrogate joins the next unit only when that unit is a low
    // surrogate.
    char32_t u = static_cast<char32_t>(octets[2 * k] << 8 | octets[2 * k + 1]);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char32_t low = static_cast<char32_t>(octets[2 * k + 2] << 8 | octets[2 * k + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), &out);
        ++k;
        continue;
      }
    }
    AppendUtf8(u, &out);  // lone surrogates become U+FFFD there
  }
  // A stray last octet adds one U+FFFD.
  if (octets.size() % 2 != 0) AppendUtf8(U'\uFFFD', &out);
  return out;
}

int GsmSeptetCount(std::string_view utf8) {
  int count = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = NextCodePoint(utf8, &i);
    // U+00A0 sits in kGsmBasic at the escape's slot, so it is excluded; for example, "€a" counts 2
    // + 1 = 3 septets. The first character found in neither table makes the result -1.
    if (std::find(std::begin(kGsmBasic), std::end(kGsmBasic), cp) != std::end(kGsmBasic) &&
        cp != U'\u00A0') {
      count += 1;
    } else if (std::any_of(std::begin(kGsmExtension), std::end(kGsmExtension),
                           [cp](const Extension& x) { return x.ch == cp; })) {
      count += 2;
    } else {
      return -1;
    }
  }
  return count;
}

int Utf16Length(std::string_view utf8) {
  int count = 0;
  std::size_t i = 0;
  while (i < utf8.size()) count += NextCodePoint(utf8, &i) > 0xFFFF ? 2 : 1;
  return count;
}

Bytes UnpackSeptets(const Bytes& octets, std::size_t count) {
  Bytes out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    // Septet k covers bits 7k..7k+6, least significant first; for k=1 it takes bit 7 of octet 0
    // and bits 0..5 of octet 1.
    std::size_t bit = k * 7;
    std::size_t byte = bit / 8;
    unsigned shift = bit % 8;
    unsigned v = byte < octets.size() ? octets[byte] >> shift : 0;
    // With shift 0 or 1 all seven bits fit in one octet; octets past the end read as zero.
    if (shift > 1 && byte + 1 < octets.size())
      v |= static_cast<unsigned>(octets[byte + 1]) << (8 - shift);
    out.push_back(static_cast<std::uint8_t>(v & 0x7F));
  }
  return out;
}

Alphabet AlphabetOfDcs(int dcs) {
  // In groups 0 to 7, bits 3..2 pick the alphabet: 0x08 gives (0x08 >> 2) & 3 = 2, which is UCS2,
  // and the reserved value 3 falls back to GSM.
  int group = (dcs >> 4) & 0x0F;
  if (group <= 0x7) {  // general data coding, with or without automatic deletion
    switch ((dcs >> 2) & 0x03) {
      case 1:
        return Alphabet::Eight;
      case 2:
        return Alphabet::Ucs2;
      default:
        return Alphabet::Gsm7;
    }
  }
  if (group == 0xE) return Alphabet::Ucs2;  // message waiting, store, UCS2
  // In group F, bit 2 picks 8-bit; 0xF4 decodes as 8-bit.
  if (group == 0xF) return (dcs & 0x04) ? Alphabet::Eight : Alphabet::Gsm7;
  return Alphabet::Gsm7;  // 1100, 1101 and the reserved groups
}

const char* AlphabetName(Alphabet alphabet) {
  switch (alphabet) {
    case Alphabet::Eight:
      return "8bit";
    case Alphabet::Ucs2:
      return "ucs2";
    case Alphabet::Gsm7:
      break;
  }
  return "gsm7";
}

Concatenation FindConcatenation(const Bytes& udh) {
  // Each element needs IEI and length octets and must fit; a malformed element ends the search.
  for (std::size_t k = 0; k + 2 <= udh.size();) {
    const std::uint8_t iei = udh[k];
    const std::size_t len = udh[k + 1];
    if (k + 2 + len > udh.size()) break;
    const std::uint8_t* v = &udh[k + 2];
    Concatenation c;
    if (iei == 0x00 && len == 3) {
      c = {v[0], 8, v[1], v[2]};
    } else if (iei == 0x08 && len == 4) {
      c = {v[0] << 8 | v[1], 16, v[2], v[3]};
    }
    // A non-zero bits value means the element matched the 8-bit form (IEI 00, length 3) or the
    // 16-bit form (IEI 08, length 4). The first match decides, and a bad total or index returns an
    // empty result instead of searching further.
    if (c.bits != 0) {
      if (c.total == 0 || c.index == 0 || c.index > c.total) return {};
      return c;
    }
    k += 2 + len;
  }
  return {};
}

// There are four ranges: 143 gives 720 minutes (12 h), 167 gives 720 + 24*30 = 1440, 168 gives 2
// days, and 197 gives 5 weeks = 50400 minutes.
int RelativeValidityMinutes(int vp) {
  if (vp <= 143) return (vp + 1) * 5;
  if (vp <= 167) return 12 * 60 + (vp - 143) * 30;
  if (vp <= 196) return (vp - 166) * 24 * 60;
  return (vp - 192) * 7 * 24 * 60;
}

// The hex must hold the service-centre length octet, that field, and exactly tpdu_length further
// octets.
bool DecodeSubmit(std::string_view hex, int tpdu_length, Submit* out, std::string* reason) {
  *out = Submit{};
  Bytes b;
  if (!HexToBytes(hex, &b)) {
    *reason = "not hexadecimal";
    return false;
  }
  auto fail = [reason](const char* why) {
    *reason = why;
    return false;
  };
  if (b.empty()) return fail("empty");
  std::size_t smsc_len = b[0];
  if (smsc_len > 11) return fail("service centre address too long");
  if (b.size() != 1 + smsc_len + static_cast<std::size_t>(tpdu_length) || tpdu_length <= 0) {
    return fail("length differs from the announced one");
  }
  if (smsc_len > 0) {
    out->smsc_type = b[1];
    // The first octet after the length is the type, so each remaining octet gives two digits; a
    // trailing '?' is the F filler and is dropped.
    int digits = static_cast<int>(smsc_len - 1) * 2;
    std::string s = DecodeSemiOctets(&b[2], digits);
    if (!s.empty() && s.back() == '?') s.pop_back();  // the F filler
    if (s.find('?') != std::string::npos) return fail("bad service centre digit");
    out->smsc = s;
  }
  std::size_t p = 1 + smsc_len;
  const std::size_t end = b.size();
  // Tells whether n more octets remain from p.
  auto need = [&](std::size_t n) { return p + n <= end; };

  if (!need(2)) return fail("truncated header");
  out->first_octet = b[p++];
  if ((out->first_octet & 0x03) != 0x01) return fail("not an SMS-SUBMIT");
  out->status_report = (out->first_octet & 0x20) != 0;
  out->message_reference = b[p++];

  if (!need(2)) return fail("truncated address");
  const std::size_t address_start = p;
  int digits = b[p++];
  out->type_of_address = b[p++];
  if (digits > 20) return fail("address too long");
  // Addresses count semi-octets, so 7 digits take 4 octets.
  std::size_t addr_octets = (static_cast<std::size_t>(digits) + 1) / 2;
  if (!need(addr_octets)) return fail("truncated address");
  if (((out->type_of_address >> 4) & 0x07) == 0x05) {
    // Alphanumeric: GSM septets packed into the semi-octets.
    Bytes packed(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + addr_octets));
    // The digit count covers semi-octets, so 14 of them (7 octets, 56 bits) give 56/7 = 8 septets.
    out->number = GsmToUtf8(UnpackSeptets(packed, static_cast<std::size_t>(digits) * 4 / 7));
  } else {
    out->number = DecodeSemiOctets(&b[p], digits);
    if (out->number.find('?') != std::string::npos) return fail("bad address digit");
    // With an odd count, DecodeSemiOctets never reads the last high nibble, so it is checked here
    // for F.
    if (digits % 2 != 0 && (b[p + addr_octets - 1] >> 4) != 0x0F)
      return fail("address filler is not F");
  }
  p += addr_octets;
  // Keeps the raw address field, its length and type octets included.
  out->address.assign(b.begin() + static_cast<long>(address_start),
                      b.begin() + static_cast<long>(p));

  if (!need(2)) return fail("truncated PID/DCS");
  out->pid = b[p++];
  out->dcs = b[p++];
  std::size_t vp_len = 0;
  // TP-VPF 2 is a one-octet relative period, 1 (enhanced) and 3 (absolute) take seven octets, and
  // 0 has none.
  switch ((out->first_octet >> 3) & 0x03) {
    case 2:
      vp_len = 1;
      break;
    case 1:
    case 3:
      vp_len = 7;
      break;
    default:
      break;
  }
  if (!need(vp_len)) return fail("truncated validity period");
  out->validity.assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + vp_len));
  p += vp_len;

  if (!need(1)) return fail("missing user data length");
  std::size_t udl = b[p++];
  Alphabet alphabet = AlphabetOfDcs(out->dcs);
  out->alphabet = alphabet;
  // Up to 160 septets pack into 140 octets; the other alphabets count octets directly.
  std::size_t ud_octets = alphabet == Alphabet::Gsm7 ? (udl * 7 + 7) / 8 : udl;
  if (alphabet == Alphabet::Gsm7 ? udl > 160 : udl > 140) return fail("user data too long");
  // The user data must end exactly at the end of the PDU.
  if (p + ud_octets != end) return fail("user data length differs from the data");
  Bytes ud(b.begin() + static_cast<long>(p), b.end());

  std::size_t header_octets = 0;  // UDHL and the header
  if (out->first_octet & 0x40) {
    if (ud.empty() || static_cast<std::size_t>(ud[0]) + 1 > ud.size())
      return fail("bad user data header");
    header_octets = static_cast<std::size_t>(ud[0]) + 1;
    // udh omits its length octet, but header_octets counts that octet.
    out->udh.assign(ud.begin() + 1, ud.begin() + static_cast<long>(header_octets));
    // Every information element must fit inside the header.
    for (std::size_t k = 0; k < out->udh.size();) {
      if (k + 2 > out->udh.size() || k + 2 + out->udh[k + 1] > out->udh.size()) {
        return fail("bad information element");
      }
      k += 2 + out->udh[k + 1];
    }
    out->concatenation = FindConcatenation(out->udh);
  }
  switch (alphabet) {
    case Alphabet::Gsm7: {
      // The text starts at the first septet boundary after the header (fill bits).
      std::size_t skip = (header_octets * 8 + 6) / 7;
      if (skip > udl) return fail("user data header longer than the data");
      Bytes septets = UnpackSeptets(ud, udl);
      out->text = GsmToUtf8(Bytes(septets.begin() + static_cast<long>(skip), septets.end()));
      break;
    }
    case Alphabet::Eight:
      out->text = Latin1ToUtf8(Bytes(ud.begin() + static_cast<long>(header_octets), ud.end()));
      break;
    case Alphabet::Ucs2:
      out->text = Ucs2ToUtf8(Bytes(ud.begin() + static_cast<long>(header_octets), ud.end()));
      break;
  }
  return true;
}

Bytes EncodeAddress(std::string_view digits, int type_of_address) {
  Bytes nibbles;
  for (char c : digits) {
    static constexpr std::string_view kDigits = "0123456789*#abc";
    // Characters outside the digit set, such as '+', are dropped without error, and letters match
    // in either case.
    std::size_t n = kDigits.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (n != std::string_view::npos) nibbles.push_back(static_cast<std::uint8_t>(n));
  }
  // The length octet counts digits; pairs go low nibble first and an odd count pads with F, so
  // "123" gives 03, type, 21, F3.
  Bytes out{static_cast<std::uint8_t>(nibbles.size()), static_cast<std::uint8_t>(type_of_address)};
  for (std::size_t k = 0; k < nibbles.size(); k += 2) {
    std::uint8_t high = k + 1 < nibbles.size() ? nibbles[k + 1] : 0x0F;
    out.push_back(static_cast<std::uint8_t>(high << 4 | nibbles[k]));
  }
  return out;
}

Bytes EncodeTimestamp(const Timestamp& t) {
  // Writes BCD with the units digit in the high nibble: 25 becomes 0x52.
  auto swapped = [](int v) { return static_cast<std::uint8_t>((v % 10) << 4 | (v / 10) % 10); };
  int quarters = (t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes) / 15;
  std::uint8_t zone = swapped(quarters);
  // The zone is in quarter hours and the sign goes in bit 3: -120 minutes gives 8, which becomes
  // 0x80 | 0x08 = 0x88.
  if (t.offset_minutes < 0) zone |= 0x08;
  return {swapped(t.year % 100),
          swapped(t.month),
          swapped(t.day),
          swapped(t.hour),
          swapped(t.minute),
          swapped(t.second),
          zone};
}

std::string EncodeStatusReport(const StatusReport& r, int* tpdu_length) {
  Bytes smsc;
  if (r.smsc.empty()) {
    smsc.push_back(0);
  } else {
    smsc = EncodeAddress(r.smsc, r.smsc_type);
    // For "123" EncodeAddress yields 4 octets, so the length becomes 3, which counts the type
    // octet and the digit octets.
    smsc[0] = static_cast<std::uint8_t>(smsc.size() - 1);  // counts octets, not digits
  }
  // TP-MTI 10 (status report), TP-MMS set: no more messages waiting.
  Bytes tpdu{0x06, static_cast<std::uint8_t>(r.message_reference)};
  // The recipient is inserted as already-encoded address bytes.
  tpdu.insert(tpdu.end(), r.recipient.begin(), r.recipient.end());
  for (const Timestamp* t : {&r.service_centre_time, &r.discharge_time}) {
    Bytes stamp = EncodeTimestamp(*t);
    tpdu.insert(tpdu.end(), stamp.begin(), stamp.end());
  }
  tpdu.push_back(static_cast<std::uint8_t>(r.status));
  *tpdu_length = static_cast<int>(tpdu.size());
  smsc.insert(smsc.end(), tpdu.begin(), tpdu.end());
  return BytesToHex(smsc);
}

}  // namespace gsmsim
