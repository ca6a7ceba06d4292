/*
 * Works out how the modem should route incoming messages and status reports to us, and sets it.
 * SetUpReportRouting asks the test forms of AT+CSMS and AT+CNMI once per state and parses them
 * with ParseTestForm into one sorted list per parameter. It reads the current values with
 * ParseReadForm and lets ChooseService and ChooseCnmi pick what to write. Only a failed exchange
 * (silence, the port, cancellation) ends it with an error; a refused command is worked around or
 * reported in *error while S_OK is returned. The ReportRouting flags it leaves tell the caller
 * whether reports come and whether each needs AcknowledgeReport.
 */
#include "modem/report_setup.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"
#include "modem/channel_dialogue.h"

namespace tarvel {
namespace {

// A list never grows past what one parameter can hold.
constexpr int kMaxValue = 255;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "+CNMI: ..." -> "...".
std::string_view AfterPrefix(std::string_view answer) {
  // Only an answer starting with "+" or "^" loses its prefix, up to the first colon; any other
  // answer passes through trimmed, so a bare "2,1,0" parses the same way.
  answer = Trim(answer);
  if (!answer.empty() && (answer.front() == '+' || answer.front() == '^')) {
    const std::size_t colon = answer.find(':');
    if (colon != std::string_view::npos) answer.remove_prefix(colon + 1);
  }
  return answer;
}

bool Number(std::string_view s, int* out) {
  s = Trim(s);
  // At most three digits, then at most kMaxValue, so a range such as "0-999" is dropped and no
  // list ever holds more than 256 values.
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  *out = std::atoi(std::string(s).c_str());
  return *out <= kMaxValue;
}

bool Has(const std::vector<int>& list, int v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// mt or bm: as it was when it keeps messages in storage, else 0, else 1,
// else (the modem offers only direct routing) the smallest it offers.
int KeepStoring(const std::vector<std::vector<int>>& offered, std::size_t index, int current) {
  // An empty `offered` (test form refused or unparsed) counts as offering every value. A list set
  // that is present but too short for `index` offers none, so the final 0 is returned. Example:
  // with offered[index] = (2,3) and current 2, the current value is neither 0 nor 1, and 0 and 1
  // are not offered, so the smallest offered value, 2, is returned.
  const bool known = index < offered.size() && !offered.empty();
  const auto offers = [&](int v) { return offered.empty() || (known && Has(offered[index], v)); };
  if ((current == 0 || current == 1) && offers(current)) return current;
  if (offers(0)) return 0;
  if (offers(1)) return 1;
  if (known && !offered[index].empty())
    return *std::min_element(offered[index].begin(), offered[index].end());
  return 0;
}

// Renders parsed lists for the log in the test-form style, e.g. {{0,1,2},{1}} gives "(0,1,2),(1)".
std::string Show(const std::vector<std::vector<int>>& lists) {
  std::string out;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (i > 0) out += ",";
    out += "(";
    for (std::size_t k = 0; k < lists[i].size(); ++k)
      out += (k > 0 ? "," : "") + std::to_string(lists[i][k]);
    out += ")";
  }
  return out;
}

// A failure that ends the setup: the exchange itself went wrong (silence, the
// port, cancellation), as opposed to a command the modem refused.
bool ExchangeFailed(const AtReply& reply) {
  return reply.outcome == AtOutcome::kTimeout || reply.outcome == AtOutcome::kPortError ||
         reply.outcome == AtOutcome::kCancelled;
}

HRESULT Failed(const std::string& command, const AtReply& reply, std::chrono::milliseconds limit,
               std::string* error) {
  *error = command + ": " + reply.Describe(limit);
  return ChannelFailure(reply);
}

}  // namespace

std::vector<std::vector<int>> ParseTestForm(std::string_view answer) {
  answer = AfterPrefix(answer);
  std::vector<std::vector<int>> lists;
  // Each "(...)" adds one list, in order, even when nothing in it parses (quoted strings such as
  // ("SM","ME")), so a list's index stays its parameter's position.
  for (std::size_t open = answer.find('('); open != std::string_view::npos;
       open = answer.find('(', open + 1)) {
    const std::size_t close = answer.find(')', open);
    if (close == std::string_view::npos) break;
    std::vector<int>& list = lists.emplace_back();
    std::string_view items = answer.substr(open + 1, close - open - 1);
    while (!items.empty()) {
      const std::size_t comma = items.find(',');
      const std::string_view item = items.substr(0, comma);
      // Without a comma the item is the rest of the list and the loop ends after it; "0-2,5" gives
      // 0, 1, 2, then 5.
      items.remove_prefix(comma == std::string_view::npos ? items.size() : comma + 1);
      const std::size_t dash = item.find('-');
      int first = 0;
      int last = 0;
      if (dash == std::string_view::npos) {
        // An item that is neither a number nor an ascending range (empty, quoted, "3-1") is
        // skipped on its own; the rest of the list is still read.
        if (!Number(item, &first)) continue;
        last = first;
      } else if (!Number(item.substr(0, dash), &first) || !Number(item.substr(dash + 1), &last) ||
                 last < first) {
        continue;
      }
      for (int v = first; v <= last; ++v) {
        if (!Has(list, v)) list.push_back(v);
      }
    }
    // Duplicates were already dropped while adding, so after the sort "(3,0-2,1)" gives 0,1,2,3.
    std::sort(list.begin(), list.end());
    open = close;
  }
  return lists;
}

std::vector<int> ParseReadForm(std::string_view answer) {
  answer = AfterPrefix(answer);
  std::vector<int> values;
  // An empty or blank answer gives an empty list, which callers take as no current value.
  if (Trim(answer).empty()) return values;
  for (;;) {
    const std::size_t comma = answer.find(',');
    int v = -1;
    // A field that is not a small number is kept as -1 so the later fields keep their positions:
    // "+CNMI: 2,1,,0" gives 2,1,-1,0.
    if (!Number(answer.substr(0, comma), &v)) v = -1;
    values.push_back(v);
    if (comma == std::string_view::npos) break;
    answer.remove_prefix(comma + 1);
  }
  return values;
}

// Level 0 wins and asks for no acknowledgement; level 1 is taken only when 0 is not offered, and
// then every report must be acknowledged.
ServiceChoice ChooseService(const std::vector<int>& offered, int current) {
  ServiceChoice choice;
  if (Has(offered, 0)) {
    choice.set = 0;
  } else if (Has(offered, 1)) {
    choice.set = 1;
    choice.needs_ack = true;
  } else {
    // Unknown, or only manufacturer-specific levels: left as it is. Of the
    // levels the standard defines only 1 asks for acknowledgements.
    choice.needs_ack = current == 1;
  }
  return choice;
}

std::string CnmiChoice::Command() const {
  std::string out = "AT+CNMI=";
  for (std::size_t i = 0; i < values.size(); ++i)
    out += (i > 0 ? "," : "") + std::to_string(values[i]);
  return out;
}

// Example: offered (0-2),(0-3),(0,2),(0-2),(0,1) with current 0,0,0,0,0 gives mode 2, mt 0, bm 0,
// ds 1, bfr 0, that is AT+CNMI=2,0,0,1,0. With nothing known every check passes and the five-value
// form is chosen, with mode 2, mt and bm kept when they are 0 or 1, else 0.
CnmiChoice ChooseCnmi(const std::vector<std::vector<int>>& offered,
                      const std::vector<int>& current) {
  CnmiChoice choice;
  const bool known = !offered.empty();
  const auto offers = [&](std::size_t index, int v) {
    return !known || (index < offered.size() && Has(offered[index], v));
  };
  // ds=1 at index 3 is the one value routing cannot do without; when no list is known it is
  // assumed.
  if (!offers(3, 1)) {
    choice.why_not = "the modem offers no ds=1 (AT+CNMI=? gave " + Show(offered) +
                     "): status reports cannot be routed to us";
    return choice;
  }
  int mode = -1;
  // Preference among the modes that forward indications: 2, then 1, then 3; mode 0 is never
  // chosen.
  for (int candidate : {2, 1, 3}) {
    if (offers(0, candidate)) {
      mode = candidate;
      break;
    }
  }
  if (mode < 0) {
    choice.why_not =
        "the modem offers no mode that forwards indications (AT+CNMI=? gave " + Show(offered) + ")";
    return choice;
  }
  const auto at = [&](std::size_t i) { return i < current.size() ? current[i] : -1; };
  choice.values = {mode, KeepStoring(offered, 1, at(1)), KeepStoring(offered, 2, at(2)), 1};
  // bfr is appended only when offered (or when nothing is known); otherwise the command has four
  // values.
  if (!known || offers(4, 0)) {
    choice.values.push_back(0);
  } else if (offers(4, 1)) {
    choice.values.push_back(1);
  }
  choice.routes = true;
  return choice;
}

HRESULT SetUpReportRouting(AtChannel& channel, bool pdu_mode, ReportRouting* state,
                           std::string* error, std::chrono::milliseconds limit) {
  // Cleared first, so that every early return leaves the state saying nothing is set up or routed.
  state->set_up = false;
  state->routes = false;
  state->needs_ack = false;
  AtReply reply;
  if (pdu_mode) {
    reply = channel.Command("AT+CMGF=0", limit);
    if (!reply.ok()) return Failed("AT+CMGF=0", reply, limit, error);
  }
  // The test forms are asked once and cached in the state; a refused test command leaves its list
  // empty, which the choosers read as unknown.
  if (!state->asked) {
    reply = channel.Command("AT+CSMS=?", limit);
    if (ExchangeFailed(reply)) return Failed("AT+CSMS=?", reply, limit, error);
    state->services_offered.clear();
    if (reply.ok()) {
      for (const std::vector<int>& list : ParseTestForm(reply.Field("+CSMS:")))
        state->services_offered.insert(state->services_offered.end(), list.begin(), list.end());
    }
    reply = channel.Command("AT+CNMI=?", limit);
    if (ExchangeFailed(reply)) return Failed("AT+CNMI=?", reply, limit, error);
    state->cnmi_offered =
        reply.ok() ? ParseTestForm(reply.Field("+CNMI:")) : std::vector<std::vector<int>>{};
    state->asked = true;
  }

  reply = channel.Command("AT+CSMS?", limit);
  if (ExchangeFailed(reply)) return Failed("AT+CSMS?", reply, limit, error);
  const std::vector<int> service_now =
      reply.ok() ? ParseReadForm(reply.Field("+CSMS:")) : std::vector<int>{};
  const int current = service_now.empty() ? -1 : service_now[0];
  const ServiceChoice service = ChooseService(state->services_offered, current);
  bool needs_ack = service.needs_ack;
  // Only a change is written; when ChooseService picks no level (set negative), the level is left
  // untouched.
  if (service.set >= 0 && service.set != current) {
    const std::string command = "AT+CSMS=" + std::to_string(service.set);
    reply = channel.Command(command, limit);
    if (ExchangeFailed(reply)) return Failed(command, reply, limit, error);
    if (!reply.ok()) needs_ack = current == 1;  // still the level it was
  }

  reply = channel.Command("AT+CNMI?", limit);
  if (ExchangeFailed(reply)) return Failed("AT+CNMI?", reply, limit, error);
  const std::vector<int> cnmi_now =
      reply.ok() ? ParseReadForm(reply.Field("+CNMI:")) : std::vector<int>{};
  CnmiChoice cnmi = ChooseCnmi(state->cnmi_offered, cnmi_now);
  // A modem that cannot route reports is not a failure: the reason goes to *error, set_up becomes
  // true with routes false, and S_OK lets the caller carry on without reports.
  if (!cnmi.routes) {
    *error = cnmi.why_not;
    state->set_up = true;
    return S_OK;
  }
  reply = channel.Command(cnmi.Command(), limit);
  if (ExchangeFailed(reply)) return Failed(cnmi.Command(), reply, limit, error);
  // Retried only when a bfr was sent; a refused four-value command goes straight to the report
  // below.
  if (!reply.ok() && cnmi.values.size() == 5) {
    // Some modems list a bfr they then refuse; the four-value form leaves it.
    const std::string refused = cnmi.Command() + ": " + reply.Describe(limit);
    cnmi.values.pop_back();
    reply = channel.Command(cnmi.Command(), limit);
    if (ExchangeFailed(reply)) return Failed(cnmi.Command(), reply, limit, error);
    // When both forms are refused, *error holds both refusals, the five-value one first.
    if (!reply.ok()) *error = refused + "; ";
  }
  if (!reply.ok()) {
    *error +=
        cnmi.Command() + ": " + reply.Describe(limit) + ": status reports cannot be routed to us";
    state->set_up = true;
    return S_OK;
  }
  state->set_up = true;
  state->routes = true;
  state->needs_ack = needs_ack;
  return S_OK;
}

// Acknowledges one routed report; any other refusal becomes its HRESULT through ChannelFailure,
// with the command and its answer in *error.
HRESULT AcknowledgeReport(AtChannel& channel, std::string* error, std::chrono::milliseconds limit) {
  const AtReply reply = channel.Command("AT+CNMA", limit);
  if (reply.ok()) return S_OK;
  // 340: no acknowledgement expected (the modem's own time for it ran out, or
  // it routes without asking for one).
  if (reply.outcome == AtOutcome::kCmsError && reply.code == 340) return S_OK;
  *error = "AT+CNMA: " + reply.Describe(limit);
  return ChannelFailure(reply);
}

}  // namespace tarvel
