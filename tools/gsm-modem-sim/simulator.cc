// The serving thread and the modem's command interpreter.
//
// One mutex guards everything; the serving thread holds it while it parses
// and answers, and lets go only while it waits in poll(). Replies are queued
// with the time they are due, so a delayed reply keeps the modem "busy": no
// further input is taken from the pty until it is out, as with a real modem.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "gsm_modem_sim.h"
#include "pdu.h"
#include "reassembly.h"

namespace gsmsim {
namespace {

using Clock = std::chrono::steady_clock;

// Feed stops appending past this many characters and marks the line, which is answered ERROR at
// its terminator without being run.
constexpr std::size_t kMaxCommandLine = 512;        // longer lines are answered ERROR
// FeedEntry keeps at most this many bytes of a body; later bytes are still echoed but dropped, and
// Ctrl-Z still ends the entry.
constexpr std::size_t kMaxEntry = 16 * 1024;        // text/PDU typed after the prompt
// Flood adds a chunk only while fewer than this many bytes wait unsent, so a stalled client caps
// memory instead of growing it.
constexpr std::size_t kMaxUnsentFlood = 64 * 1024;  // a reader that stalls loses flood bytes
// AppendTranscriptLine drops the older half of the in-memory transcript beyond this size; the
// transcript file keeps every line.
constexpr std::size_t kMaxTranscriptMemory = 16 * 1024 * 1024;
constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;
constexpr char kXon = 0x11;   // DC1
constexpr char kXoff = 0x13;  // DC3

std::string Upper(std::string s) {
  // Byte-wise ASCII upper case, used to match command names, memories, character sets and
  // error_for prefixes without regard to case.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The transcript's view of bytes: control bytes as <CR>, <LF>, <CTRL-Z>, <ESC>, <xNN>.
std::string Render(std::string_view bytes) {
  // Bytes from 0x80 up pass through unchanged; other controls and DEL become two hex digits, so
  // 0x07 gives "<x07>" and 0x7F gives "<x7F>".
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else if (c == kCtrlZ) {
      out += "<CTRL-Z>";
    } else if (c == kEsc) {
      out += "<ESC>";
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "<x";
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
      out += '>';
    } else {
      out += c;
    }
  }
  return out;
}

std::string NowIso8601() {
  // Local wall-clock time with milliseconds and the UTC offset: strftime writes up to the seconds,
  // then ".mmm" and "±hh:mm" are appended. A tm_gmtoff of -5400 seconds gives off -90 and
  // "-01:30".
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  char buf[64];
  std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  long off = lt.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  snprintf(buf + n, sizeof buf - n, ".%03ld%c%02ld:%02ld", ts.tv_nsec / 1000000, sign, off / 60,
           off % 60);
  return buf;
}

std::string JsonString(std::string_view raw) {
  std::string s = SanitizeUtf8(raw);
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string OutboxJson(const OutboxEntry& e) {
  // One outbox JSON line. udh and smsc appear only when non-empty, the concat_* fields only for a
  // part with a valid concatenation element, and validity only when it is not negative.
  std::string j = "{\"time\":" + JsonString(e.time) + ",\"mode\":" + JsonString(e.mode) +
                  ",\"number\":" + JsonString(e.number) +
                  ",\"type_of_address\":" + std::to_string(e.type_of_address) +
                  ",\"dcs\":" + std::to_string(e.dcs) + ",\"text\":" + JsonString(e.text) +
                  ",\"pdu\":" + JsonString(e.pdu) + ",\"reference\":" + std::to_string(e.reference);
  if (!e.udh.empty()) j += ",\"udh\":" + JsonString(e.udh);
  if (!e.smsc.empty()) j += ",\"smsc\":" + JsonString(e.smsc);
  j += ",\"encoding\":" + JsonString(e.encoding);
  if (e.concat_reference >= 0) {
    j += ",\"concat_reference\":" + std::to_string(e.concat_reference) +
         ",\"concat_bits\":" + std::to_string(e.concat_bits) +
         ",\"concat_total\":" + std::to_string(e.concat_total) +
         ",\"concat_index\":" + std::to_string(e.concat_index);
  }
  j += std::string(",\"status_report\":") + (e.status_report ? "true" : "false");
  j += ",\"validity_format\":" + JsonString(e.validity_format);
  if (e.validity >= 0) {
    j += ",\"validity\":" + std::to_string(e.validity) +
         ",\"validity_minutes\":" + std::to_string(e.validity_minutes);
  }
  return j + ",\"copy\":" + std::to_string(e.copy) + "}";
}

std::string MessageJson(const Message& m) {
  // references lists each part's TP-MR in index order, e.g. "[7,8,9]", as Join collected them.
  std::string refs;
  for (int r : m.references) refs += (refs.empty() ? "" : ",") + std::to_string(r);
  return "{\"time\":" + JsonString(m.time) + ",\"number\":" + JsonString(m.number) +
         ",\"text\":" + JsonString(m.text) + ",\"encoding\":" + JsonString(m.encoding) +
         ",\"parts\":" + std::to_string(m.parts) +
         ",\"concat_reference\":" + std::to_string(m.concat_reference) +
         ",\"concat_bits\":" + std::to_string(m.concat_bits) + ",\"references\":[" + refs +
         "],\"status_report\":" + (m.status_report ? "true" : "false") +
         ",\"copy\":" + std::to_string(m.copy) + "}";
}

std::string ReportJson(const StatusReportEntry& r) {
  // SetReportState writes one such line per state change, so a report's id appears once for each
  // state it passes through.
  return "{\"id\":" + std::to_string(r.id) + ",\"time\":" + JsonString(r.time) +
         ",\"kind\":" + JsonString(r.kind) + ",\"reference\":" + std::to_string(r.reference) +
         ",\"number\":" + JsonString(r.number) + ",\"status\":" + std::to_string(r.status) +
         ",\"length\":" + std::to_string(r.length) + ",\"pdu\":" + JsonString(r.pdu) +
         ",\"state\":" + JsonString(r.state) + "}";
}

Timestamp WallTimestamp(time_t t) {
  // tm_year counts from 1900 and tm_mon from 0; tm_gmtoff's seconds become minutes east of UTC.
  tm lt{};
  localtime_r(&t, &lt);
  return {lt.tm_year + 1900,
          lt.tm_mon + 1,
          lt.tm_mday,
          lt.tm_hour,
          lt.tm_min,
          lt.tm_sec,
          static_cast<int>(lt.tm_gmtoff / 60)};
}

// 27.005 text mode: "yy/MM/dd,hh:mm:ss+zz", the zone in quarters of an hour.
std::string TextTimestamp(const Timestamp& t) {
  // An offset of +60 minutes gives "+04" and one of -330 gives "-22"; the year is printed modulo
  // 100.
  char buf[32];
  int quarters = (t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes) / 15;
  snprintf(buf, sizeof buf, "%02d/%02d/%02d,%02d:%02d:%02d%c%02d", t.year % 100, t.month, t.day,
           t.hour, t.minute, t.second, t.offset_minutes < 0 ? '-' : '+', quarters);
  return buf;
}

// A test form's list: runs of three or more as a range, "(0-2)", others one by one, "(0,2)".
std::string OfferList(std::vector<int> values) {
  // Sorted and deduplicated first. {3,0,1,2} gives "(0-3)", {0,2} gives "(0,2)", {0,1} stays
  // "(0,1)" because a run of two is listed singly, {0,1,2,5} gives "(0-2,5)", and an empty list
  // gives "()".
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::string out = "(";
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i;
    while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
    if (out.size() > 1) out += ',';
    if (j - i >= 2) {
      out += std::to_string(values[i]) + "-" + std::to_string(values[j]);
    } else {
      for (std::size_t k = i; k <= j; ++k) out += (k > i ? "," : "") + std::to_string(values[k]);
    }
    i = j + 1;
  }
  return out + ")";
}

bool Offered(const std::vector<int>& values, int v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

const char* ValidityFormat(int first_octet) {
  // TP-VPF is bits 3 and 4 of the first octet: 17 (0x11) gives (17 >> 3) & 3 = 2, "relative", and
  // 0x19 gives 3, "absolute".
  static constexpr const char* kNames[] = {"none", "enhanced", "relative", "absolute"};
  return kNames[(first_octet >> 3) & 0x03];
}

void WriteAll(int fd, std::string_view data) {
  // Retries interrupted and partial writes; on any other failure, or a zero-byte write, the rest
  // is dropped with no report.
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Param {
  // quoted is set when any quote appeared; the quotes themselves are not kept in value.
  std::string value;
  bool quoted = false;
};

// Splits extended-command arguments at commas outside quotes.
bool SplitParams(std::string_view args, std::vector<Param>* out) {
  // "+49 1",145 gives {"+49 1" quoted, "145"}, and a comma inside quotes stays in the value. An
  // empty string gives no parameters, "1," gives an empty last one, and an unclosed quote fails.
  out->clear();
  if (args.empty()) return true;
  Param cur;
  bool in_quotes = false;
  for (char c : args) {
    if (c == '"') {
      in_quotes = !in_quotes;
      cur.quoted = true;
    } else if (c == ',' && !in_quotes) {
      out->push_back(cur);
      cur = Param{};
    } else {
      cur.value += c;
    }
  }
  if (in_quotes) return false;
  out->push_back(cur);
  return true;
}

bool ParseInt(const Param& p, int* v) {
  // Plain decimal only: a quoted value, a sign or more than six digits fails, which keeps
  // std::stoi within an int.
  if (p.quoted || p.value.empty() || p.value.size() > 6) return false;
  for (char c : p.value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  *v = std::stoi(p.value);
  return true;
}

const char* CmeText(int code) {
  // Texts shown under AT+CMEE=2; codes not listed read "unknown".
  switch (code) {
    case 3:
      return "operation not allowed";
    case 4:
      return "operation not supported";
    case 10:
      return "SIM not inserted";
    case 11:
      return "SIM PIN required";
    case 12:
      return "SIM PUK required";
    case 16:
      return "incorrect password";
    case 30:
      return "no network service";
    case 50:
      return "incorrect parameters";
    default:
      return "unknown";
  }
}

// None sends no final result code at all, for the cpin-without-ok fault; Prompt ends the reply
// with "> " instead.
enum class Final { Ok, Error, Cme, Cms, Prompt, None };

struct Reply {
  std::vector<std::string> info;  // each entry one framed block (may hold CR LF inside)
  Final final = Final::Ok;
  // The error number for Cme and Cms finals; the other finals ignore it.
  int code = 0;
};

// Exec is "AT+X", Set is "AT+X=...", Read is "AT+X?" and Test is "AT+X=?".
enum class Kind { Exec, Set, Read, Test };

}  // namespace

// The state that the public Simulator methods and the serving thread share; both use it only with
// mu held.
struct Simulator::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  // ---- configuration and results, guarded by mu ----
  mutable std::mutex mu;
  // Every WaitFor* method waits on this one variable, so it is notified for commands, bodies,
  // outbox parts, messages and report state changes alike.
  mutable std::condition_variable outbox_cv;  // outbox or commands grew
  Options options;
  Faults faults;
  std::vector<OutboxEntry> outbox;
  // Copies of each part keyed by (number, encoding, UDH hex, text); this gives OutboxEntry::copy.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, int> part_copies;
  Reassembler reassembler;
  std::vector<Message> messages;
  int messages_fd = -1;
  // Every command line that ran or was refused, "AT" included, in order.
  std::vector<std::string> commands;
  std::string transcript;
  int outbox_fd = -1;
  int transcript_fd = -1;

  // ---- the pty and the thread ----
  int master = -1;  // owned by the serving thread's loop, replaced only under mu
  int slave = -1;   // kept open so a client may close and reopen without EIO on master
  std::string slave_path;
  int wake = -1;  // eventfd: Stop and the setters kick the loop out of poll()
  std::thread thread;
  bool started = false;
  bool stopping = false;
  // hung_up: a hang-up closed the pty, and it stays closed until SetFaults plugs it in again.
  bool hung_up = false;
  // hangup_pending: a hang-up was asked for; Pump stops reading input and closes the pty once the
  // replies are out and read.
  bool hangup_pending = false;
  Clock::time_point drain_start{};  // hang-up: when the last reply was written
  // Whether FIONREAD showed bytes waiting on the slave at any point since drain_start.
  bool drain_seen_unread = false;
  // POLLIN on the master is not polled before this time, which is set after a POLLHUP or POLLERR.
  Clock::time_point master_quiet_until{};

  // ---- output ----
  struct Pending {
    Clock::time_point due;
    std::string bytes;
    std::function<void()> before;  // runs just before the bytes go out
  };
  std::deque<Pending> queue;  // delayed replies; non-empty means busy
  std::string wire;           // ready to write to the master
  std::string input;          // read from the master, not yet interpreted
  Clock::time_point next_flood{};
  // Xorshift state for the garbage flood; it must not be zero, or every shift keeps it zero.
  std::uint32_t noise_state = 0x2545F491u;
  int flood_count = 0;
  std::string rx_log;  // transcript: received, until its line ends
  std::string tx_log;  // transcript: sent since the last flush

  // ---- modem state ----
  bool echo = true;
  bool verbose = true;
  bool quiet = false;
  // cmee: 0 answers a plain ERROR, 1 a numeric +CME ERROR, 2 the CmeText wording.
  int cmee = 1;
  // cmgf: 0 is PDU mode and 1 is text mode, for +CMGS, +CNMA and the form of +CDS.
  int cmgf = 0;
  std::string cscs = "IRA";
  // +CREG <n>: 0 sends no unsolicited +CREG, 1 the stat only, 2 the location fields as well while
  // registered.
  int creg_n = 0;
  int cfun = 1;
  // +CNMI <mode>, <mt>, <bm>, <ds>, <bfr>; <mode> and <ds> decide how status reports reach the
  // line.
  int cnmi[5] = {0, 0, 0, 0, 0};
  // +CSMP <fo>, <vp>, <pid>, <dcs> for text-mode sends: fo 17 selects a relative validity (see
  // ValidityFormat), vp is its TP-VP, and dcs picks the alphabet.
  int csmp[4] = {17, 167, 0, 0};
  int csdh = 0;
  std::string csca = "+491710760000";
  int csca_type = 145;
  // S3, S4 and S5: the line terminator, the response formatting character and backspace, which
  // ATS3=, ATS4= and ATS5= can change.
  char s3 = '\r';
  char s4 = '\n';
  char s5 = '\b';
  std::string line;
  // Set when the line outgrew kMaxCommandLine; the line is then answered ERROR at its terminator.
  bool line_overflow = false;
  // The last command line that ran, repeated by "A/".
  std::string last_line;
  bool entry = false;  // typing text/PDU after the prompt
  // The entry is a PDU (length-checked by DecodeSubmit) rather than text-mode text.
  bool entry_pdu = false;
  // Swallows the LF of a CR LF terminator that ended the AT+CMGS line.
  bool entry_skip_lf = false;
  // The TPDU length announced by AT+CMGS=<length>.
  int entry_length = 0;
  // Text mode: the destination without '+', and its type of address.
  std::string entry_number;
  int entry_type = 0;
  std::string entry_buf;
  std::string urc_backlog;  // unsolicited codes held while the user types
  // Set when +CPIN or +CREG? moves the registration state; Pump emits +CREG right after that line
  // is handled.
  bool urc_after_reply = false;
  // The TP-MR the next accepted send gets; it rises and wraps from 255 to 0.
  int next_mr = 1;
  int sends_since_faults = 0;  // bodies ended with Ctrl-Z, for the send rules
  std::size_t bodies = 0;      // the same since Start, for WaitForBodies
  int entry_ack = -1;          // AT+CNMA=<n>,<length>: the PDU typed after the prompt acknowledges

  // ---- status reports ----
  // The network side: reports scheduled after a send, not yet due.
  struct DueReport {
    Clock::time_point due;
    // "report", "unknown-reference" or "malformed"; sent becomes the report's service centre time
    // stamp.
    std::string kind;
    int reference = 0;
    std::string number;
    int type_of_address = 0;
    Bytes recipient;
    Timestamp sent;
    int status = 0;
  };
  // A report (or its +CDSI notice) waiting for the line to be free.
  struct Held {
    // An index into reports and report_data.
    std::size_t report;
    bool notice;  // <ds> 2: "+CDSI:" instead of the report
  };
  ReportOptions report_options;
  int csms = 0;
  std::multimap<Clock::time_point, DueReport> scheduled;  // by due time, then as scheduled
  std::vector<DueReport> report_data;                     // parallel to `reports`
  std::vector<StatusReportEntry> reports;
  std::deque<Held> held;
  int awaiting_ack = -1;  // index into `reports` of the +CDS service 1 wants acknowledged
  Clock::time_point ack_deadline{};
  // TP-MRs given to accepted sends, so UnusedReference can pick one that was never given.
  bool used_reference[256] = {};
  int stored_reports = 0;  // <ds> 2: the index +CDSI names
  int reports_fd = -1;
  SimState base_sim = SimState::Ready;  // what a power cycle brings back
  SimState sim = SimState::Ready;
  // Wrong PINs left before the SIM needs the PUK; a successful +CPIN restores 3.
  int pin_tries = 3;
  std::string pin;
  Registration registration = Registration::Home;
  // +CREG? reads left before Searching turns into Home.
  int searching_left = 0;
  // Command lines since start or the last SetFaults, counted against hangup_after.
  int commands_since_plug = 0;
  bool deaf = false;       // deaf_after_prompt: no input read or interpreted
  bool xoff_sent = false;  // xoff_after_prompt: DC3 is out, DC1 owed

  // ---- pty ----
  bool OpenPty(std::string* error);
  void ClosePty();
  bool UpdateLink(std::string* error);
  void ResetModem();

  // ---- loop ----
  void Serve();
  void Pump(Clock::time_point now);
  void Wake();
  void Emit(std::string bytes, int delay_ms = 0, std::function<void()> before = {});
  void Send(std::string_view bytes);
  void LogReceived(std::string_view bytes);
  void FlushLog(bool received_too);
  std::string PendingLog() const;
  void Note(const std::string& text);
  void AppendTranscriptLine(const std::string& text);
  void Flood();
  void EndStall();

  // ---- interpreter ----
  void Feed(char c);
  void FeedEntry(char c);
  void ExecuteLine(const std::string& cmd);
  void RunLine(const std::string& body, Reply* r);
  bool RunBasic(char name, bool ampersand, int value, Reply* r);
  bool RunExtended(const std::string& name, Kind kind, const std::string& args, Reply* r);
  void FinishEntry();
  void EmitReply(const Reply& r, int delay_ms, std::function<void()> before = {});
  std::string Frame(const std::string& text) const;
  int Stat() const;
  void StatChanged(int before);
  std::string CregUrc() const;
  std::string DecodeTeString(const Param& p, bool* ok) const;
  std::string EncodeTeString(const std::string& utf8) const;
  void RecordOutbox(OutboxEntry* e);
  void ScheduleReports(const OutboxEntry& e, const Bytes& recipient, const Timestamp& sent,
                       std::size_t position, Clock::time_point base);
  void DeliverDueReports(Clock::time_point now);
  void WriteHeldReports(Clock::time_point now);
  void SetReportState(std::size_t index, const char* state);
  void DropHeldReports(const char* state);
  bool LineIdle() const;
  int UnusedReference(int reference) const;
  Clock::time_point NextReportEvent() const;
};

// ---------------------------------------------------------------- pty

bool Simulator::Impl::OpenPty(std::string* error) {
  // Opens a master, unlocks it and opens the slave here too. The slave is set raw at 115200, so
  // the pty layer neither echoes nor edits lines and only the modem's own echo reaches the client.
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    *error = std::string("no pseudo-terminal: ") + strerror(errno);
    if (m >= 0) close(m);
    return false;
  }
  char name[128];
  if (ptsname_r(m, name, sizeof name) != 0) {
    *error = std::string("ptsname: ") + strerror(errno);
    close(m);
    return false;
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    *error = std::string("cannot open ") + name + ": " + strerror(errno);
    close(m);
    return false;
  }
  termios t{};
  tcgetattr(s, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  tcsetattr(s, TCSANOW, &t);
  // Non-blocking master: a client that stops reading must not stall the loop.
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  master = m;
  slave = s;
  slave_path = name;
  return true;
}

// Also drops unwritten output, unread input and delayed replies, so nothing of the old connection
// reaches a new pty.
void Simulator::Impl::ClosePty() {
  if (master >= 0) close(master);
  if (slave >= 0) close(slave);
  master = slave = -1;
  wire.clear();
  input.clear();
  queue.clear();
}

bool Simulator::Impl::UpdateLink(std::string* error) {
  // Does nothing without a link path; a regular file or directory at that path is never replaced.
  if (options.link.empty()) return true;
  struct stat st {};
  if (lstat(options.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = options.link + " exists and is not a symbolic link; not replacing it";
    return false;
  }
  // A new link beside the old one, renamed over it: the path never goes missing.
  std::string tmp = options.link + ".tmp" + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(slave_path.c_str(), tmp.c_str()) != 0 ||
      rename(tmp.c_str(), options.link.c_str()) != 0) {
    *error = "cannot make the link " + options.link + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

void Simulator::Impl::ResetModem() {
  // The settings that ATZ, AT&F and a replug restore; SIM, registration, service centre, +CFUN and
  // the report queues are left as they are.
  echo = true;
  verbose = true;
  quiet = false;
  cmee = 1;
  cmgf = 0;
  cscs = "IRA";
  creg_n = 0;
  std::fill(std::begin(cnmi), std::end(cnmi), 0);
  csmp[0] = 17;
  csmp[1] = 167;
  csmp[2] = 0;
  csmp[3] = 0;
  csdh = 0;
  csms = 0;
  s3 = '\r';
  s4 = '\n';
  s5 = '\b';
}

// ---------------------------------------------------------------- output

void Simulator::Impl::Wake() {
  // Adds to the eventfd counter so that poll() in Serve returns; Serve reads the counter back to
  // zero.
  std::uint64_t one = 1;
  if (wake >= 0) (void)!write(wake, &one, sizeof one);
}

void Simulator::Impl::AppendTranscriptLine(const std::string& text) {
  // Every line goes to memory and, when a transcript file is open, to the file as well.
  transcript += text;
  transcript += '\n';
  if (transcript.size() > kMaxTranscriptMemory) {
    transcript.erase(0, transcript.size() / 2);  // a demo left running for days
  }
  if (transcript_fd >= 0) WriteAll(transcript_fd, text + "\n");
}

// Received bytes make one transcript line per command line or message
// (gammu types byte by byte); what was sent meanwhile (the echo, the reply)
// follows as one line.
void Simulator::Impl::LogReceived(std::string_view bytes) {
  for (char c : bytes) {
    // Before the first byte of a new received line, what was sent since goes out as one "<" line,
    // keeping the order of the exchange.
    if (rx_log.empty() && !tx_log.empty()) {
      AppendTranscriptLine("< " + Render(tx_log));
      tx_log.clear();
    }
    rx_log += c;
    // CR ends a command line; Ctrl-Z or ESC ends a message body.
    if (c == '\r' || c == kCtrlZ || c == kEsc) {
      AppendTranscriptLine("> " + Render(rx_log));
      rx_log.clear();
    }
  }
}

void Simulator::Impl::FlushLog(bool received_too) {
  // A sent line is written only when no received line is half done, so a reply never splits the
  // command line that caused it; received_too closes that line first.
  if (received_too && !rx_log.empty()) {
    AppendTranscriptLine("> " + Render(rx_log));
    rx_log.clear();
  }
  if (rx_log.empty() && !tx_log.empty()) {
    AppendTranscriptLine("< " + Render(tx_log));
    tx_log.clear();
  }
}

// A remark of the simulator's own, after what was logged so far.
void Simulator::Impl::Note(const std::string& text) {
  FlushLog(true);
  AppendTranscriptLine("# " + text);
}

std::string Simulator::Impl::PendingLog() const {
  // The lines still being collected, so Transcript() can show them without flushing.
  std::string out;
  if (!rx_log.empty()) out += "> " + Render(rx_log) + "\n";
  if (!tx_log.empty()) out += "< " + Render(tx_log) + "\n";
  return out;
}

void Simulator::Impl::Send(std::string_view bytes) {
  // Without a pty the bytes are dropped and not logged.
  if (master < 0) return;
  tx_log.append(bytes);
  wire.append(bytes);
}

void Simulator::Impl::Emit(std::string bytes, int delay_ms, std::function<void()> before) {
  // Goes out at once only when nothing is queued and there is no delay; otherwise it is queued no
  // earlier than the last queued entry. With a reply due at t+500 ms, a one-byte echo without
  // delay is also queued for t+500, so output never overtakes. `before` runs right before the
  // bytes are sent.
  if (faults.silent || bytes.empty()) return;
  auto now = Clock::now();
  if (queue.empty() && delay_ms <= 0) {
    if (before) before();
    Send(bytes);
    return;
  }
  auto due = now + std::chrono::milliseconds(std::max(delay_ms, 0));
  if (!queue.empty()) due = std::max(due, queue.back().due);
  queue.push_back({due, std::move(bytes), std::move(before)});
}

void Simulator::Impl::Flood() {
  // Garbage draws xorshift (13, 17, 5) bytes and skips 0x20 to 0x7E, 16 bytes per chunk. Otherwise
  // odd counts send +CMTI with index count % 30 and even counts send RING: count 1 gives "+CMTI:
  // "SM",1", count 2 gives RING.
  std::string chunk;
  if (faults.garbage) {
    // Line noise: no printable ASCII, so it can never spell a result code.
    while (chunk.size() < 16) {
      noise_state ^= noise_state << 13;
      noise_state ^= noise_state >> 17;
      noise_state ^= noise_state << 5;
      auto b = static_cast<unsigned char>(noise_state & 0xFF);
      if (b >= 0x20 && b <= 0x7E) continue;
      chunk += static_cast<char>(b);
    }
  } else {
    ++flood_count;
    chunk = (flood_count % 2 == 0) ? Frame("RING")
                                   : Frame("+CMTI: \"SM\"," + std::to_string(flood_count % 30));
  }
  if (wire.size() < kMaxUnsentFlood) Send(chunk);
}

// A modem that stalled after its prompt gives up: the line flows again, and
// neither the bytes that piled up meanwhile nor the message being typed count.
void Simulator::Impl::EndStall() {
  if (xoff_sent) Send(std::string(1, kXon));
  // Discards bytes the client already wrote into the pty that the master never read.
  if (master >= 0) tcflush(master, TCIFLUSH);
  input.clear();
  entry = false;
  entry_ack = -1;
  entry_buf.clear();
  Note(std::string("stall after the prompt ended") + (xoff_sent ? " with XON" : "") +
       ": the message being typed and the input that waited are dropped");
  deaf = false;
  xoff_sent = false;
}

void Simulator::Impl::Pump(Clock::time_point now) {
  // Due replies go out first, their callbacks just before the bytes.
  while (!queue.empty() && queue.front().due <= now) {
    Pending p = std::move(queue.front());
    queue.pop_front();
    if (p.before) p.before();
    Send(p.bytes);
  }
  // Interpret input only while no reply is outstanding: a busy modem reads on later.
  while (!input.empty() && queue.empty() && !hangup_pending && !deaf && master >= 0) {
    char c = input.front();
    input.erase(0, 1);
    Feed(c);
    // Queued after the reply of the line that set the flag, so +CREG follows the OK.
    if (urc_after_reply) {
      urc_after_reply = false;
      Emit(CregUrc());
    }
  }
  // A fresh clock: a report due at once after a reply sent above falls due in
  // this same pass, not in the next one.
  DeliverDueReports(Clock::now());
  // Under +CSMS=1, a written +CDS left unacknowledged past ack_deadline turns routing off: <mt>
  // and <ds> become 0, and held reports end as "not routed".
  if (awaiting_ack >= 0 && now >= ack_deadline) {
    Note("status report " + std::to_string(awaiting_ack + 1) +
         " not acknowledged in time: routing off (+CNMI <mt> and <ds> now 0)");
    SetReportState(static_cast<std::size_t>(awaiting_ack), "unacknowledged");
    awaiting_ack = -1;
    cnmi[1] = 0;
    cnmi[3] = 0;
    DropHeldReports("not routed");
  }
  // Held reports are written only after replies and input have been handled, so they fall between
  // command lines, as LineIdle demands.
  WriteHeldReports(now);
  if (faults.flood_interval_ms > 0 && master >= 0 && now >= next_flood) {
    Flood();
    next_flood = now + std::chrono::milliseconds(faults.flood_interval_ms);
  }
  // Logs what was sent, unless a received line is still half done.
  FlushLog(false);
  // Writes as much as the pty takes; the rest stays in wire, and Serve polls for POLLOUT.
  while (master >= 0 && !wire.empty()) {
    ssize_t n = write(master, wire.data(), wire.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: the client is not reading; poll for POLLOUT
    wire.erase(0, static_cast<std::size_t>(n));
  }
  if (hangup_pending && queue.empty() && wire.empty() && master >= 0) {
    // Closing the master discards what the client has not read yet, so wait
    // until the last reply has been read: seen waiting on the slave and then
    // gone, or never seen within a settle time (the pty hands bytes to the
    // slave's queue from a kernel worker, so "0 unread" right after the write
    // proves nothing). A client that never reads gets a second.
    if (drain_start == Clock::time_point{}) {
      drain_start = now;
      drain_seen_unread = false;
    }
    // E.g. FIONREAD shows 12 bytes once and 0 later: read, close. It shows 0 throughout: close
    // once 100 ms have passed. Bytes stay unread: close after one second. FIONREAD fails: close at
    // once.
    int unread = 0;
    bool known = ioctl(slave, FIONREAD, &unread) == 0;
    if (unread > 0) drain_seen_unread = true;
    bool read_by_client =
        known && unread == 0 &&
        (drain_seen_unread || now - drain_start >= std::chrono::milliseconds(100));
    if (!known || read_by_client || now - drain_start >= std::chrono::seconds(1)) {
      Note("hang-up: the pty is closed");
      ClosePty();
      hangup_pending = false;
      hung_up = true;
      drain_start = {};
    }
  }
}

void Simulator::Impl::Serve() {
  // Holds mu except inside poll(); each turn runs Pump, then sleeps until input, a wake-up,
  // writable space or the earliest deadline.
  std::unique_lock<std::mutex> lock(mu);
  while (!stopping) {
    auto now = Clock::now();
    Pump(now);

    pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
    nfds_t nfds = 1;
    int timeout = -1;
    auto consider = [&](Clock::time_point t) {
      // +1 ms because duration_cast truncates: 2.4 ms left gives 3, so poll never returns just
      // before the deadline, and a deadline already past gives 0.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      ms = std::max<long long>(ms, 0);
      if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
    };
    if (master >= 0) {
      short events = 0;
      // POLLIN is asked only under the same conditions that let Pump interpret, so a busy modem
      // leaves the client's bytes in the pty.
      if (queue.empty() && !hangup_pending && !deaf && now >= master_quiet_until) {
        events |= POLLIN;
      }
      if (!wire.empty()) events |= POLLOUT;
      fds[1] = {master, events, 0};
      nfds = 2;
      if (!queue.empty()) consider(queue.front().due);
      if (faults.flood_interval_ms > 0) consider(next_flood);
      // While draining for a hang-up, FIONREAD is checked every 5 ms.
      if (hangup_pending) consider(now + std::chrono::milliseconds(5));
      if (now < master_quiet_until) consider(master_quiet_until);
    }
    if (Clock::time_point t = NextReportEvent(); t != Clock::time_point::max()) consider(t);
    // Remembered because SetFaults may replace master while the lock is released; revents then
    // belong to the old descriptor and are ignored.
    int polled_master = fds[1].fd;
    lock.unlock();
    int rc = poll(fds, nfds, timeout);
    lock.lock();
    // A timeout or EINTR simply goes round to Pump again.
    if (rc <= 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      (void)!read(wake, &v, sizeof v);
    }
    if (nfds == 2 && polled_master == master && master >= 0) {
      if (fds[1].revents & POLLIN) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
          LogReceived(std::string_view(buf, static_cast<std::size_t>(n)));
          input.append(buf, static_cast<std::size_t>(n));
        }
      } else if (fds[1].revents & (POLLHUP | POLLERR)) {
        // No slave open anywhere (cannot happen while we hold ours): do not spin.
        master_quiet_until = Clock::now() + std::chrono::milliseconds(50);
      }
    }
  }
  // Logs whatever was still collected when the loop ends.
  FlushLog(true);
}

// ---------------------------------------------------------------- replies

std::string Simulator::Impl::Frame(const std::string& text) const {
  // Built from S3 and S4, so ATS3= and ATS4= change the framing of every reply.
  std::string crlf{s3, s4};
  return crlf + text + crlf;
}

void Simulator::Impl::EmitReply(const Reply& r, int delay_ms, std::function<void()> before) {
  // V1 frames each info and final text in S3 S4. V0 ends info with S3 S4 only and gives final
  // codes as a digit plus S3, so OK is "0" and CR. Q1 drops final codes but keeps info. +CME
  // follows cmee: 0 gives ERROR, 1 "+CME ERROR: 11", 2 the CmeText. The prompt ignores quiet and
  // arms the XOFF and deaf faults.
  std::string out;
  std::string crlf{s3, s4};
  for (const std::string& info : r.info) out += verbose ? Frame(info) : info + crlf;
  auto final_code = [&](const std::string& text, int number) {
    if (quiet) return;
    out += verbose ? Frame(text) : std::to_string(number) + std::string(1, s3);
  };
  switch (r.final) {
    case Final::Ok:
      final_code("OK", 0);
      break;
    case Final::Error:
      final_code("ERROR", 4);
      break;
    case Final::Cme:
      if (cmee == 0) {
        final_code("ERROR", 4);
      } else if (!quiet) {
        std::string text = "+CME ERROR: " + (cmee == 1 ? std::to_string(r.code) : CmeText(r.code));
        out += verbose ? Frame(text) : text + crlf;
      }
      break;
    case Final::Cms:
      if (!quiet) {
        std::string text = "+CMS ERROR: " + std::to_string(r.code);
        out += verbose ? Frame(text) : text + crlf;
      }
      break;
    case Final::Prompt:
      out += crlf + "> ";
      if (faults.xoff_after_prompt) {
        out += kXoff;
        xoff_sent = true;
      }
      // The prompt itself still goes out; nothing typed after it is read.
      if (faults.deaf_after_prompt) deaf = true;
      break;
    case Final::None:
      break;
  }
  // Emit drops empty output, so with nothing to send (quiet, or Final::None without info) the
  // callback runs here at once, without the delay.
  if (out.empty() && before) before();
  Emit(std::move(out), delay_ms, std::move(before));
}

// ---------------------------------------------------------------- state

int Simulator::Impl::Stat() const {
  // The +CREG <stat>: 0 whenever the SIM is not ready, whatever the registration; FinishEntry
  // sends only at 1 (home) or 5 (roaming).
  if (sim != SimState::Ready) return 0;
  switch (registration) {
    case Registration::Home:
      return 1;
    case Registration::Roaming:
      return 5;
    case Registration::Searching:
      return 2;
    case Registration::Denied:
      return 3;
    case Registration::NotRegistered:
      return 0;
  }
  return 0;
}

std::string Simulator::Impl::CregUrc() const {
  int stat = Stat();
  std::string text = "+CREG: " + std::to_string(stat);
  // The location fields are added only for <n> 2 while registered, as in the +CREG? reply.
  if (creg_n == 2 && (stat == 1 || stat == 5)) text += ",\"00A1\",\"1B2C\"";
  return Frame(text);
}

// Sends "+CREG: <stat>" when the state moved and reports are on; held back
// while the user is typing a message.
void Simulator::Impl::StatChanged(int before) {
  // before is the Stat() taken before the caller changed anything.
  if (creg_n == 0 || Stat() == before || master < 0) return;
  if (entry) {
    urc_backlog += CregUrc();
  } else {
    Emit(CregUrc());
  }
}

std::string Simulator::Impl::DecodeTeString(const Param& p, bool* ok) const {
  *ok = true;
  if (cscs == "UCS2") {
    Bytes b;
    if (p.value.size() % 4 != 0 || !HexToBytes(p.value, &b)) {
      *ok = false;
      return {};
    }
    return Ucs2ToUtf8(b);
  }
  return p.value;
}

std::string Simulator::Impl::EncodeTeString(const std::string& utf8) const {
  // Each byte becomes four hex digits, so '+' is "002B".
  if (cscs != "UCS2") return utf8;
  std::string out;
  for (char c : utf8) {  // our own strings are ASCII
    char buf[8];
    snprintf(buf, sizeof buf, "%04X", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

void Simulator::Impl::RecordOutbox(OutboxEntry* e) {
  // The entry is timestamped and counted, written to the outbox file, kept, and then offered to
  // the reassembler; a message it completes carries the same time.
  e->time = NowIso8601();
  e->copy = ++part_copies[{e->number, e->encoding, e->udh, e->text}];
  if (outbox_fd >= 0) WriteAll(outbox_fd, OutboxJson(*e) + "\n");
  outbox.push_back(*e);
  if (std::optional<Message> m = reassembler.Add(*e)) {
    m->time = e->time;
    if (messages_fd >= 0) WriteAll(messages_fd, MessageJson(*m) + "\n");
    messages.push_back(std::move(*m));
  }
  outbox_cv.notify_all();
}

// ---------------------------------------------------------------- status reports

void Simulator::Impl::ScheduleReports(const OutboxEntry& e, const Bytes& recipient,
                                      const Timestamp& sent, std::size_t position,
                                      Clock::time_point base) {
  // Nothing is scheduled without TP-SRR. position is the part's 1-based place in the outbox,
  // matched against --report-for PART; the last matching entry wins.
  if (!e.status_report) return;
  std::vector<int> statuses{report_options.status};
  int delay = report_options.delay_ms;
  for (const PartReport& p : report_options.parts) {
    if (p.part == static_cast<int>(position)) {
      statuses = p.statuses;
      if (p.delay_ms >= 0) delay = p.delay_ms;
    }
  }
  DueReport d;
  d.reference = e.reference;
  d.number = e.number;
  d.type_of_address = e.type_of_address;
  d.recipient = recipient;
  d.sent = sent;
  for (std::size_t k = 0; k < statuses.size(); ++k) {
    // The k-th status falls due delay * (k + 1) after base: statuses {0x20, 0x00} with delay 500
    // fall due at 500 and 1000 ms.
    d.due = base + std::chrono::milliseconds(static_cast<long long>(delay) * (k + 1));
    d.status = statuses[k];
    d.kind = "report";
    d.reference = e.reference;
    scheduled.emplace(d.due, d);
    // Each extra kind shares the real report's due time: an unknown TP-MR, or a copy cut by
    // DeliverDueReports.
    if (report_options.unknown_reference) {
      d.kind = "unknown-reference";
      d.reference = UnusedReference(e.reference);
      scheduled.emplace(d.due, d);
    }
    if (report_options.malformed) {
      d.kind = "malformed";
      d.reference = e.reference;
      scheduled.emplace(d.due, d);
    }
  }
  Wake();
}

// The network hands over what fell due; +CNMI's <ds> at that moment decides
// whether it is routed to the line, stored, or not passed on at all.
void Simulator::Impl::DeliverDueReports(Clock::time_point now) {
  // Turns each due entry into a StatusReportEntry with a PDU built now: the service centre address
  // without its '+', and the current time as discharge time.
  while (!scheduled.empty() && scheduled.begin()->first <= now) {
    DueReport d = std::move(scheduled.begin()->second);
    scheduled.erase(scheduled.begin());
    StatusReportEntry r;
    r.id = static_cast<int>(reports.size()) + 1;
    r.time = NowIso8601();
    r.kind = d.kind;
    r.reference = d.reference;
    r.number = d.number;
    r.status = d.status;
    StatusReport pdu;
    pdu.smsc = csca.rfind('+', 0) == 0 ? csca.substr(1) : csca;
    pdu.smsc_type = csca_type;
    pdu.message_reference = d.reference;
    pdu.recipient = d.recipient;
    pdu.service_centre_time = d.sent;
    pdu.discharge_time = WallTimestamp(time(nullptr));
    pdu.status = d.status;
    r.pdu = EncodeStatusReport(pdu, &r.length);
    if (d.kind == "malformed") {
      // Cut inside the service centre time stamp; the length announces the cut PDU.
      std::size_t smsc_octets = r.pdu.size() / 2 - static_cast<std::size_t>(r.length);
      r.length = static_cast<int>(2 + d.recipient.size() + 3);
      r.pdu.resize((smsc_octets + static_cast<std::size_t>(r.length)) * 2);
    }
    r.state = "buffered";
    const std::size_t index = reports.size();
    reports.push_back(r);
    report_data.push_back(d);
    // <ds> at delivery time decides: 1 holds the report for +CDS, 2 holds a +CDSI notice and calls
    // it stored, and anything else drops it as not routed.
    switch (cnmi[3]) {
      case 1:
        held.push_back({index, false});
        SetReportState(index, "buffered");
        break;
      case 2:
        held.push_back({index, true});
        SetReportState(index, "stored");
        break;
      default:
        SetReportState(index, "not routed");
        break;
    }
  }
}

// Unsolicited codes never go into a reply: only between command lines, with
// no reply pending and nothing being typed.
bool Simulator::Impl::LineIdle() const {
  return master >= 0 && !faults.silent && queue.empty() && !entry && line.empty() &&
         input.empty() && !hangup_pending;
}

void Simulator::Impl::WriteHeldReports(Clock::time_point now) {
  // Needs a <mode> other than 0. Notices go out even while an acknowledgement is owed; +CDS waits.
  while (!held.empty() && cnmi[0] != 0 && LineIdle()) {
    Held h = held.front();
    StatusReportEntry& r = reports[h.report];
    if (h.notice) {
      held.pop_front();
      Send(Frame("+CDSI: \"SM\"," + std::to_string(++stored_reports)));
      continue;
    }
    if (awaiting_ack >= 0) break;  // 27.005: no further +CDS before the last is acknowledged
    held.pop_front();
    std::string crlf{s3, s4};
    if (cmgf == 0) {
      // PDU mode: "+CDS: <length>" and the PDU on the next line.
      Send(crlf + "+CDS: " + std::to_string(r.length) + crlf + r.pdu + crlf);
    } else {
      const DueReport& d = report_data[h.report];
      std::string text = "6," + std::to_string(r.reference) + ",\"" + EncodeTeString(r.number) +
                         "\"," + std::to_string(d.type_of_address) + ",\"" + TextTimestamp(d.sent) +
                         "\",\"" + TextTimestamp(WallTimestamp(time(nullptr))) + "\"," +
                         std::to_string(r.status);
      // Cuts at the second ",\"", so 6,12,"4915",145,"..." becomes 6,12,"4915",145, without time
      // stamps or status.
      if (r.kind == "malformed") text.resize(text.find(",\"", text.find(",\"") + 1));
      // In text mode the stored pdu becomes the line as written, and its length 0.
      r.pdu = text;
      r.length = 0;
      Send(crlf + "+CDS: " + text + crlf);
    }
    SetReportState(h.report, "written");
    // +CSMS=1: this report now needs AT+CNMA before ack_deadline.
    if (csms == 1) {
      awaiting_ack = static_cast<int>(h.report);
      ack_deadline = now + std::chrono::milliseconds(report_options.ack_timeout_ms);
    }
  }
}

void Simulator::Impl::SetReportState(std::size_t index, const char* state) {
  // Each state change is appended to the reports file and noted in the transcript, except
  // "buffered", and wakes every waiter.
  StatusReportEntry& r = reports[index];
  r.state = state;
  if (reports_fd >= 0) WriteAll(reports_fd, ReportJson(r) + "\n");
  if (r.state != "buffered") {
    Note("status report " + std::to_string(r.id) + " (" + r.kind + ", TP-MR " +
         std::to_string(r.reference) + "): " + r.state);
  }
  outbox_cv.notify_all();
}

void Simulator::Impl::DropHeldReports(const char* state) {
  // Held notices are dropped without a state change; held reports take the given state.
  for (const Held& h : held) {
    if (!h.notice) SetReportState(h.report, state);
  }
  held.clear();
}

// A TP-MR no send has been given, as far from `reference` as can be.
int Simulator::Impl::UnusedReference(int reference) const {
  // Starts 128 away and walks upwards: reference 5 tries 133, then 134, and so on. If all 256 are
  // used it returns 133 anyway.
  for (int k = 0; k < 256; ++k) {
    int candidate = (reference + 128 + k) % 256;
    if (!used_reference[candidate]) return candidate;
  }
  return (reference + 128) % 256;
}

Clock::time_point Simulator::Impl::NextReportEvent() const {
  // The earliest scheduled report or acknowledgement deadline, for Serve's poll timeout; max()
  // means there is none.
  Clock::time_point t = Clock::time_point::max();
  if (!scheduled.empty()) t = scheduled.begin()->first;
  if (awaiting_ack >= 0) t = std::min(t, ack_deadline);
  return t;
}

// ---------------------------------------------------------------- interpreter

void Simulator::Impl::Feed(char c) {
  // While a body is being typed, every byte goes to FeedEntry instead.
  if (entry) {
    FeedEntry(c);
    return;
  }
  // Every byte that reaches here is echoed, including the terminator and ignored control bytes.
  if (echo && !faults.silent) Emit(std::string(1, c));
  if (c == s3) {
    std::string l;
    l.swap(line);
    bool overflow = line_overflow;
    line_overflow = false;
    std::size_t at = std::string::npos;
    // The first "AT" in either case starts the command, and bytes before it are dropped:
    // "xxat+csq" runs "at+csq". A line with no "AT" is echoed but gets no reply.
    for (std::size_t i = 0; i + 1 < l.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(l[i])) == 'A' &&
          std::toupper(static_cast<unsigned char>(l[i + 1])) == 'T') {
        at = i;
        break;
      }
    }
    if (at == std::string::npos) return;  // not a command line: V.250 ignores it
    std::string cmd = l.substr(at);
    // An overlong line is recorded and answered ERROR but not run, and not kept for "A/".
    if (overflow) {
      commands.push_back(cmd);
      outbox_cv.notify_all();
      Reply r;
      r.final = Final::Error;
      EmitReply(r, faults.reply_delay_ms);
      return;
    }
    last_line = cmd;
    ExecuteLine(cmd);
    return;
  }
  // S5 edits the line and is not stored.
  if (c == s5) {
    if (!line.empty()) line.pop_back();
    return;
  }
  auto u = static_cast<unsigned char>(c);
  // Control characters other than S3 and S5 never enter the line.
  if (u < 0x20 || u == 0x7F) return;  // other control characters are ignored
  if (line.size() >= kMaxCommandLine) {
    line_overflow = true;
    return;
  }
  line += c;
  // "A/" repeats the last command line at once, without a terminator.
  if (line.size() == 2 && std::toupper(static_cast<unsigned char>(line[0])) == 'A' &&
      line[1] == '/') {
    // Only the first two characters of a line count, so "xA/" is plain text.
    line.clear();
    if (!last_line.empty()) ExecuteLine(last_line);
  }
}

void Simulator::Impl::FeedEntry(char c) {
  // Ctrl-Z after AT+CNMA=<n>,<length> ends the acknowledgement without decoding what was typed; n
  // 2 rejects, anything else acknowledges, and the reply is OK.
  if (c == kCtrlZ && entry_ack >= 0) {
    entry = false;
    if (awaiting_ack >= 0) {
      SetReportState(static_cast<std::size_t>(awaiting_ack),
                     entry_ack == 2 ? "rejected" : "acknowledged");
      awaiting_ack = -1;
    }
    entry_ack = -1;
    EmitReply(Reply{}, faults.reply_delay_ms);
    return;
  }
  if (c == kCtrlZ) {
    FinishEntry();
    return;
  }
  if (c == kEsc) {  // cancels the message
    entry = false;
    entry_ack = -1;
    // Cancelling still answers OK and releases the +CREG codes held while typing.
    Reply r;
    EmitReply(r, faults.reply_delay_ms);
    if (!urc_backlog.empty()) Emit(std::exchange(urc_backlog, {}));
    return;
  }
  if (entry_skip_lf && c == s4) {  // the LF of a CR LF terminator after AT+CMGS
    entry_skip_lf = false;
    return;
  }
  entry_skip_lf = false;
  // The body is echoed under ATE1, or under the echo-text fault even with ATE0.
  if (echo || faults.echo_text) Emit(std::string(1, c));
  if (c == s5) {
    if (!entry_buf.empty()) entry_buf.pop_back();
    return;
  }
  // A backspace still removes a byte once the buffer is full, and Ctrl-Z still ends it.
  if (entry_buf.size() < kMaxEntry) entry_buf += c;
  // In text mode a CR starts a new line of the message, with a fresh prompt.
  if (!entry_pdu && c == s3) Emit(std::string{s3, s4, '>', ' '});
}

void Simulator::Impl::ExecuteLine(const std::string& cmd) {
  // Recorded before the reply; waiters need the lock, which Serve holds until it polls, by which
  // point the reply has been written.
  commands.push_back(cmd);
  outbox_cv.notify_all();  // waiters get the lock only after the reply is written
  ++commands_since_plug;
  bool hang = faults.hangup_after > 0 && commands_since_plug >= faults.hangup_after;
  if (!faults.silent) {
    Reply r;
    std::string upper = Upper(cmd);
    bool refused = false;
    // Prefixes match the whole line, "AT" included and case-insensitively: "at+cmgs" refuses
    // "AT+CMGS=23", while "+CMGS" matches nothing.
    for (const std::string& prefix : faults.error_for) {
      if (!prefix.empty() && upper.rfind(Upper(prefix), 0) == 0) refused = true;
    }
    if (refused) {
      r.final = Final::Error;
    } else {
      // Drops the leading "AT"; an empty remainder, as for a bare "AT", answers OK.
      RunLine(cmd.substr(2), &r);
    }
    EmitReply(r, faults.reply_delay_ms);
  }
  // Set after the reply is queued, so the reply is written and read before the pty closes; with
  // hangup_after 3, the third line still gets its answer.
  if (hang) hangup_pending = true;
}

void Simulator::Impl::RunLine(const std::string& raw, Reply* r) {
  // Blanks outside quotes mean nothing on a command line.
  std::string body;
  bool in_quotes = false;
  for (char c : raw) {
    if (c == '"') in_quotes = !in_quotes;
    if (c == ' ' && !in_quotes) continue;
    body += c;
  }
  std::size_t i = 0;
  const std::size_t n = body.size();
  // Reads at most six digits; none gives 0, so "E" means "E0".
  auto digits = [&](int* v) {
    std::size_t start = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(body[i])) && i - start < 6) ++i;
    *v = i > start ? std::stoi(body.substr(start, i - start)) : 0;
  };
  while (i < n) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
    if (c == ';') {
      ++i;
      continue;
    }
    // An extended name starts with one of these prefix characters and runs over letters, digits
    // and _ . % / :.
    if (std::strchr("+%^$*#!", c) != nullptr) {
      std::size_t start = i++;
      while (i < n && (std::isalnum(static_cast<unsigned char>(body[i])) || body[i] == '_' ||
                       body[i] == '.' || body[i] == '%' || body[i] == '/' || body[i] == ':')) {
        ++i;
      }
      std::string name = Upper(body.substr(start, i - start));
      Kind kind = Kind::Exec;
      std::string args;
      if (i < n && body[i] == '?') {
        kind = Kind::Read;
        ++i;
      } else if (i < n && body[i] == '=') {
        ++i;
        if (i < n && body[i] == '?') {
          kind = Kind::Test;
          ++i;
        } else {
          kind = Kind::Set;
          bool q = false;
          // Set arguments run to the next ';' outside quotes, so "+CMGS="a;b"" keeps the ';'
          // inside the number.
          while (i < n && (q || body[i] != ';')) {
            if (body[i] == '"') q = !q;
            args += body[i++];
          }
        }
      }
      // Anything after a name other than ';' or the end, e.g. "+CSQ5", makes the whole line ERROR.
      if (i < n && body[i] != ';') {
        r->final = Final::Error;
        return;
      }
      // Errors stop the line. After a prompt the rest of the line is ignored, since what follows
      // is typed as the body.
      if (!RunExtended(name, kind, args, r)) return;
      if (r->final == Final::Prompt) return;  // +CMGS ends the line
      continue;
    }
    if (c == '&') {
      ++i;
      if (i >= n) {
        r->final = Final::Error;
        return;
      }
      char name = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i++])));
      int value = 0;
      digits(&value);
      if (!RunBasic(name, true, value, r)) return;
      continue;
    }
    // "S3?" reports the register as three digits; "S3=10" sets it. Only 3, 4 and 5 are kept; other
    // registers read 0 and ignore writes.
    if (c == 'S') {
      ++i;
      int reg = 0;
      digits(&reg);
      if (i < n && body[i] == '?') {
        ++i;
        int v = reg == 3 ? s3 : reg == 4 ? s4 : reg == 5 ? s5 : 0;
        char buf[8];
        snprintf(buf, sizeof buf, "%03d", v);
        r->info.push_back(buf);
      } else if (i < n && body[i] == '=') {
        ++i;
        int v = 0;
        digits(&v);
        // Values above 127 are refused.
        if (v > 127) {
          r->final = Final::Error;
          return;
        }
        if (reg == 3) s3 = static_cast<char>(v);
        if (reg == 4) s4 = static_cast<char>(v);
        if (reg == 5) s5 = static_cast<char>(v);
      } else {
        r->final = Final::Error;
        return;
      }
      continue;
    }
    // A basic command is one letter and optional digits: "E0V1" runs E with 0, then V with 1.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      ++i;
      int value = 0;
      digits(&value);
      if (!RunBasic(c, false, value, r)) return;
      continue;
    }
    // Anything else, e.g. a digit or '?' where a command should start, makes the line ERROR.
    r->final = Final::Error;
    return;
  }
}

bool Simulator::Impl::RunBasic(char name, bool ampersand, int value, Reply* r) {
  // &F resets the settings; &C, &D, &K, &W and &V are accepted and change nothing. E, V and Q take
  // 0 or 1; Z takes only 0. I0 gives the two-line identity and any other value the model alone; X,
  // L, M and H are accepted with any value.
  auto error = [r] {
    r->final = Final::Error;
    return false;
  };
  if (ampersand) {
    switch (name) {
      case 'F':
        if (value != 0) return error();
        ResetModem();
        return true;
      case 'C':
      case 'D':
      case 'K':
      case 'W':
      case 'V':
        return true;
      default:
        return error();
    }
  }
  switch (name) {
    case 'E':
      if (value > 1) return error();
      echo = value == 1;
      return true;
    case 'V':
      if (value > 1) return error();
      verbose = value == 1;
      return true;
    case 'Q':
      if (value > 1) return error();
      quiet = value == 1;
      return true;
    case 'Z':
      if (value != 0) return error();
      ResetModem();
      return true;
    case 'I':
      if (value == 0) {
        r->info.push_back("Tarvel TS-1 GSM modem\r\nRevision: TS1_1.0.4");
      } else {
        r->info.push_back("TS-1");
      }
      return true;
    case 'X':
    case 'L':
    case 'M':
    case 'H':
      return true;
    default:
      return error();
  }
}

bool Simulator::Impl::RunExtended(const std::string& name, Kind kind, const std::string& args,
                                  Reply* r) {
  std::vector<Param> p;
  auto error = [r] {
    r->final = Final::Error;
    return false;
  };
  auto cme = [r](int code) {
    r->final = Final::Cme;
    r->code = code;
    return false;
  };
  auto cms = [r](int code) {
    r->final = Final::Cms;
    r->code = code;
    return false;
  };
  // Parameters are split before the name is looked at, so an unclosed quote is ERROR for any
  // command.
  if (!SplitParams(args, &p)) return error();
  int v = 0;
  // The SIM-lock errors: 11 and 311 while the PIN is needed, 12 and 316 for the PUK.
  const int sim_cme = sim == SimState::PukRequired ? 12 : 11;
  const int sim_cms = sim == SimState::PukRequired ? 316 : 311;

  // Identity commands answer Test with a bare OK, Exec with the text, and Read or Set with ERROR.
  auto identity = [&](const std::string& text) {
    if (kind == Kind::Test) return true;
    if (kind != Kind::Exec) return error();
    r->info.push_back(text);
    return true;
  };
  if (name == "+CGMI" || name == "+GMI") return identity("Tarvel");
  if (name == "+CGMM" || name == "+GMM") return identity("TS-1");
  if (name == "+CGMR" || name == "+GMR") return identity("TS1_1.0.4");
  if (name == "+CGSN" || name == "+GSN") return identity("356938035643809");
  if (name == "+CIMI") {
    if (kind == Kind::Test) return true;
    if (kind != Kind::Exec) return error();
    if (sim != SimState::Ready) return cme(sim_cme);
    r->info.push_back("262019876543210");
    return true;
  }
  if (name == "+CSQ") {
    if (kind == Kind::Test) {
      r->info.push_back("+CSQ: (0-31,99),(0-7,99)");
      return true;
    }
    if (kind != Kind::Exec) return error();
    r->info.push_back("+CSQ: 20,99");
    return true;
  }
  if (name == "+CMEE") {
    if (kind == Kind::Test) {
      r->info.push_back("+CMEE: (0-2)");
    } else if (kind == Kind::Read) {
      r->info.push_back("+CMEE: " + std::to_string(cmee));
    } else if (kind == Kind::Set && p.size() == 1 && ParseInt(p[0], &v) && v <= 2) {
      cmee = v;
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CFUN") {
    if (kind == Kind::Test) {
      r->info.push_back("+CFUN: (0,1,4),(0-1)");
    } else if (kind == Kind::Read) {
      r->info.push_back("+CFUN: " + std::to_string(cfun));
    } else if (kind == Kind::Set && !p.empty() && p.size() <= 2 && ParseInt(p[0], &v) &&
               (v == 0 || v == 1 || v == 4)) {
      cfun = v;
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CNMI") {
    const Offers& o = options.offers;
    // The five offer lists line up with cnmi[0] to cnmi[4] for both the test form and checking.
    const std::vector<int>* offered[5] = {&o.cnmi_mode, &o.cnmi_mt, &o.cnmi_bm, &o.cnmi_ds,
                                          &o.cnmi_bfr};
    if (kind == Kind::Test) {
      std::string text = "+CNMI: ";
      for (int k = 0; k < 5; ++k) text += (k > 0 ? "," : "") + OfferList(*offered[k]);
      r->info.push_back(text);
    } else if (kind == Kind::Read) {
      r->info.push_back("+CNMI: " + std::to_string(cnmi[0]) + "," + std::to_string(cnmi[1]) + "," +
                        std::to_string(cnmi[2]) + "," + std::to_string(cnmi[3]) + "," +
                        std::to_string(cnmi[4]));
    } else if (kind == Kind::Set && !p.empty() && p.size() <= 5) {
      // Empty parameters keep the current value: from 0,0,0,0,0, "2,,,1" gives 2,0,0,1,0. Any
      // value not offered fails with +CMS ERROR: 303 and changes nothing.
      int values[5] = {cnmi[0], cnmi[1], cnmi[2], cnmi[3], cnmi[4]};
      for (std::size_t k = 0; k < p.size(); ++k) {
        if (p[k].value.empty()) continue;
        if (!ParseInt(p[k], &values[k]) || !Offered(*offered[k], values[k])) return cms(303);
      }
      std::copy(std::begin(values), std::end(values), cnmi);
      // Entering a <mode> that forwards codes: <bfr> 1 clears the buffer, 0 flushes it
      // (once the line is free, after this OK).
      if (cnmi[0] != 0 && cnmi[4] == 1) DropHeldReports("discarded");
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CPMS") {
    if (kind == Kind::Test) {
      r->info.push_back("+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")");
      return true;
    }
    // Memories are checked by name only; the counts reported are fixed.
    if (sim != SimState::Ready) return cms(sim_cms);
    if (kind == Kind::Read) {
      r->info.push_back("+CPMS: \"SM\",0,30,\"SM\",0,30,\"SM\",0,30");
    } else if (kind == Kind::Set && !p.empty() && p.size() <= 3) {
      for (const Param& m : p) {
        std::string mem = Upper(m.value);
        if (mem != "SM" && mem != "ME" && mem != "MT") return cms(302);
      }
      r->info.push_back("+CPMS: 0,30,0,30,0,30");
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CSCA") {
    if (kind == Kind::Test) return true;
    if (sim != SimState::Ready) return cms(sim_cms);
    if (kind == Kind::Read) {
      r->info.push_back("+CSCA: \"" + EncodeTeString(csca) + "\"," + std::to_string(csca_type));
    } else if (kind == Kind::Set && !p.empty() && p.size() <= 2) {
      bool ok = false;
      std::string number = DecodeTeString(p[0], &ok);
      if (!ok) return error();
      csca = number;
      // Type 145 with a leading '+', 129 without, unless a second parameter gives the type.
      csca_type = number.rfind('+', 0) == 0 ? 145 : 129;
      if (p.size() == 2 && !ParseInt(p[1], &csca_type)) return error();
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CSMS") {
    if (kind == Kind::Test) {
      r->info.push_back("+CSMS: " + OfferList(options.offers.csms_service));
    } else if (kind == Kind::Read) {
      // Read shows the current service, followed by a fixed 1,1,1.
      r->info.push_back("+CSMS: " + std::to_string(csms) + ",1,1,1");
    } else if (kind == Kind::Set && p.size() == 1 && ParseInt(p[0], &v)) {
      if (!Offered(options.offers.csms_service, v)) return cms(303);
      csms = v;
      r->info.push_back("+CSMS: 1,1,1");
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CNMA") {
    // PDU mode: AT+CNMA[=<n>[,<length>]], n 0 or 1 acknowledges, 2 rejects;
    // with a length the RP-ACK/RP-ERROR TPDU follows the prompt. Text mode: AT+CNMA only.
    if (kind == Kind::Test) {
      if (cmgf == 0) r->info.push_back("+CNMA: (0-2)");
      return true;
    }
    int n = 0;
    int length = 0;
    if (kind == Kind::Set) {
      // Set works only in PDU mode with n from 0 to 2; a length needs n 1 or 2 and at most 164
      // octets.
      if (cmgf != 0 || p.empty() || p.size() > 2 || !ParseInt(p[0], &n) || n > 2) return error();
      if (p.size() == 2 && (!ParseInt(p[1], &length) || length > 164 || n == 0)) return error();
    } else if (kind != Kind::Exec) {
      return error();
    }
    if (awaiting_ack < 0) return cms(340);  // no +CNMA acknowledgement expected
    // With a length the typed TPDU is collected as an entry, and FeedEntry settles the
    // acknowledgement at Ctrl-Z.
    if (length > 0) {
      entry = true;
      entry_pdu = true;
      entry_ack = n;
      entry_skip_lf = true;
      entry_buf.clear();
      r->final = Final::Prompt;
      return true;
    }
    SetReportState(static_cast<std::size_t>(awaiting_ack), n == 2 ? "rejected" : "acknowledged");
    awaiting_ack = -1;
    return true;
  }
  if (name == "+CSDH") {
    if (kind == Kind::Test) {
      r->info.push_back("+CSDH: (0,1)");
    } else if (kind == Kind::Read) {
      r->info.push_back("+CSDH: " + std::to_string(csdh));
    } else if (kind == Kind::Set && p.size() <= 1 &&
               (p.empty() || (ParseInt(p[0], &v) && v <= 1))) {
      // "AT+CSDH=" with no value gives an empty parameter list and resets to 0.
      csdh = p.empty() ? 0 : v;
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CSMP") {
    if (kind == Kind::Test) return true;
    if (kind == Kind::Read) {
      r->info.push_back("+CSMP: " + std::to_string(csmp[0]) + "," + std::to_string(csmp[1]) + "," +
                        std::to_string(csmp[2]) + "," + std::to_string(csmp[3]));
    } else if (kind == Kind::Set && !p.empty() && p.size() <= 4) {
      // As with +CNMI, empty parameters keep their value, and each given one must be at most 255.
      int values[4] = {csmp[0], csmp[1], csmp[2], csmp[3]};
      for (std::size_t k = 0; k < p.size(); ++k) {
        if (p[k].value.empty()) continue;
        if (!ParseInt(p[k], &values[k]) || values[k] > 255) return error();
      }
      std::copy(std::begin(values), std::end(values), csmp);
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CPIN") {
    if (kind == Kind::Test) return true;
    if (kind == Kind::Read) {
      r->info.push_back(sim == SimState::Ready         ? "+CPIN: READY"
                        : sim == SimState::PinRequired ? "+CPIN: SIM PIN"
                                                       : "+CPIN: SIM PUK");
      // With cpin-without-ok the status line goes out and no OK follows it.
      if (faults.cpin_without_ok) r->final = Final::None;
      return true;
    }
    if (kind != Kind::Set || p.empty() || p.size() > 2) return error();
    // Taken before the SIM state changes, so a move from 0 to a registered stat can be announced.
    int before = Stat();
    if (sim == SimState::Ready) return cme(3);
    if (sim == SimState::PinRequired) {
      // A wrong PIN costs a try; the third wrong one moves the SIM to PUK, still answered 16.
      if (p[0].value != pin) {
        if (--pin_tries <= 0) sim = SimState::PukRequired;
        return cme(16);
      }
    } else {
      // The PUK form needs both the PUK and a non-empty new PIN, which replaces the old one.
      if (p.size() != 2) return cme(12);
      if (p[0].value != options.puk || p[1].value.empty()) return cme(16);
      pin = p[1].value;
    }
    sim = SimState::Ready;
    pin_tries = 3;
    // The +CREG code follows this line's reply, via urc_after_reply.
    if (creg_n > 0 && Stat() != before) urc_after_reply = true;
    return true;
  }
  if (name == "+CREG") {
    if (kind == Kind::Test) {
      r->info.push_back("+CREG: (0-2)");
    } else if (kind == Kind::Read) {
      int stat = Stat();
      std::string text = "+CREG: " + std::to_string(creg_n) + "," + std::to_string(stat);
      if (creg_n == 2 && (stat == 1 || stat == 5)) text += ",\"00A1\",\"1B2C\"";
      r->info.push_back(text);
      // With searching:2, the first and second reads show stat 2; the second read then switches to
      // Home, and the third shows 1.
      if (sim == SimState::Ready && registration == Registration::Searching &&
          --searching_left <= 0) {
        registration = Registration::Home;
        if (creg_n > 0) urc_after_reply = true;
      }
    } else if (kind == Kind::Set && p.size() == 1 && ParseInt(p[0], &v) && v <= 2) {
      creg_n = v;
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CSCS") {
    if (kind == Kind::Test) {
      r->info.push_back("+CSCS: (\"GSM\",\"IRA\",\"8859-1\",\"UCS2\")");
    } else if (kind == Kind::Read) {
      r->info.push_back("+CSCS: \"" + cscs + "\"");
    } else if (kind == Kind::Set && p.size() == 1) {
      // Stored upper-cased, quoted or not; it decides how +CSCA, +CMGS numbers and text bodies are
      // read.
      std::string cs = Upper(p[0].value);
      if (cs != "GSM" && cs != "IRA" && cs != "8859-1" && cs != "UCS2") return error();
      cscs = cs;
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CMGF") {
    if (kind == Kind::Test) {
      r->info.push_back("+CMGF: (0,1)");
    } else if (kind == Kind::Read) {
      r->info.push_back("+CMGF: " + std::to_string(cmgf));
    } else if (kind == Kind::Set && p.size() == 1 && ParseInt(p[0], &v) && v <= 1) {
      cmgf = v;
    } else {
      return error();
    }
    return true;
  }
  if (name == "+CMGS") {
    if (kind == Kind::Test) return true;
    if (kind != Kind::Set || p.empty()) return error();
    if (sim != SimState::Ready) return cms(sim_cms);
    if (cmgf == 0) {
      // PDU mode: the length must lie from 1 to 164, or +CMS ERROR: 304.
      if (p.size() != 1 || !ParseInt(p[0], &v)) return error();
      if (v < 1 || v > 164) return cms(304);
      entry_pdu = true;
      entry_length = v;
    } else {
      if (p.size() > 2 || !p[0].quoted) return error();
      bool ok = false;
      std::string number = DecodeTeString(p[0], &ok);
      if (!ok) return cms(305);
      // Text mode: type 145 with '+', else 129, or 128 to 255 as given. The '+' is dropped, and at
      // most 20 characters of 0-9 * # a b c remain.
      int type = number.rfind('+', 0) == 0 ? 145 : 129;
      if (p.size() == 2 && (!ParseInt(p[1], &type) || type < 128 || type > 255)) return cms(305);
      if (number.rfind('+', 0) == 0) number.erase(0, 1);
      if (number.size() > 20 ||
          number.find_first_not_of("0123456789*#abcABC") != std::string::npos) {
        return cms(305);
      }
      entry_pdu = false;
      entry_number = number;
      entry_type = type;
    }
    // The prompt ends the command line; FeedEntry then collects the body until Ctrl-Z or ESC.
    entry = true;
    entry_skip_lf = true;
    entry_buf.clear();
    r->final = Final::Prompt;
    return true;
  }
  return error();
}

void Simulator::Impl::FinishEntry() {
  // Ends a body at Ctrl-Z: decodes it into an OutboxEntry, chooses the outcome and queues the
  // reply, recording the part only on acceptance.
  entry = false;
  Reply r;
  OutboxEntry e;
  Bytes recipient;  // TP-DA as sent: a report's TP-RA
  bool ok = true;
  if (entry_pdu) {
    Submit s;
    std::string why;
    // The PDU is decoded against the announced length; any mismatch is noted and answered +CMS
    // ERROR: 304.
    if (!DecodeSubmit(entry_buf, entry_length, &s, &why)) {
      Note("PDU refused: " + why);
      r.final = Final::Cms;
      r.code = 304;
      ok = false;
    } else {
      e.mode = "pdu";
      e.number = s.number;
      e.type_of_address = s.type_of_address;
      e.dcs = s.dcs;
      e.text = s.text;
      e.pdu = Upper(entry_buf);
      e.udh = BytesToHex(s.udh);
      e.smsc = s.smsc;
      e.encoding = AlphabetName(s.alphabet);
      // Only a valid concatenation element fills concat_*; any other header is noted, and the part
      // counts as a whole message.
      if (s.concatenation.reference >= 0) {
        e.concat_reference = s.concatenation.reference;
        e.concat_bits = s.concatenation.bits;
        e.concat_total = s.concatenation.total;
        e.concat_index = s.concatenation.index;
      } else if (!s.udh.empty()) {
        Note("user data header without a valid concatenation element: " + e.udh);
      }
      e.status_report = s.status_report;
      recipient = s.address;
      e.validity_format = ValidityFormat(s.first_octet);
      if (s.validity.size() == 1) {
        e.validity = s.validity[0];
        e.validity_minutes = RelativeValidityMinutes(e.validity);
      }
    }
  } else {
    // The typed bytes are read in the +CSCS character set; under IRA, bytes above 0x7F become
    // U+FFFD.
    Bytes raw(entry_buf.begin(), entry_buf.end());
    if (cscs == "UCS2") {
      Bytes b;
      if (entry_buf.size() % 4 != 0 || !HexToBytes(entry_buf, &b)) {
        ok = false;
      } else {
        e.text = Ucs2ToUtf8(b);
      }
    } else if (cscs == "GSM") {
      e.text = GsmToUtf8(raw);
    } else if (cscs == "8859-1") {
      e.text = Latin1ToUtf8(raw);
    } else {  // IRA: 7-bit ASCII
      for (std::uint8_t b : raw) AppendUtf8(b < 0x80 ? b : U'\uFFFD', &e.text);
    }
    if (ok) {
      // Limits by the +CSMP alphabet: 160 GSM septets (extension characters count two, and if any
      // character has no GSM code, UTF-16 units are counted instead), 140 raw octets for 8-bit, 70
      // UTF-16 units for UCS2. Over a limit gives 305.
      switch (AlphabetOfDcs(csmp[3])) {
        case Alphabet::Gsm7: {
          int septets = GsmSeptetCount(e.text);
          ok = (septets < 0 ? Utf16Length(e.text) : septets) <= 160;
          break;
        }
        case Alphabet::Eight:
          ok = raw.size() <= 140;
          break;
        case Alphabet::Ucs2:
          ok = Utf16Length(e.text) <= 70;
          break;
      }
    }
    if (!ok) {
      r.final = Final::Cms;
      r.code = 305;
    }
    e.mode = "text";
    e.number = entry_number;
    e.type_of_address = entry_type;
    recipient = EncodeAddress(entry_number, entry_type);
    // Text mode has no TP-DCS of its own; -1 marks that.
    e.dcs = -1;
    e.encoding = AlphabetName(AlphabetOfDcs(csmp[3]));
    // TP-SRR is bit 5 (0x20) of the +CSMP first octet.
    e.status_report = (csmp[0] & 0x20) != 0;
    e.validity_format = ValidityFormat(csmp[0]);
    if (e.validity_format == std::string("relative")) {
      e.validity = csmp[1];
      e.validity_minutes = RelativeValidityMinutes(csmp[1]);
    }
  }
  // Every body counts, refused ones too, so "@2" means the second Ctrl-Z since Start or SetFaults,
  // not the second accepted send.
  const int send = ++sends_since_faults;
  ++bodies;
  outbox_cv.notify_all();
  const SendRule* rule = nullptr;
  for (const SendRule& candidate : faults.send_rules) {
    if (candidate.Covers(send)) {
      rule = &candidate;
      break;
    }
  }
  int delay = faults.reply_delay_ms;
  // The network-side wait: the global cmgs delay plus the covering rule's own delay.
  const int network_delay = faults.cmgs_delay_ms + (rule != nullptr ? rule->delay_ms : 0);
  // Outcomes in order: the modem's own refusal, no network (331), the rule's error, the global
  // --cms-error, then acceptance. Only the network-side outcomes wait network_delay on top of
  // reply_delay.
  if (!ok) {
    EmitReply(r, delay);  // 304 or 305: refused by the modem itself
  } else if (Stat() != 1 && Stat() != 5) {
    r.final = Final::Cms;
    r.code = 331;  // no network service
    EmitReply(r, delay);
  } else if (rule != nullptr && rule->cms_error != 0) {
    r.final = Final::Cms;
    r.code = rule->cms_error;
    Note("send " + std::to_string(send) + " fails with +CMS ERROR: " + std::to_string(r.code));
    EmitReply(r, delay + network_delay);
  } else if (faults.cms_error != 0) {
    r.final = Final::Cms;
    r.code = faults.cms_error;
    EmitReply(r, delay + network_delay);
  } else {
    // TP-MR 255 is followed by 0; the reference is marked used even when its reply is lost.
    e.reference = next_mr;
    used_reference[e.reference] = true;
    next_mr = (next_mr + 1) % 256;
    // Recorded just before "+CMGS:" goes out: whoever sees the reply finds the
    // entry, and whoever waits for the entry knows the modem has answered. A
    // lost reply records it at once: the network has the message all the same.
    // Reports count their delay from the reply, as a network's would from its
    // acknowledgement.
    auto accept = [this, e, recipient, sent = WallTimestamp(time(nullptr))]() mutable {
      RecordOutbox(&e);
      ScheduleReports(e, recipient, sent, outbox.size(), Clock::now());
    };
    // Hang-up rule: accepted with no reply, then the pty closes once output has drained.
    if (rule != nullptr && rule->hangup) {
      Note("send " + std::to_string(send) +
           ": unplugged before the +CMGS: " + std::to_string(e.reference) + " reply");
      accept();
      hangup_pending = true;
    } else if (rule != nullptr && rule->never) {
      Note("send " + std::to_string(send) + ": the +CMGS: " + std::to_string(e.reference) +
           " reply is lost");
      accept();
    } else {
      r.info.push_back("+CMGS: " + std::to_string(e.reference));
      EmitReply(r, delay + network_delay, accept);
    }
  }
  // +CREG codes held while typing go out after the reply.
  if (!urc_backlog.empty()) Emit(std::exchange(urc_backlog, {}));
}

// ---------------------------------------------------------------- Simulator

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
  // Stops the thread and closes the pty and files if Start succeeded.
  Stop();
}

bool Simulator::Start(std::string* error) {
  // error may be null. Runtime state is reset from options on every start; a start while running
  // fails.
  std::string dummy;
  if (error == nullptr) error = &dummy;
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.started) {
    *error = "already started";
    return false;
  }
  m.stopping = false;
  m.faults = m.options.faults;
  m.sends_since_faults = 0;
  m.report_options = m.options.report_options;
  // Brings any int into 0 to 255: -1 gives 255, 300 gives 44.
  m.next_mr = ((m.options.first_reference % 256) + 256) % 256;
  m.pin = m.options.pin;
  m.base_sim = m.sim = m.options.sim;
  m.registration = m.options.registration;
  m.searching_left = m.options.searching_queries;
  if (m.registration == Registration::Searching && m.searching_left <= 0)
    m.registration = Registration::Home;
  // Closes whatever was opened so far, so a failed Start leaves no descriptors behind and can be
  // retried.
  auto fail = [&](const std::string& why) {
    *error = why;
    m.ClosePty();
    for (int* fd : {&m.outbox_fd, &m.transcript_fd, &m.messages_fd, &m.reports_fd, &m.wake}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    return false;
  };
  // Files hold numbers and texts: private to the user.
  if (!m.options.outbox.empty()) {
    // Result files are appended to, mode 0600.
    m.outbox_fd = open(m.options.outbox.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (m.outbox_fd < 0) return fail("cannot open " + m.options.outbox + ": " + strerror(errno));
  }
  if (!m.options.messages.empty()) {
    m.messages_fd =
        open(m.options.messages.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (m.messages_fd < 0)
      return fail("cannot open " + m.options.messages + ": " + strerror(errno));
  }
  if (!m.options.reports.empty()) {
    m.reports_fd = open(m.options.reports.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (m.reports_fd < 0) return fail("cannot open " + m.options.reports + ": " + strerror(errno));
  }
  if (!m.options.transcript.empty()) {
    // Unlike the other files, the transcript starts empty on each Start.
    m.transcript_fd =
        open(m.options.transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m.transcript_fd < 0)
      return fail("cannot open " + m.options.transcript + ": " + strerror(errno));
  }
  m.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.wake < 0) return fail(std::string("eventfd: ") + strerror(errno));
  if (!m.OpenPty(error)) return fail(*error);
  if (!m.UpdateLink(error)) return fail(*error);
  m.next_flood = Clock::now() + std::chrono::milliseconds(m.faults.flood_interval_ms);
  m.started = true;
  // The thread keeps a reference to Impl, which impl_ keeps in place until destruction.
  m.thread = std::thread([&m] { m.Serve(); });
  return true;
}

void Simulator::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (!m.started) return;
    m.stopping = true;
    m.Wake();
  }
  // Joined without the lock, which Serve must take to see stopping and leave its loop.
  if (m.thread.joinable()) m.thread.join();
  std::lock_guard<std::mutex> lock(m.mu);
  // Remove the link only while it is still ours.
  if (!m.options.link.empty()) {
    // The link is removed only while it still points at this pty, not after something else has
    // taken the path.
    char target[256];
    ssize_t n = readlink(m.options.link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == m.slave_path) {
      unlink(m.options.link.c_str());
    }
  }
  m.ClosePty();
  for (int* fd : {&m.outbox_fd, &m.transcript_fd, &m.messages_fd, &m.reports_fd, &m.wake}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  m.started = false;
}

std::string Simulator::device_path() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->options.link.empty() ? impl_->slave_path : impl_->options.link;
}

void Simulator::SetFaults(const Faults& faults) {
  // Installs the faults as on a fresh modem: send counting, the hang-up command count and the
  // flood timer restart, a stall ends, and a hung-up modem is plugged in again with a new pty
  // under the same link, default settings and the power-on SIM state.
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  m.faults = faults;
  m.sends_since_faults = 0;
  m.next_flood = Clock::now() + std::chrono::milliseconds(faults.flood_interval_ms);
  m.commands_since_plug = 0;
  if (m.deaf || m.xoff_sent) m.EndStall();
  if (m.started && m.hung_up) {
    // Plugged in again: a fresh pty under the same link and a modem just powered on.
    std::string error;
    if (m.OpenPty(&error) && m.UpdateLink(&error)) {
      m.hung_up = false;
      m.ResetModem();
      m.entry = false;
      m.line.clear();
      m.urc_backlog.clear();
      m.entry_ack = -1;
      m.awaiting_ack = -1;
      m.DropHeldReports("discarded");  // the power cycle emptied the buffer
      m.sim = m.base_sim;
      m.pin_tries = 3;
      m.Note("plugged in again: " + m.slave_path);
    } else {
      m.Note("cannot plug in again: " + error);
    }
  }
  m.Wake();
}

void Simulator::SetRegistration(Registration registration, int searching_queries) {
  // Searching with no queries left means Home, as in Start; +CREG is sent if the stat moved and
  // <n> asks for it.
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  int before = m.Stat();
  m.registration = registration;
  m.searching_left = searching_queries;
  if (registration == Registration::Searching && searching_queries <= 0) {
    m.registration = Registration::Home;
  }
  m.StatChanged(before);
  m.Wake();
}

void Simulator::SetSimState(SimState state) {
  Impl& m = *impl_;
  // base_sim is updated too, so a later replug comes back in this state.
  std::lock_guard<std::mutex> lock(m.mu);
  int before = m.Stat();
  m.base_sim = m.sim = state;
  m.pin_tries = 3;
  m.StatChanged(before);
  m.Wake();
}

std::vector<OutboxEntry> Simulator::Outbox() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->outbox;
}

void Simulator::SetReportOptions(const ReportOptions& options) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->report_options = options;
  impl_->Wake();
}

std::vector<StatusReportEntry> Simulator::StatusReports() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reports;
}

bool Simulator::WaitForStatusReports(std::size_t n, std::chrono::milliseconds limit) const {
  // Counts reports that left "buffered" in any way: written, stored, not routed, discarded and so
  // on. A report held for <ds> 1 counts only once it is written.
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->outbox_cv.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(
               impl_->reports.begin(), impl_->reports.end(),
               [](const StatusReportEntry& r) { return r.state != "buffered"; })) >= n;
  });
}

bool Simulator::WaitForStatusReportState(std::size_t n, const std::string& state,
                                         std::chrono::milliseconds limit) const {
  // n is 1-based: it waits until the n-th report exists and is in that state.
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->outbox_cv.wait_for(lock, limit, [&] {
    return n >= 1 && impl_->reports.size() >= n && impl_->reports[n - 1].state == state;
  });
}

std::vector<Message> Simulator::Messages() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->messages;
}

int Simulator::PartCopies(const std::string& text) const {
  // Counts outbox parts with exactly this text, whatever their number or header, unlike
  // OutboxEntry::copy.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->outbox.begin(), impl_->outbox.end(),
                                        [&](const OutboxEntry& e) { return e.text == text; }));
}

int Simulator::MessageCopies(const std::string& text) const {
  // Counts reassembled messages whose joined text matches exactly.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->messages.begin(), impl_->messages.end(),
                                        [&](const Message& m) { return m.text == text; }));
}

bool Simulator::WaitForMessages(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->outbox_cv.wait_for(lock, limit, [&] { return impl_->messages.size() >= n; });
}

std::vector<std::string> Simulator::Commands() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->commands;
}

std::string Simulator::Transcript() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->transcript + impl_->PendingLog();
}

bool Simulator::WaitForCommands(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->outbox_cv.wait_for(lock, limit, [&] { return impl_->commands.size() >= n; });
}

bool Simulator::WaitForBodies(std::size_t n, std::chrono::milliseconds limit) const {
  // Counts bodies ended by Ctrl-Z since Start, refused ones included; SetFaults does not reset it.
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->outbox_cv.wait_for(lock, limit, [&] { return impl_->bodies >= n; });
}

bool Simulator::WaitForOutbox(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->outbox_cv.wait_for(lock, limit, [&] { return impl_->outbox.size() >= n; });
}

}  // namespace gsmsim
