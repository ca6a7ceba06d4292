#include "messages/status_report.h"

#include <vector>

#include "common/gsm_alphabet.h"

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

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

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

}  // namespace

bool ParseStatusReport(std::string_view pdu_hex, StatusReport* out) {
  std::vector<std::uint8_t> bytes;
  if (!DecodeHex(pdu_hex, &bytes)) return false;
  Octets in(bytes);

  // The service-centre address (3GPP TS 24.011): its length in octets, then
  // the octets, which the report does not need.
  std::uint8_t sca_length = 0;
  if (!in.Take(&sca_length) || in.Span(sca_length) == nullptr) return false;

  StatusReport report;
  std::uint8_t first_octet = 0;
  if (!in.Take(&first_octet) || (first_octet & kMtiMask) != kMtiStatusReport) return false;
  if (!in.Take(&report.reference)) return false;
  if (!ReadAddress(&in, &report.recipient)) return false;
  const std::uint8_t* scts = in.Span(kTimeStampOctets);
  const std::uint8_t* dt = in.Span(kTimeStampOctets);
  if (scts == nullptr || dt == nullptr || !in.Take(&report.status)) return false;
  report.service_centre_time_us = TimeStamp(scts);
  report.discharge_time_us = TimeStamp(dt);
  // TP-PI and the optional PID, DCS and user data may follow; nothing here
  // needs them.
  *out = std::move(report);
  return true;
}

}  // namespace tarvel::messages
