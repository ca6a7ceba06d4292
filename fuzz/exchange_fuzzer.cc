// The modem layer fed with arbitrary modem bytes: one exchange, the start-up
// dialogue, the text and PDU sends and the dialogue followed by a send, over a port whose reads
// return what the fuzzer says (chunks, silence, a port error) and a clock
// that never sleeps.
//
// Properties beyond "no crash, no undefined behaviour":
//   - it ends: the reads stay within the caps of every exchange, whatever
//     the modem sends (a flood, noise, a reply that never completes);
//   - every result is one the caller is documented to get;
//   - every log line is one line starting "Info: " or "Error: ": modem bytes
//     never reach the log raw;
//   - every line written to the modem ends with the terminator;
//   - the SIM PIN never appears in a "sending" line;
//   - one exchange reports "the modem said something" exactly when a reply
//     arrived after the command.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/modem_profile.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "modem/at_exchange.h"
#include "modem/sms_send.h"
#include "modem/startup_dialogue.h"

namespace {

using namespace tarvel;
using fuzz::Printable;

constexpr char kPin[] = "8642";

// Reads come from the fuzzer: a control byte, then the chunk. 0xFF is a port
// error (the modem unplugged); 0xF0-0xFE silence; otherwise a chunk of up to
// 0xEF bytes. Once the input is used up the modem is silent.
class FuzzModem final : public CSerial {
 public:
  FuzzModem(FuzzedDataProvider& in, int fail_write_at) : in_(in), fail_write_at_(fail_write_at) {}

  Win32Code Read(void* buffer, std::uint32_t capacity, std::uint32_t* read_count, SerialOverlapped*,
                 std::uint32_t) override {
    ++reads;
    *read_count = 0;
    if (in_.remaining_bytes() == 0) return win32::kSuccess;
    const std::uint8_t op = in_.ConsumeIntegral<std::uint8_t>();
    if (op == 0xFF) return win32::kDeviceNotConnected;
    if (op >= 0xF0) return win32::kSuccess;
    const std::string chunk = in_.ConsumeBytesAsString(std::min<std::uint32_t>(op, capacity));
    std::memcpy(buffer, chunk.data(), chunk.size());
    *read_count = static_cast<std::uint32_t>(chunk.size());
    since_write += chunk;
    return win32::kSuccess;
  }

  Win32Code WriteString(const char* text, std::uint32_t*, SerialOverlapped*,
                        std::uint32_t) override {
    return Record(text);
  }

  // Bodies that may hold a NUL go out through Write, not WriteString.
  Win32Code Write(const void* data, std::uint32_t length, std::uint32_t* written_count,
                  SerialOverlapped*, std::uint32_t) override {
    if (written_count != nullptr) *written_count = length;
    return Record(std::string(static_cast<const char*>(data), length));
  }

  long reads = 0;
  std::vector<std::string> written;
  std::string since_write;  // what the modem sent after the last command

 private:
  Win32Code Record(std::string line) {
    written.push_back(std::move(line));
    since_write.clear();
    if (static_cast<int>(written.size()) == fail_write_at_) return win32::kDeviceNotConnected;
    return win32::kSuccess;
  }

  FuzzedDataProvider& in_;
  int fail_write_at_;
};

const char* const kTerminators[] = {"\r", "\n\r", "\r\n", ""};
const char* const kCommands[] = {"ATE0", "AT+CREG?", "AT+CPIN?", "\x1A", "", "AT+CMGS=18"};
const char* const kExpected[] = {"OK",         ">",          "+CMGS:", "+CPIN: READY",
                                 "+CREG: 1,1", "+creg: 1,5", ""};
const std::int32_t kWaits[] = {0, 99, 250, 500, 1000, 5000, 10000, -100};
const char16_t* const kInitStrings[] = {
    u"",
    u"AT+CPIN=\"8642\"",
    u"AT&F;AT+CPIN=\"8642\";AT+CMEE=1",
    u"at+cpin=\"8642\";;AT",
    u" AT+CPIN=\"8642\"",
    u"AT+CSQ;",
};
const char16_t* const kNumbers[] = {u"+49 170 1234567", u"1234567890", u"123456789", u"", u"12\"3"};
const char16_t* const kTexts[] = {u"Hello", u"", u"ERROR", u"\u00e4\u20ac\U0001F600"};

std::u16string Pick(FuzzedDataProvider& in, const char16_t* const* list, std::size_t n) {
  return list[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)];
}

bool Among(HRESULT hr, std::initializer_list<HRESULT> allowed) {
  return std::find(allowed.begin(), allowed.end(), hr) != allowed.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int scenario = in.ConsumeIntegralInRange(0, 4);
  const char* terminator = kTerminators[in.ConsumeIntegralInRange<std::size_t>(0, 3)];
  const int fail_write_at = in.ConsumeIntegralInRange(0, 40);  // 0: no write fails

  FuzzModem port(in, fail_write_at);
  fuzz::KeptLog log;
  fuzz::CountingClock clock;
  char term[3] = {};
  std::strncpy(term, terminator, 2);
  ModemLink link{port, term, log, clock};
  const HRESULT port_error = HRESULT_FROM_WIN32(win32::kDeviceNotConnected);
  std::size_t init_commands = 0;
  bool pin_is_secret = false;  // the only PIN digits around are the PIN's

  HRESULT hr = S_OK;
  switch (scenario) {
    case 0: {
      const std::string command = kCommands[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
      // Callers pass fixed one-line texts; a random one stands for any of them.
      std::string expected = in.ConsumeBool()
                                 ? kExpected[in.ConsumeIntegralInRange<std::size_t>(0, 6)]
                                 : in.ConsumeRandomLengthString(16);
      std::erase_if(expected, [](char c) { return c == '\r' || c == '\n'; });
      const std::int32_t wait = kWaits[in.ConsumeIntegralInRange<std::size_t>(0, 7)];
      const bool seen_before = in.ConsumeBool();
      bool seen = seen_before;
      hr = SendATCommand(link, command, expected, wait, &seen);
      FUZZ_CHECK(Among(hr, {S_OK, E_MODEM_RESPONSE_ERROR, E_MODEM_RESPONSE_TIMEOUT, port_error}),
                 "exchange result not documented", ToHex(hr));
      if (hr == S_OK) FUZZ_CHECK(!seen, "success reported a reply besides the expected one");
      if (hr == E_MODEM_RESPONSE_TIMEOUT) {
        // The exchange drops NULs from a reply, so only other bytes count.
        const bool replied = port.since_write.find_first_not_of('\0') != std::string::npos;
        FUZZ_CHECK(seen == replied, "reply-seen flag disagrees with what the modem sent",
                   Printable(port.since_write));
      }
      if (hr == E_MODEM_RESPONSE_ERROR || hr == port_error) {
        FUZZ_CHECK(seen == seen_before, "reply-seen flag touched on an error");
      }
      break;
    }
    case 1: {
      std::vector<ModemProfile> profiles = {{u"Other", u"AT+OTHER", 1}, {u"M", u"", 0}};
      pin_is_secret = in.ConsumeBool();
      profiles[1].Init = pin_is_secret ? Pick(in, kInitStrings, std::size(kInitStrings))
                                       : ToUtf16(in.ConsumeRandomLengthString(48));
      init_commands = SplitInitString(ToUtf8(profiles[1].Init)).size();
      hr = SendATCommandInitStrings(link, profiles, u"M");
      FUZZ_CHECK(Among(hr, {S_OK, E_SMS_NOT_REGISTERED, E_MODEM_RESPONSE_ERROR,
                            E_MODEM_RESPONSE_TIMEOUT, port_error}),
                 "dialogue result not documented", ToHex(hr));
      break;
    }
    case 2:
    case 3: {
      const ManagerFlags flags{1, in.ConsumeIntegralInRange(0, 8) == 0 ? 0 : 1};
      const std::u16string number = Pick(in, kNumbers, std::size(kNumbers));
      const std::u16string text = Pick(in, kTexts, std::size(kTexts));
      hr = scenario == 2 ? SendTextMessage(link, flags, number, text, 0)
                         : SendPDUMessage(link, flags, number, text);
      FUZZ_CHECK(Among(hr, {S_OK, E_SMS_NOT_INITIALIZED, E_INVALIDARG, E_MODEM_RESPONSE_ERROR,
                            E_MODEM_RESPONSE_TIMEOUT, port_error}),
                 "send result not documented", ToHex(hr));
      if (flags.IsPortInit == 0)
        FUZZ_CHECK(port.written.empty(), "a send before initialisation wrote");
      break;
    }
    case 4: {
      // What CROZAzo::SendMessage runs once the flags are up: the dialogue,
      // then the send the character set picks (none for 2).
      const std::vector<ModemProfile> profiles = {{u"M", u"AT+CPIN=\"8642\"", 1}};
      const std::int32_t charset = in.ConsumeIntegralInRange(0, 2);
      const ManagerFlags flags{1, 1};
      init_commands = 1;
      pin_is_secret = true;
      hr = SendATCommandInitStrings(link, profiles, u"M");
      if (hr.Succeeded() && charset == 0) {
        hr = SendTextMessage(link, flags, u"+4917012345", u"Hi", 0);
      } else if (hr.Succeeded() && charset == 1) {
        hr = SendPDUMessage(link, flags, u"4917012345", u"Hi");
      }
      FUZZ_CHECK(Among(hr, {S_OK, E_SMS_NOT_REGISTERED, E_MODEM_RESPONSE_ERROR,
                            E_MODEM_RESPONSE_TIMEOUT, port_error}),
                 "dispatch result not documented", ToHex(hr));
      break;
    }
  }

  // For looking at what an input does: EXCHANGE_FUZZER_VERBOSE=1.
  if (std::getenv("EXCHANGE_FUZZER_VERBOSE") != nullptr) {
    for (const std::string& line : log.lines) std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "result %s after %ld reads\n", ToHex(hr).c_str(), port.reads);
  }

  // It ends: at most 450 reads per exchange (50 clearing polls, 100 polls of
  // the longest wait, 300 more while bytes keep coming), and a bounded number
  // of exchanges (echo off thrice, each init command with its PIN, CREG=1
  // and registration attempts, then a send's four).
  const std::size_t max_writes = 3 + init_commands * (4 + 10) + 1 + 11 + 4;
  FUZZ_CHECK(port.written.size() <= max_writes, "more exchanges than the dialogue has",
             std::to_string(port.written.size()));
  FUZZ_CHECK(port.reads <= 450L * static_cast<long>(port.written.size() + 2),
             "an exchange did not end", std::to_string(port.reads));

  for (const std::string& line : port.written) {
    FUZZ_CHECK(
        line.size() >= std::strlen(terminator) &&
            line.compare(line.size() - std::strlen(terminator), std::string::npos, terminator) == 0,
        "a line written without its terminator", Printable(line));
  }
  for (const std::string& line : log.lines) {
    FUZZ_CHECK(line.rfind("Info: ", 0) == 0 || line.rfind("Error: ", 0) == 0,
               "log line without its prefix", Printable(line));
    // The first line of a send quotes the client's text as given; everything
    // else is one line.
    const bool quotes_client_text = line.rfind("Info: SendTextMessage to", 0) == 0 ||
                                    line.rfind("Info: SendPDUMessage to", 0) == 0;
    if (!quotes_client_text) {
      FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, "modem bytes broke a log line",
                 Printable(line));
    }
    if (pin_is_secret && line.rfind("Info: sending AT command:", 0) == 0) {
      FUZZ_CHECK(line.find(kPin) == std::string::npos, "the SIM PIN reached the log",
                 Printable(line));
    }
  }
  return 0;
}
