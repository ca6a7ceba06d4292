#include "messages/encoder.h"

#include <algorithm>
#include <array>

#include "common/gsm_alphabet.h"
#include "common/text.h"

namespace tarvel::messages {
namespace {

constexpr std::uint8_t kEscape = 0x1B;
constexpr std::uint32_t kMaxDigits = 20;
constexpr std::uint32_t kPartLimit = 255;  // the concatenation header counts parts in one octet

// Room for user data in one part (140 octets): 160 septets or 70 UCS2 units
// alone, 153 septets (the 6-octet header and one fill bit take 7) or 67 units
// with the concatenation header.
constexpr std::size_t kSingleSeptets = 160;
constexpr std::size_t kConcatSeptets = 153;
constexpr std::size_t kSingleUnits = 70;
constexpr std::size_t kConcatUnits = 67;
constexpr std::size_t kConcatHeaderOctets = 6;  // 05 00 03 ref count index
constexpr std::size_t kConcatHeaderSeptets = 7;

// TP-MTI SMS-SUBMIT and the flags of the first octet (3GPP TS 23.040, 9.2.2.2).
constexpr std::uint8_t kSubmit = 0x01;
constexpr std::uint8_t kVpfRelative = 0x10;
constexpr std::uint8_t kSrr = 0x20;
constexpr std::uint8_t kUdhi = 0x40;

// Strict UTF-8: overlong forms, surrogates, values above U+10FFFF and cut
// sequences are refused (a modem would otherwise get a text the client never
// wrote). On failure *bad_at is the offset of the first bad byte.
bool DecodeUtf8(std::string_view s, std::u32string* out, std::size_t* bad_at) {
  out->clear();
  out->reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out->push_back(b);
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      *bad_at = i;
      return false;
    }
    if (s.size() - i <= static_cast<std::size_t>(extra)) {
      *bad_at = i;
      return false;
    }
    for (int k = 1; k <= extra; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        *bad_at = i;
        return false;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      *bad_at = i;
      return false;
    }
    out->push_back(cp);
    i += extra + 1;
  }
  return true;
}

// "'Ж' (U+0416)", or only the code point for control characters.
std::string DescribeCharacter(char32_t cp) {
  std::string out;
  if (cp >= 0x20 && !(cp >= 0x7F && cp < 0xA0)) {
    out = "'";
    AppendUtf8(cp, &out);
    out += "' ";
  }
  out += Format("(U+%04X)", static_cast<unsigned>(cp));
  return out;
}

bool InGsm(char32_t cp) {
  return GsmDefaultCode(cp) >= 0 || GsmExtensionCode(cp) >= 0;
}

// The text as the units of its coding (septets or UTF-16 code units) and
// where each part starts in them.
struct Plan {
  Encoding encoding = Encoding::kGsm7;
  std::vector<std::uint8_t> septets;
  std::u16string units;
  std::vector<std::size_t> starts;

  std::size_t size() const { return encoding == Encoding::kGsm7 ? septets.size() : units.size(); }
  std::size_t End(std::size_t part) const {
    return part + 1 < starts.size() ? starts[part + 1] : size();
  }
};

EncodeStatus MakePlan(std::string_view utf8_text, const SubmitOptions& options, Plan* plan,
                      std::string* error) {
  std::u32string text;
  std::size_t bad_at = 0;
  if (!DecodeUtf8(utf8_text, &text, &bad_at)) {
    *error = Format("the text is not valid UTF-8 (byte %zu)", bad_at);
    return EncodeStatus::kInvalidText;
  }

  plan->encoding = options.encoding;
  if (options.encoding != Encoding::kUcs2) {
    const auto outside = std::find_if_not(text.begin(), text.end(), InGsm);
    if (outside == text.end()) {
      plan->encoding = Encoding::kGsm7;
    } else if (options.encoding == Encoding::kGsm7) {
      *error = "the character " + DescribeCharacter(*outside) + " is not in the GSM 7-bit alphabet";
      return EncodeStatus::kInvalidText;
    } else {
      plan->encoding = Encoding::kUcs2;
    }
  }

  // Each character's length in units; a part ends before a character that
  // would not fit whole, so escape and surrogate pairs stay together.
  std::size_t single = kSingleUnits;
  std::size_t per_part = kConcatUnits;
  if (plan->encoding == Encoding::kGsm7) {
    single = kSingleSeptets;
    per_part = kConcatSeptets;
    for (char32_t cp : text) {
      const int code = GsmDefaultCode(cp);
      if (code >= 0) {
        plan->septets.push_back(static_cast<std::uint8_t>(code));
      } else {
        plan->septets.push_back(kEscape);
        plan->septets.push_back(static_cast<std::uint8_t>(GsmExtensionCode(cp)));
      }
    }
  } else {
    for (char32_t cp : text) {
      if (cp < 0x10000) {
        plan->units.push_back(static_cast<char16_t>(cp));
      } else {
        plan->units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        plan->units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      }
    }
  }

  plan->starts = {0};
  if (plan->size() > single) {
    std::size_t pos = 0;
    std::size_t filled = 0;
    for (char32_t cp : text) {
      const std::size_t length = plan->encoding == Encoding::kGsm7
                                     ? (GsmDefaultCode(cp) >= 0 ? 1 : 2)
                                     : (cp < 0x10000 ? 1 : 2);
      if (filled + length > per_part) {
        plan->starts.push_back(pos);
        filled = 0;
      }
      filled += length;
      pos += length;
    }
  }

  const std::uint32_t limit = std::min(options.max_parts, kPartLimit);
  if (plan->starts.size() > limit) {
    *error = Format("the text needs %zu parts, more than the %u allowed", plan->starts.size(),
                    static_cast<unsigned>(limit));
    return EncodeStatus::kTooLong;
  }
  return EncodeStatus::kOk;
}

// 3GPP TS 23.040, 9.2.3.12.1: the smallest relative validity period at least
// `minutes` long, 63 weeks at most.
std::uint8_t RelativeValidity(std::uint32_t minutes) {
  const auto ceil_div = [](std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0); };
  std::uint32_t vp;
  if (minutes <= 720) {  // 5-minute steps up to 12 hours
    vp = ceil_div(minutes, 5) - 1;
  } else if (minutes <= 1440) {  // 30-minute steps up to 24 hours
    vp = 143 + ceil_div(minutes - 720, 30);
  } else if (minutes <= 30 * 1440) {  // days, from 2 to 30
    vp = 166 + ceil_div(minutes, 1440);
  } else {  // weeks, from 5
    vp = 192 + ceil_div(minutes, 7 * 1440);
  }
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(vp, 0xFF));
}

// Septets packed low bit first (3GPP TS 23.038, 6.1.2.1.1), starting at
// septet `offset` of `out`; the bits before are left as they are.
void PackSeptets(const std::uint8_t* septets, std::size_t count, std::size_t offset,
                 std::vector<std::uint8_t>* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t bit = (offset + i) * 7;
    const unsigned value = septets[i] & 0x7F;
    (*out)[bit / 8] |= static_cast<std::uint8_t>(value << (bit % 8));
    if (bit % 8 > 1) (*out)[bit / 8 + 1] |= static_cast<std::uint8_t>(value >> (8 - bit % 8));
  }
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace

bool NormalizeNumber(std::string_view in, std::string* out) {
  std::string number;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '-' || c == '(' || c == ')' || c == '.' || c == '/') continue;
    if (c == '+' && number.empty()) {
      number.push_back(c);
      continue;
    }
    if (c < '0' || c > '9') return false;
    number.push_back(c);
  }
  const std::size_t digits = number.size() - (!number.empty() && number[0] == '+' ? 1 : 0);
  if (digits < 1 || digits > kMaxDigits) return false;
  *out = std::move(number);
  return true;
}

EncodeStatus PlanMessage(std::string_view utf8_text, const SubmitOptions& options, Encoding* chosen,
                         std::uint32_t* parts, std::string* error) {
  Plan plan;
  std::string why;
  const EncodeStatus status = MakePlan(utf8_text, options, &plan, &why);
  if (status == EncodeStatus::kOk) {
    *chosen = plan.encoding;
    *parts = static_cast<std::uint32_t>(plan.starts.size());
  }
  if (error != nullptr) *error = std::move(why);
  return status;
}

EncodeStatus EncodeSubmit(std::string_view number, std::string_view utf8_text,
                          const SubmitOptions& options, std::uint8_t concat_ref,
                          EncodedMessage* out) {
  out->pdus.clear();
  out->tpdu_lengths.clear();
  out->error.clear();

  std::string normalized;
  if (!NormalizeNumber(number, &normalized)) {
    out->error = "the number \"" + std::string(number) +
                 "\" is not a phone number (an optional '+' and 1 to 20 digits)";
    return EncodeStatus::kInvalidNumber;
  }
  Plan plan;
  const EncodeStatus status = MakePlan(utf8_text, options, &plan, &out->error);
  if (status != EncodeStatus::kOk) return status;
  out->encoding = plan.encoding;

  const bool international = normalized[0] == '+';
  const std::string_view digits = std::string_view(normalized).substr(international ? 1 : 0);
  const std::size_t parts = plan.starts.size();
  const bool concatenated = parts > 1;

  // Everything up to TP-UDL is the same in every part.
  std::vector<std::uint8_t> head;
  head.push_back(
      static_cast<std::uint8_t>(kSubmit | (options.validity_minutes != 0 ? kVpfRelative : 0) |
                                (options.status_report ? kSrr : 0) | (concatenated ? kUdhi : 0)));
  head.push_back(0x00);  // TP-MR: the modem assigns it
  head.push_back(static_cast<std::uint8_t>(digits.size()));
  head.push_back(international ? 0x91 : 0x81);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const std::uint8_t low = static_cast<std::uint8_t>(digits[i] - '0');
    const std::uint8_t high =
        i + 1 < digits.size() ? static_cast<std::uint8_t>(digits[i + 1] - '0') : 0x0F;
    head.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  head.push_back(0x00);  // TP-PID
  head.push_back(plan.encoding == Encoding::kGsm7 ? 0x00 : 0x08);
  if (options.validity_minutes != 0) head.push_back(RelativeValidity(options.validity_minutes));

  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t begin = plan.starts[part];
    const std::size_t count = plan.End(part) - begin;
    std::vector<std::uint8_t> tpdu = head;
    const std::array<std::uint8_t, kConcatHeaderOctets> udh = {0x05,
                                                               0x00,
                                                               0x03,
                                                               concat_ref,
                                                               static_cast<std::uint8_t>(parts),
                                                               static_cast<std::uint8_t>(part + 1)};
    if (plan.encoding == Encoding::kGsm7) {
      // After a header the septets start on the next septet boundary; the
      // fill bits between stay zero.
      const std::size_t offset = concatenated ? kConcatHeaderSeptets : 0;
      tpdu.push_back(static_cast<std::uint8_t>(offset + count));
      std::vector<std::uint8_t> ud(((offset + count) * 7 + 7) / 8);
      PackSeptets(plan.septets.data() + begin, count, offset, &ud);
      if (concatenated) std::copy(udh.begin(), udh.end(), ud.begin());
      tpdu.insert(tpdu.end(), ud.begin(), ud.end());
    } else {
      tpdu.push_back(
          static_cast<std::uint8_t>((concatenated ? kConcatHeaderOctets : 0) + 2 * count));
      if (concatenated) tpdu.insert(tpdu.end(), udh.begin(), udh.end());
      for (std::size_t i = begin; i < begin + count; ++i) {
        tpdu.push_back(static_cast<std::uint8_t>(plan.units[i] >> 8));
        tpdu.push_back(static_cast<std::uint8_t>(plan.units[i] & 0xFF));
      }
    }
    out->pdus.push_back("00" + Hex(tpdu));
    out->tpdu_lengths.push_back(static_cast<int>(tpdu.size()));
  }
  return EncodeStatus::kOk;
}

}  // namespace tarvel::messages
