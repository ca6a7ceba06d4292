/*
 * Turns command-line arguments and scenario-file lines into Options, both through ApplyOption,
 * which maps one option name and its value onto a field of Options or of its Faults, ReportOptions
 * or Offers. ParseCommandLine takes "--name=value", "--name value" or a bare flag; LoadScenario
 * takes "name=value" lines or a bare flag name, after stripping comments and blanks. Options apply
 * in the order given, so a later value overwrites an earlier scalar, while fail-send, report-for,
 * error-for and cmgs-delay with "@" or "never" append. A scenario may be named on the command line
 * but not from another scenario.
 */
#include "sim_options.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace gsmsim {
namespace {

// Digits only, with no sign or blanks, and at most nine of them so std::stoi cannot overflow an
// int; "007" gives 7, while "" and "-1" fail.
bool ParseNumber(const std::string& value, int* out) {
  if (value.empty() || value.size() > 9) return false;
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  *out = std::stoi(value);
  return true;
}

bool ParseFlag(const std::string& value, bool* out) {
  // An empty value counts as true, which is how a bare "--silent" or a scenario line "silent"
  // switches a flag on; an unlisted word fails and leaves *out unchanged.
  if (value.empty() || value == "1" || value == "true" || value == "yes" || value == "on") {
    *out = true;
  } else if (value == "0" || value == "false" || value == "no" || value == "off") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// "N" (the N-th send), "N-" (the N-th and every later one) or "N-M".
bool ParseWhich(const std::string& value, SendRule* rule) {
  // With no dash, substr(0, npos) is the whole value, so "3" gives first 3 and last 3. "3-" leaves
  // last 0, the open end that "N-" means; "3-5" gives 3 to 5, and "5-3" fails. A leading dash
  // leaves an empty first part, which fails.
  std::size_t dash = value.find('-');
  if (!ParseNumber(value.substr(0, dash), &rule->first) || rule->first < 1) return false;
  if (dash == std::string::npos) {
    rule->last = rule->first;
    return true;
  }
  if (dash + 1 == value.size()) {
    rule->last = 0;
    return true;
  }
  return ParseNumber(value.substr(dash + 1), &rule->last) && rule->last >= rule->first;
}

// "WHAT[@WHICH]": splits off the sends a rule covers (every send without "@").
bool SplitRule(const std::string& value, std::string* what, SendRule* rule) {
  // Without "@" the rule covers from send 1 with last 0, the same open end as "1-"; "500@2-"
  // yields what "500" and sends 2 onwards.
  std::size_t at = value.find('@');
  *what = value.substr(0, at);
  rule->first = 1;
  rule->last = 0;
  return at == std::string::npos || ParseWhich(value.substr(at + 1), rule);
}

// A TP-ST: "0x41" or "65", 0 to 255.
bool ParseStatus(const std::string& value, int* out) {
  // Hex takes one or two digits after "0x": "0x41" is 65, "0x141" fails on length, and "0x" alone
  // falls through to decimal and fails. (c | 0x20) lowers A-F before subtracting 'a'.
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    if (value.size() > 4) return false;
    *out = 0;
    for (char c : value.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      *out = *out * 16 +
             (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return true;
  }
  return ParseNumber(value, out) && *out <= 255;
}

// "0,2", "0-3" or "1,2-3": the values a test form offers, each at most `max`.
bool ParseOffer(const std::string& value, int max, std::vector<int>* out) {
  // Each comma item is "N" or "N-M", expanded in full, so "1,2-3" gives {1,2,3}. An empty item, M
  // below N or a value above max fails, and duplicates stay. An empty result fails, so "" is
  // refused.
  out->clear();
  std::stringstream ss(value);
  std::string item;
  while (std::getline(ss, item, ',')) {
    std::size_t dash = item.find('-');
    int from = 0;
    int to = 0;
    if (!ParseNumber(item.substr(0, dash), &from)) return false;
    to = from;
    if (dash != std::string::npos && !ParseNumber(item.substr(dash + 1), &to)) return false;
    if (to < from || to > max) return false;
    for (int v = from; v <= to; ++v) out->push_back(v);
  }
  return !out->empty();
}

// "PART:ST[,ST...][:MS]", ST also "none" (no report for that part).
bool ParsePartReport(const std::string& value, PartReport* out) {
  // Trace for "2:0x41,0:500": part 2 and rest "0x41,0:500"; the second colon gives delay 500 and
  // leaves "0x41,0", which yields statuses {65, 0}. Without a second colon delay_ms keeps its
  // default. "none" clears the statuses and succeeds, and "none:500" parses the same way with a
  // delay.
  std::size_t colon = value.find(':');
  if (colon == std::string::npos || !ParseNumber(value.substr(0, colon), &out->part) ||
      out->part < 1) {
    return false;
  }
  std::string rest = value.substr(colon + 1);
  std::size_t second = rest.find(':');
  if (second != std::string::npos) {
    if (!ParseNumber(rest.substr(second + 1), &out->delay_ms)) return false;
    rest.erase(second);
  }
  out->statuses.clear();
  if (rest == "none") return true;
  std::stringstream ss(rest);
  std::string item;
  while (std::getline(ss, item, ',')) {
    int st = 0;
    if (!ParseStatus(item, &st)) return false;
    out->statuses.push_back(st);
  }
  return !out->statuses.empty();
}

std::string Trim(const std::string& s) {
  // Strips blanks, tabs and CR at both ends, so files with CRLF lines parse too; an all-blank
  // string gives an empty one.
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool IsFlagOption(const std::string& name) {
  // The options that take no separate value: ParseCommandLine does not consume the next argument
  // for them, and LoadScenario accepts them without "=".
  return name == "silent" || name == "garbage" || name == "cpin-without-ok" ||
         name == "echo-text" || name == "report-unknown" || name == "report-malformed" ||
         name == "deaf-after-prompt" || name == "xoff-after-prompt";
}

const char* UsageText() {
  return "usage: gsm-modem-sim [options]\n"
         "A GSM modem on a pseudo-terminal. Prints the device path when ready;\n"
         "ends on SIGTERM or SIGINT.\n"
         "  --link PATH             symlink to the pty at PATH (replaced if it is a symlink)\n"
         "  --outbox FILE           append accepted messages as JSON lines\n"
         "  --transcript FILE       record both directions\n"
         "  --pin PIN               the SIM PIN (1234)\n"
         "  --puk PUK               the SIM PUK (12345678)\n"
         "  --sim ready|pin|puk     SIM state at power-on\n"
         "  --registration home|roaming|searching:N|denied|none\n"
         "  --messages FILE         append reassembled messages as JSON lines\n"
         "  --first-mr N            TP-MR of the first send (1); they rise and wrap at 256\n"
         "  --scenario FILE         key=value lines naming these options\n"
         "faults:\n"
         "  --silent                answer nothing, not even the echo\n"
         "  --error-for CMD         answer ERROR to commands starting with CMD (repeatable,\n"
         "                          or comma-separated)\n"
         "  --cms-error N           end every send with +CMS ERROR: N\n"
         "  --reply-delay MS        wait before every reply\n"
         "  --cmgs-delay MS|never[@WHICH]\n"
         "                          wait before the +CMGS reply; never: the message goes\n"
         "                          out, the reply is lost. WHICH: N, N- or N-M, the sends\n"
         "                          (bodies ended by Ctrl-Z, counted from 1) it applies to;\n"
         "                          repeatable, the first that covers a send applies\n"
         "  --fail-send CODE[@WHICH] end those sends with +CMS ERROR: CODE (repeatable)\n"
         "  --flood MS              an unsolicited line every MS milliseconds\n"
         "  --garbage               with --flood: line noise instead of lines\n"
         "  --cpin-without-ok       +CPIN: READY without the OK after it\n"
         "  --echo-text             echo the text or PDU typed after the prompt\n"
         "  --hangup-after N        close the pty after N command lines\n"
         "  --deaf-after-prompt     stop reading the line after a \"> \" prompt\n"
         "  --xoff-after-prompt     send DC3 (XOFF) right after a \"> \" prompt\n"
         "status reports (for sends with TP-SRR, routed as +CNMI's <ds> says):\n"
         "  --reports FILE          append status reports as JSON lines (one per state)\n"
         "  --report-status ST      TP-ST of every report (0x00); hex 0x.. or decimal\n"
         "  --report-delay MS       from the +CMGS reply to the report (0)\n"
         "  --report-for PART:ST[,ST...][:MS]\n"
         "                          the PART-th accepted part (its outbox position) gets\n"
         "                          these reports in turn, MS apart; ST none: no report\n"
         "  --report-unknown        with each report, one for a TP-MR never assigned\n"
         "  --report-malformed      with each report, one cut inside its time stamp\n"
         "  --ack-timeout MS        +CSMS=1: a +CDS without AT+CNMA by then is noted\n"
         "                          and routing stops (10000)\n"
         "test forms (values the modem offers; others get +CMS ERROR: 303):\n"
         "  --cnmi-modes LIST       +CNMI <mode> (0-2); LIST like 0,2 or 0-3\n"
         "  --cnmi-mt LIST          <mt> (0-3)\n"
         "  --cnmi-bm LIST          <bm> (0,2)\n"
         "  --cnmi-ds LIST          <ds> (0-2)\n"
         "  --cnmi-bfr LIST         <bfr> (0,1)\n"
         "  --csms-services LIST    +CSMS <service> (0,1)\n"
         "  --help\n";
}

bool ApplyOption(const std::string& name, const std::string& value, Options* o,
                 std::string* error) {
  // Gives every value error one shape, e.g. "--first-mr: expected 0 to 255 (got "300")", and
  // returns false so each branch can return bad(...).
  auto bad = [&](const char* what) {
    *error = "--" + name + ": " + what + " (got \"" + value + "\")";
    return false;
  };
  Faults& f = o->faults;
  if (name == "link") {
    o->link = value;
  } else if (name == "outbox") {
    o->outbox = value;
  } else if (name == "transcript") {
    o->transcript = value;
  } else if (name == "pin") {
    o->pin = value;
  } else if (name == "puk") {
    o->puk = value;
  } else if (name == "sim") {
    if (value == "ready") {
      o->sim = SimState::Ready;
    } else if (value == "pin") {
      o->sim = SimState::PinRequired;
    } else if (value == "puk") {
      o->sim = SimState::PukRequired;
    } else {
      return bad("expected ready, pin or puk");
    }
  } else if (name == "registration") {
    // Reset first so that a later "home" does not keep the count of an earlier "searching:N";
    // "searching:" is ten characters, so substr(10) is N, and "searching:3" gives 3 queries.
    o->searching_queries = 0;
    if (value == "home") {
      o->registration = Registration::Home;
    } else if (value == "roaming") {
      o->registration = Registration::Roaming;
    } else if (value == "denied") {
      o->registration = Registration::Denied;
    } else if (value == "none") {
      o->registration = Registration::NotRegistered;
    } else if (value.rfind("searching:", 0) == 0 &&
               ParseNumber(value.substr(10), &o->searching_queries)) {
      o->registration = Registration::Searching;
    } else {
      return bad("expected home, roaming, searching:N, denied or none");
    }
  } else if (name == "reports") {
    o->reports = value;
  } else if (name == "report-status") {
    if (!ParseStatus(value, &o->report_options.status)) return bad("expected 0x00 to 0xFF");
  } else if (name == "report-delay") {
    if (!ParseNumber(value, &o->report_options.delay_ms)) return bad("expected a number");
  } else if (name == "ack-timeout") {
    if (!ParseNumber(value, &o->report_options.ack_timeout_ms)) return bad("expected a number");
  } else if (name == "report-for") {
    // Each --report-for appends; ScheduleReports lets the last entry that matches a part win.
    PartReport part;
    if (!ParsePartReport(value, &part)) return bad("expected PART:ST[,ST...][:MS]");
    o->report_options.parts.push_back(part);
  } else if (name == "report-unknown" || name == "report-malformed") {
    bool* flag = name == "report-unknown" ? &o->report_options.unknown_reference
                                          : &o->report_options.malformed;
    if (!ParseFlag(value, flag)) return bad("expected a flag value");
  } else if (name == "cnmi-modes" || name == "cnmi-mt" || name == "cnmi-bm" || name == "cnmi-ds" ||
             name == "cnmi-bfr" || name == "csms-services") {
    Offers& offers = o->offers;
    // Picks the Offers list and its cap: <ds> up to 2, <bfr> and +CSMS services up to 1, the rest
    // up to 3. ParseOffer clears the list, so a repeat replaces it rather than extending it.
    std::vector<int>* list = name == "cnmi-modes" ? &offers.cnmi_mode
                             : name == "cnmi-mt"  ? &offers.cnmi_mt
                             : name == "cnmi-bm"  ? &offers.cnmi_bm
                             : name == "cnmi-ds"  ? &offers.cnmi_ds
                             : name == "cnmi-bfr" ? &offers.cnmi_bfr
                                                  : &offers.csms_service;
    const int max = name == "cnmi-ds" ? 2 : (name == "cnmi-bfr" || name == "csms-services") ? 1 : 3;
    if (!ParseOffer(value, max, list)) {
      return bad(
          ("expected values 0 to " + std::to_string(max) + " like 0,2 or 0-" + std::to_string(max))
              .c_str());
    }
  } else if (name == "messages") {
    o->messages = value;
  } else if (name == "first-mr") {
    // The bound is one octet, the size of a TP-MR; Start still reduces the value modulo 256.
    if (!ParseNumber(value, &o->first_reference) || o->first_reference > 255) {
      return bad("expected 0 to 255");
    }
  } else if (name == "fail-send") {
    SendRule rule;
    std::string code;
    // Code 0 is refused because FinishEntry reads a rule's cms_error of 0 as no error.
    if (!SplitRule(value, &code, &rule) || !ParseNumber(code, &rule.cms_error) ||
        rule.cms_error == 0) {
      return bad("expected CODE[@N|@N-|@N-M]");
    }
    f.send_rules.push_back(rule);
  } else if (name == "cmgs-delay") {
    SendRule rule;
    std::string delay;
    if (!SplitRule(value, &delay, &rule)) return bad("expected MS|never[@N|@N-|@N-M]");
    if (delay == "never") {
      rule.never = true;
    } else if (!ParseNumber(delay, &rule.delay_ms)) {
      return bad("expected MS|never[@N|@N-|@N-M]");
    }
    // A plain delay without "@" sets the delay for every send. "never" or a send range becomes a
    // rule: "2000@3" delays only the third send, and "never" without "@" loses every reply.
    if (!rule.never && value.find('@') == std::string::npos) {
      f.cmgs_delay_ms = rule.delay_ms;  // every send
    } else {
      f.send_rules.push_back(rule);
    }
  } else if (name == "scenario") {
    // The file's lines apply in place, so options after --scenario override it and options before
    // it are overridden by it.
    return LoadScenario(value, o, error);
  } else if (name == "silent" || name == "garbage" || name == "cpin-without-ok" ||
             name == "echo-text" || name == "deaf-after-prompt" || name == "xoff-after-prompt") {
    bool* flag = name == "silent"              ? &f.silent
                 : name == "garbage"           ? &f.garbage
                 : name == "echo-text"         ? &f.echo_text
                 : name == "deaf-after-prompt" ? &f.deaf_after_prompt
                 : name == "xoff-after-prompt" ? &f.xoff_after_prompt
                                               : &f.cpin_without_ok;
    if (!ParseFlag(value, flag)) return bad("expected a flag value");
  } else if (name == "error-for") {
    // Appends, so repeats and comma lists add up: "AT+CMGS, AT+CPIN" gives two trimmed prefixes,
    // and empty items are dropped.
    std::stringstream ss(value);
    std::string item;
    while (std::getline(ss, item, ',')) {
      item = Trim(item);
      if (!item.empty()) f.error_for.push_back(item);
    }
  } else {
    // Any remaining name must be one of four numeric options; anything else, including a misspelt
    // flag, is reported as unknown.
    int* number = name == "cms-error"      ? &f.cms_error
                  : name == "reply-delay"  ? &f.reply_delay_ms
                  : name == "flood"        ? &f.flood_interval_ms
                  : name == "hangup-after" ? &f.hangup_after
                                           : nullptr;
    if (number == nullptr) {
      *error = "unknown option --" + name;
      return false;
    }
    if (!ParseNumber(value, number)) return bad("expected a number");
  }
  return true;
}

bool LoadScenario(const std::string& path, Options* options, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read scenario " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A "#" anywhere ends the line, so a value cannot contain one.
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = Trim(line);
    if (line.empty()) continue;
    std::size_t eq = line.find('=');
    std::string key = Trim(line.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
    // Checked before ApplyOption, so scenario files never nest.
    if (key == "scenario") {
      *error = path + ":" + std::to_string(number) + ": a scenario cannot name another";
      return false;
    }
    // A bare key is allowed only for flags, where the empty value means on; "cms-error" alone is
    // refused.
    if (eq == std::string::npos && !IsFlagOption(key)) {
      *error = path + ":" + std::to_string(number) + ": expected key=value";
      return false;
    }
    // The error gets "path:line: " in front, e.g. "run.txt:4: --cms-error: expected a number (got
    // "x")".
    if (!ApplyOption(key, value, options, error)) {
      *error = path + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  return true;
}

bool ParseCommandLine(int argc, char** argv, Options* options, bool* help, std::string* error) {
  *help = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Stops at the first help flag and returns success with *help set; options before it are
    // already applied, and later ones are not checked.
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return true;
    }
    // Positional arguments fail; a short option other than "-h" fails here too.
    if (arg.rfind("--", 0) != 0) {
      *error = "unexpected argument " + arg;
      return false;
    }
    std::string name = arg.substr(2);
    std::string value;
    // With "=" the value is inline, even for flags ("--silent=0"). Without it a non-flag takes the
    // next argument whatever it looks like, so "--pin --silent" makes "--silent" the PIN.
    std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    } else if (!IsFlagOption(name)) {
      if (i + 1 >= argc) {
        *error = "--" + name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (!ApplyOption(name, value, options, error)) return false;
  }
  return true;
}

}  // namespace gsmsim
