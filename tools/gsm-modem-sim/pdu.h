// The simulator's own SMS codecs: hex, the GSM 7-bit default alphabet, UCS2 and
// the SMS-SUBMIT decoder. Written apart from the server's PDU builder on purpose:
// a fault in one is caught by the other. All functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gsmsim {

using Bytes = std::vector<std::uint8_t>;

// Hex text (either case) to octets; false on an odd length or a non-hex digit.
bool HexToBytes(std::string_view hex, Bytes* out);
std::string BytesToHex(const Bytes& bytes);  // upper case

void AppendUtf8(char32_t code_point, std::string* out);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);

// GSM default-alphabet codes (one per octet, 0x1B escapes to the extension
// table) to UTF-8. Octets above 0x7F are not GSM codes and become U+FFFD.
std::string GsmToUtf8(const Bytes& codes);
// Octets as ISO 8859-1.
std::string Latin1ToUtf8(const Bytes& octets);
// UTF-16 big endian to UTF-8: pairs join, a lone surrogate or a dangling odd
// octet becomes U+FFFD.
std::string Ucs2ToUtf8(const Bytes& octets);
// The GSM septets a UTF-8 text needs (extension characters count two), or -1
// when a character has no GSM code.
int GsmSeptetCount(std::string_view utf8);
// UTF-16 code units of a UTF-8 text (non-BMP characters count two).
int Utf16Length(std::string_view utf8);

// The septets of packed 7-bit user data: `count` septets from bit 0.
Bytes UnpackSeptets(const Bytes& octets, std::size_t count);

enum class Alphabet { Gsm7, Eight, Ucs2 };
// The alphabet a TP-DCS selects (reserved values read as GSM 7-bit).
Alphabet AlphabetOfDcs(int dcs);
// "gsm7", "8bit" or "ucs2".
const char* AlphabetName(Alphabet alphabet);

// The concatenation element of a user data header: IEI 00 (8-bit reference)
// or IEI 08 (16-bit reference), 3GPP TS 23.040 9.2.3.24.1 and 9.2.3.24.8.
struct Concatenation {
  int reference = -1;  // -1: no (valid) concatenation element
  int bits = 0;        // 8 or 16
  int total = 0;
  int index = 0;  // 1-based
};
// The first concatenation element of `udh` (the header without its length
// octet). One with a total of 0, or an index of 0 or above the total, is
// ignored as 23.040 tells a receiver to; so is one of the wrong length.
Concatenation FindConcatenation(const Bytes& udh);

// Minutes a relative TP-VP octet stands for (23.040 9.2.3.12.1).
int RelativeValidityMinutes(int vp);

struct Submit {
  std::string smsc;  // service centre digits; empty: the stored one
  int smsc_type = 0;
  int first_octet = 0;
  int message_reference = 0;  // as sent; the modem replaces it
  std::string number;         // destination digits (or text for alphanumeric)
  int type_of_address = 0;
  int pid = 0;
  int dcs = 0;
  Bytes validity;    // 0, 1 or 7 octets
  Bytes udh;         // the user data header without its length octet
  std::string text;  // decoded, UTF-8
  bool status_report = false;
  Alphabet alphabet = Alphabet::Gsm7;
  Concatenation concatenation;
  Bytes address;  // TP-DA as sent: digit count, type of address, semi-octets
};

// Decodes a 27.005 PDU (SMSC part, then the SMS-SUBMIT TPDU) as typed after the
// AT+CMGS=<length> prompt. `tpdu_length` is the announced length; it must match
// the PDU exactly, as must every length field inside it. On failure returns
// false with a reason.
bool DecodeSubmit(std::string_view hex, int tpdu_length, Submit* out, std::string* reason);

// An address field as 23.040 9.1.2.5 lays it out: digit count, type of address,
// semi-octets with an F filler. Digits are 0-9, *, #, a, b, c; others are skipped.
Bytes EncodeAddress(std::string_view digits, int type_of_address);

// A time stamp (TP-SCTS, TP-DT): local time and its offset from UTC.
struct Timestamp {
  int year = 2000;  // 2000-2099
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_minutes = 0;  // east of UTC; sent in quarters of an hour
};
// The seven semi-octet pairs of 23.040 9.2.3.11, the sign in bit 3 of the last.
Bytes EncodeTimestamp(const Timestamp& t);

// An SMS-STATUS-REPORT (23.040 9.2.2.3) with the service centre address in
// front, as a modem shows it after +CDS: in PDU mode.
struct StatusReport {
  std::string smsc;  // service centre digits; empty: a zero length octet
  int smsc_type = 0x91;
  int message_reference = 0;
  Bytes recipient;  // TP-RA, laid out as EncodeAddress does
  Timestamp service_centre_time;
  Timestamp discharge_time;
  int status = 0;  // TP-ST
};
// The PDU as upper-case hex; `*tpdu_length` is the octet count after the
// service centre address (what +CDS: announces).
std::string EncodeStatusReport(const StatusReport& report, int* tpdu_length);

}  // namespace gsmsim
