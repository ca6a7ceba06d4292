// A GSM modem simulator on a pseudo-terminal, for tests and demonstrations.
//
// It behaves like real modems do (V.250 command lines, 27.005 SMS commands),
// not like our server expects them to, and shares no code with the server's
// modem layer. Tests start it in-process; build/bin/gsm-modem-sim wraps it.
//
// Threading: Start() spawns one serving thread that owns the pty master; the
// accessors below are safe to call from any thread while it runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace gsmsim {

// PukRequired follows three wrong PINs; AT+CPIN="<puk>","<new pin>" unlocks it.
enum class SimState { Ready, PinRequired, PukRequired };
// What AT+CREG? reports. Searching answers "searching" (stat 2) for
// `searching_queries` queries, then Home.
enum class Registration { Home, Roaming, Searching, Denied, NotRegistered };

// What happens to some of the sends. A send is a message body ended with
// Ctrl-Z; they are counted from 1 since the faults were last set (Start or
// SetFaults), refused ones included.
struct SendRule {
  int first = 1;       // the first send the rule covers
  int last = 0;        // the last one; 0: every send from `first` on
  int cms_error = 0;   // non-zero: the send fails with "+CMS ERROR: <n>" and nothing goes out
  int delay_ms = 0;    // the reply waits this long (on top of cmgs_delay_ms); the modem stays busy
  bool never = false;  // the message goes out, but its "+CMGS:" reply is lost; the modem reads on
  // The message goes out, then the pty closes before its "+CMGS:" reply (the
  // modem unplugged right after the body); SetFaults plugs it in again.
  bool hangup = false;
  bool Covers(int send) const { return send >= first && (last == 0 || send <= last); }
};

struct Faults {
  bool silent = false;                 // answers nothing at all, not even echo
  std::vector<std::string> error_for;  // command prefixes (e.g. "AT+CMGF") answered "ERROR"
  int cms_error = 0;                   // non-zero: sends end with "+CMS ERROR: <n>"
  int reply_delay_ms = 0;              // before every final result (the whole reply waits)
  int cmgs_delay_ms = 0;               // before "+CMGS: <mr>" (or the cms_error reply)
  std::vector<SendRule> send_rules;    // the first rule that covers a send applies
  int flood_interval_ms = 0;           // non-zero: an unsolicited line every n ms
  bool garbage = false;                // with the flood: random bytes instead of lines
  bool cpin_without_ok = false;        // "+CPIN: READY" without the OK after it
  bool echo_text = false;              // echoes the text/PDU typed after the prompt
  int hangup_after = 0;                // non-zero: the pty closes after N commands
  // A modem that cannot take the text it prompted for. The stall lasts until
  // the faults are set again, which ends it as a modem that gave up would:
  // XON if XOFF went out, what arrived meanwhile and the message being typed
  // thrown away, command mode.
  bool deaf_after_prompt = false;  // stops reading the line after a "> " prompt
  bool xoff_after_prompt = false;  // sends DC3 (XOFF) right after a "> " prompt
};

// Status reports the simulated network sends back for parts that asked for
// one (TP-SRR), routed to the line as +CNMI's <ds> says.
struct PartReport {
  int part = 0;               // the part's position in the outbox, from 1
  std::vector<int> statuses;  // TP-ST of each report in turn; empty: no report at all
  int delay_ms = -1;          // before each one; -1: ReportOptions::delay_ms
};

struct ReportOptions {
  int status = 0x00;               // TP-ST of every report
  int delay_ms = 0;                // from the "+CMGS:" reply to the report
  std::vector<PartReport> parts;   // overrides for single parts
  bool unknown_reference = false;  // after each report, one for a TP-MR no send was given
  bool malformed = false;          // after each report, one whose PDU ends inside the time stamp
  int ack_timeout_ms = 10000;      // +CSMS service 1: a +CDS not acknowledged by then is noted
                                   // and routing stops (+CNMI <mt> and <ds> become 0)
};

// The values the test forms AT+CNMI=? and AT+CSMS=? offer; a set command
// naming any other value is refused with +CMS ERROR: 303.
struct Offers {
  std::vector<int> cnmi_mode = {0, 1, 2};
  std::vector<int> cnmi_mt = {0, 1, 2, 3};
  std::vector<int> cnmi_bm = {0, 2};
  std::vector<int> cnmi_ds = {0, 1, 2};
  std::vector<int> cnmi_bfr = {0, 1};
  std::vector<int> csms_service = {0, 1};
};

struct Options {
  std::string link;        // a symlink to the pty slave made at this path; empty: none
  std::string outbox;      // JSON lines file of accepted messages; empty: memory only
  std::string transcript;  // both directions, to this file; empty: memory only
  std::string messages;    // JSON lines file of reassembled messages; empty: memory only
  std::string reports;     // JSON lines file of status reports; empty: memory only
  std::string pin = "1234";
  std::string puk = "12345678";
  SimState sim = SimState::Ready;
  Registration registration = Registration::Home;
  int searching_queries = 0;
  int first_reference = 1;  // the TP-MR of the first send; they rise by one and wrap at 256
  Faults faults;
  ReportOptions report_options;
  Offers offers;
};

struct OutboxEntry {
  std::string time;           // ISO 8601, local time
  std::string mode;           // "text" or "pdu"
  std::string number;         // destination, as decoded
  int type_of_address = 0;    // 0x91 international, 0x81 unknown/national, ...
  int dcs = 0;                // data coding scheme (text mode: -1)
  std::string text;           // decoded text, UTF-8
  std::string pdu;            // the raw PDU hex (text mode: empty)
  int reference = 0;          // the +CMGS message reference
  std::string udh;            // PDU mode: the user data header in hex, without its length
  std::string smsc;           // PDU mode: the service centre digits the PDU named; empty: none
  std::string encoding;       // "gsm7", "8bit" or "ucs2" (text mode: from AT+CSMP's dcs)
  int concat_reference = -1;  // -1: not a concatenated part
  int concat_bits = 0;        // 8 or 16
  int concat_total = 0;
  int concat_index = 0;         // 1-based
  bool status_report = false;   // TP-SRR
  std::string validity_format;  // "none", "relative", "enhanced" or "absolute"
  int validity = -1;            // relative: the TP-VP octet; else -1
  int validity_minutes = -1;    // relative: what the octet stands for; else -1
  int copy =
      1;  // how many times this part (number, encoding, header, text) went out, this one included
};

// A whole message: a single part, or every part of a concatenated one.
struct Message {
  std::string time;  // when its last part arrived
  std::string number;
  std::string text;      // the parts' texts in part order
  std::string encoding;  // of the parts; "mixed" when they differ
  int parts = 1;
  int concat_reference = -1;  // -1: a single part without concatenation element
  int concat_bits = 0;
  std::vector<int> references;  // TP-MR of each part, in part order
  bool status_report = false;   // every part asked for one
  int copy =
      1;  // how many times a message with this number and text was completed, this one included
};

// A status report the network produced for an accepted part.
struct StatusReportEntry {
  int id = 0;         // 1, 2, ... in the order they fell due
  std::string time;   // when it fell due (its discharge time)
  std::string kind;   // "report", "unknown-reference" or "malformed"
  int reference = 0;  // its TP-MR
  std::string number;
  int status = 0;   // TP-ST
  std::string pdu;  // PDU mode: what follows "+CDS: <length>"; text mode: the +CDS fields
  int length = 0;   // the announced length (PDU mode)
  // "buffered" (held: a command in progress, +CNMI <mode> 0, or an earlier
  // report not yet acknowledged), "written" (on the line), "acknowledged"
  // (AT+CNMA), "rejected" (AT+CNMA=2), "unacknowledged" (service 1 and no
  // AT+CNMA in time), "not routed" (<ds> 0 when it fell due), "stored" (<ds> 2:
  // only "+CDSI:" was written), "discarded" (+CNMI <bfr> 1, or a power cycle).
  std::string state;
};

class Simulator {
 public:
  explicit Simulator(Options options);
  ~Simulator();  // Stop()s
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Creates the pty (and link) and starts serving. False with a reason on failure.
  bool Start(std::string* error);
  void Stop();

  // What a client opens: the link when one was asked for, else the slave path.
  std::string device_path() const;

  // Replace the faults while running (the next command sees them). A hang-up
  // fault closes the pty; SetFaults with hangup_after 0 afterwards brings up a
  // fresh pty under the same link, as a modem plugged in again would.
  void SetFaults(const Faults& faults);
  void SetRegistration(Registration registration, int searching_queries = 0);
  void SetSimState(SimState state);

  // Accepted parts, in the order they went out.
  // Status reports from now on (Options::report_options until then).
  void SetReportOptions(const ReportOptions& options);

  std::vector<OutboxEntry> Outbox() const;
  // Completed messages, in the order their last part arrived. A part that
  // arrives a second time starts a second copy of its message.
  std::vector<Message> Messages() const;
  // How many accepted parts carry exactly this text; how many completed messages do.
  int PartCopies(const std::string& text) const;
  int MessageCopies(const std::string& text) const;
  std::vector<StatusReportEntry> StatusReports() const;
  // Command lines received (without terminator), in order, as the modem parsed them.
  std::vector<std::string> Commands() const;
  // Both directions: lines "> " for what the modem received, "< " for what it sent,
  // with CR, LF and Ctrl-Z shown as <CR>, <LF>, <CTRL-Z>.
  std::string Transcript() const;
  // Blocks until `n` messages are in the outbox or the time is up.
  bool WaitForOutbox(std::size_t n, std::chrono::milliseconds limit) const;
  bool WaitForMessages(std::size_t n, std::chrono::milliseconds limit) const;
  // Blocks until `n` reports are out of the buffer (any state but "buffered")
  // or the time is up.
  bool WaitForStatusReports(std::size_t n, std::chrono::milliseconds limit) const;
  // Blocks until the n-th report (from 1) is in `state` or the time is up.
  bool WaitForStatusReportState(std::size_t n, const std::string& state,
                                std::chrono::milliseconds limit) const;
  // Blocks until `n` message bodies (ended with Ctrl-Z) have been received,
  // before any answer to them, or the time is up.
  bool WaitForBodies(std::size_t n, std::chrono::milliseconds limit) const;
  // Blocks until `n` command lines have been received or the time is up. Any
  // reply without a fault delay has been written to the pty by then.
  bool WaitForCommands(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gsmsim
