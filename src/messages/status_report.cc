#include "messages/status_report.h"

#include <vector>

#include "common/gsm_alphabet.h"
#include "common/text.h"

namespace tarvel::messages {
namespace {

constexpr std::uint8_t kMtiMask = 0x03;
constexpr std::uint8_t kMtiStatusReport = 0x02;
constexpr int kMaxAddressSemiOctets = 20;  // an address field holds at most 10 octets of digits
constexpr std::size_t kTimeStampOctets = 7;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool DecodeHex(std::string_view hex, std::vector<std::uint8_t>* out) {
  while (!hex.empty() && IsSpace(hex.front())) hex.remove_prefix(1);
  while (!hex.empty() && IsSpace(hex.back())) hex.remove_suffix(1);
  if (hex.empty() || hex.size() % 2 != 0) return false;
  out->reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

// Bounds-checked reading of the octets.
class Octets {
 public:
  explicit Octets(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool Take(std::uint8_t* b) {
    if (pos_ >= bytes_.size()) return false;
    *b = bytes_[pos_++];
    return true;
  }
  // The next n octets, or nullptr when fewer are left.
  const std::uint8_t* Span(std::size_t n) {
    if (bytes_.size() - pos_ < n) return nullptr;
    const std::uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
};

// An alphanumeric address (type of number 101): GSM 7-bit packed, as many
// septets as the semi-octets hold.
std::string AlphanumericAddress(const std::uint8_t* octets, int semi_octets) {
  const int septets = semi_octets * 4 / 7;
  std::string out;
  bool escaped = false;
  for (int i = 0; i < septets; ++i) {
    const int bit = i * 7;
    unsigned value = octets[bit / 8] >> (bit % 8);
    if (bit % 8 > 1 && bit / 8 + 1 < (semi_octets + 1) / 2)
      value |= octets[bit / 8 + 1] << (8 - bit % 8);
    value &= 0x7F;
    if (escaped) {
      escaped = false;
      const char32_t ext = GsmExtensionChar(static_cast<std::uint8_t>(value));
      AppendUtf8(ext != 0 ? ext : GsmDefaultChar(static_cast<std::uint8_t>(value)), &out);
    } else if (value == 0x1B) {
      escaped = true;
    } else {
      AppendUtf8(GsmDefaultChar(static_cast<std::uint8_t>(value)), &out);
    }
  }
  return out;
}

// TP-RA (3GPP TS 23.040, 9.1.2.5): length in semi-octets, type, then the
// digits with their semi-octets swapped.
bool ReadAddress(Octets* in, std::string* out) {
  std::uint8_t length = 0;
  std::uint8_t type = 0;
  if (!in->Take(&length) || !in->Take(&type)) return false;
  if (length > kMaxAddressSemiOctets) return false;
  const std::uint8_t* octets = in->Span((length + 1) / 2);
  if (octets == nullptr) return false;
  const int type_of_number = (type >> 4) & 0x07;
  if (type_of_number == 0x05) {
    *out = AlphanumericAddress(octets, length);
    return true;
  }
  // 9.1.2.3: semi-octets A..E stand for '*', '#', 'a', 'b', 'c'; F fills
  // the last octet of an odd count and is nowhere else.
  static constexpr char kSemiOctet[] = "0123456789*#abc";
  out->clear();
  if (type_of_number == 0x01) out->push_back('+');
  for (int i = 0; i < length; ++i) {
    const unsigned nibble = i % 2 == 0 ? octets[i / 2] & 0x0F : octets[i / 2] >> 4;
    if (nibble == 0x0F) return false;
    out->push_back(kSemiOctet[nibble]);
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

bool LeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// A time stamp (9.2.3.11): year, month, day, hour, minute, second and time
// zone, each two swapped semi-octets; the zone counts quarter hours and its
// sign is bit 3 of its first semi-octet. µs since the epoch in UTC, or 0
// when the date is no date. Service centres do send broken zones (one seen
// in the wild writes E1 in the service-centre stamp and a good zone in the
// discharge time of the same report): such a zone counts as UTC rather than
// costing the report.
std::int64_t TimeStamp(const std::uint8_t* o) {
  int field[6];
  for (int i = 0; i < 6; ++i) {
    const int tens = o[i] & 0x0F;
    const int units = o[i] >> 4;
    if (tens > 9 || units > 9) return 0;
    field[i] = tens * 10 + units;
  }
  // Two-digit years: the service began in the 1990s.
  const int year = field[0] >= 90 ? 1900 + field[0] : 2000 + field[0];
  const int month = field[1];
  const int day = field[2];
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return 0;
  if (day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0)) return 0;
  if (field[3] > 23 || field[4] > 59 || field[5] > 59) return 0;

  int zone_quarters = 0;
  const int zone_tens = o[6] & 0x07;
  const int zone_units = o[6] >> 4;
  if (zone_units <= 9) {
    zone_quarters = zone_tens * 10 + zone_units;
    if (o[6] & 0x08) zone_quarters = -zone_quarters;
  }
  const std::int64_t local =
      DaysFromCivil(year, month, day) * 86400 + field[3] * 3600 + field[4] * 60 + field[5];
  return (local - zone_quarters * 15 * 60) * 1000000;
}

// The TPDU from TP-MTI on (9.2.2.3).
bool ParseTpdu(Octets* in, StatusReport* out) {
  StatusReport report;
  std::uint8_t first_octet = 0;
  if (!in->Take(&first_octet) || (first_octet & kMtiMask) != kMtiStatusReport) return false;
  if (!in->Take(&report.reference)) return false;
  if (!ReadAddress(in, &report.recipient)) return false;
  const std::uint8_t* scts = in->Span(kTimeStampOctets);
  const std::uint8_t* dt = in->Span(kTimeStampOctets);
  if (scts == nullptr || dt == nullptr || !in->Take(&report.status)) return false;
  report.service_centre_time_us = TimeStamp(scts);
  report.discharge_time_us = TimeStamp(dt);
  // TP-PI and the optional PID, DCS and user data may follow; nothing here
  // needs them.
  *out = std::move(report);
  return true;
}

// The service-centre address (3GPP TS 24.011) first: its length in octets,
// then the octets, which the report does not need.
bool ParseWithServiceCentre(const std::vector<std::uint8_t>& bytes, StatusReport* out) {
  Octets in(bytes);
  std::uint8_t sca_length = 0;
  if (!in.Take(&sca_length) || in.Span(sca_length) == nullptr) return false;
  return ParseTpdu(&in, out);
}

// Splits at commas outside double quotes; quotes removed, fields trimmed.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else if (quoted || !IsSpace(c)) {
      fields.back() += c;
    }
  }
  return fields;
}

bool SmallNumber(const std::string& s, int max, int* out) {
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoi(s);
  return *out <= max;
}

// "yy/MM/dd,hh:mm:ss+zz" as the seven octets of a PDU time stamp, so that one
// set of rules reads both forms; 0 when it has not this shape.
std::int64_t TextTimeStamp(const std::string& s) {
  static constexpr char kShape[] = "dd/dd/dd,dd:dd:dd+dd";
  if (s.size() != sizeof kShape - 1) return 0;
  std::uint8_t octets[kTimeStampOctets] = {};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit
                         : (kShape[i] == '+' ? s[i] != '+' && s[i] != '-' : s[i] != kShape[i]))
      return 0;
  }
  for (std::size_t k = 0; k < kTimeStampOctets; ++k) {
    const std::size_t at = k * 3;
    // Semi-octets swapped: units in the high half.
    octets[k] = static_cast<std::uint8_t>((s[at + 1] - '0') << 4 | (s[at] - '0'));
  }
  const int zone = (s[18] - '0') * 10 + (s[19] - '0');
  octets[6] = static_cast<std::uint8_t>((zone % 10) << 4 | (zone / 10 & 0x07));
  if (s[17] == '-') octets[6] |= 0x08;
  return TimeStamp(octets);
}

// UCS2 hex ("002B0031...") of a number, as modems write addresses with
// AT+CSCS="UCS2"; "" when it is not that.
std::string Ucs2Number(const std::string& s) {
  if (s.empty() || s.size() % 4 != 0) return {};
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int unit = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int v = HexValue(s[i + j]);
      if (v < 0) return {};
      unit = unit << 4 | v;
    }
    if (!((unit >= '0' && unit <= '9') || unit == '+' || unit == '*' || unit == '#')) return {};
    out.push_back(static_cast<char>(unit));
  }
  return out;
}

}  // namespace

bool ParseTextStatusReport(std::string_view fields_text, StatusReport* out) {
  const std::vector<std::string> f = SplitFields(fields_text);
  // fo, mr, ra, tora, scts (two fields: date and time), dt (two), st.
  if (f.size() != 7) return false;
  int first_octet = 0;
  int reference = 0;
  int status = 0;
  if (!SmallNumber(f[0], 255, &first_octet) || (first_octet & kMtiMask) != kMtiStatusReport ||
      !SmallNumber(f[1], 255, &reference) || !SmallNumber(f[6], 255, &status)) {
    return false;
  }
  if (!f[3].empty()) {
    int type = 0;
    if (!SmallNumber(f[3], 255, &type)) return false;
  }
  StatusReport report;
  report.reference = static_cast<std::uint8_t>(reference);
  report.status = static_cast<std::uint8_t>(status);
  const std::string ucs2 = f[2].size() >= 8 ? Ucs2Number(f[2]) : std::string();
  const std::string& number = ucs2.empty() ? f[2] : ucs2;
  // A number written without its '+' by a modem that gives the type apart.
  const bool plus_missing = f[3] == "145" && !number.empty() && number[0] != '+';
  report.recipient = (plus_missing ? "+" : "") + number;
  report.service_centre_time_us = TextTimeStamp(f[4]);
  report.discharge_time_us = TextTimeStamp(f[5]);
  *out = std::move(report);
  return true;
}

bool ParseStatusReport(std::string_view pdu_hex, StatusReport* out) {
  std::vector<std::uint8_t> bytes;
  if (!DecodeHex(pdu_hex, &bytes)) return false;
  return ParseWithServiceCentre(bytes, out);
}

bool ParseStatusReportPdu(std::string_view pdu_hex, int tpdu_length, StatusReport* out) {
  std::vector<std::uint8_t> bytes;
  if (!DecodeHex(pdu_hex, &bytes) || tpdu_length <= 0) return false;
  const auto octets = static_cast<std::size_t>(tpdu_length);
  if (bytes.size() == octets) {
    Octets in(bytes);
    // The TPDU alone, as the length says; a modem that counted the
    // service-centre field in is the other reading.
    return ParseTpdu(&in, out) || ParseWithServiceCentre(bytes, out);
  }
  if (bytes.size() > octets && bytes[0] == bytes.size() - octets - 1) {
    return ParseWithServiceCentre(bytes, out);
  }
  return false;
}

}  // namespace tarvel::messages
