// tarvelsms: the SMS server's command-line client. It reaches the server by
// its bus name (the bus starts it when needed) and uses nothing but the
// server's automation interface.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

#ifndef TARVEL_VERSION
// The version text when the build defines none.
#define TARVEL_VERSION "unknown"
#endif

namespace {

using tarvel::cli::kExitUsage;

// Whether --json comes before the subcommand's own arguments; asked when the
// command line could not be parsed, so that even a usage error is JSON.
bool WantsJson(int argc, char** argv) {
  // Scans raw argv because CLI11 stopped with an error; "--" ends the scan because what follows is
  // positional: "tarvelsms --json send" is JSON, "tarvelsms send 1 -- --json" is not.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json") return true;
    if (a == "--") return false;
  }
  return false;
}

// "-" reads the text from standard input (one trailing line end dropped), so
// that multi-line messages need no shell quoting.
std::string TextArgument(const std::string& text) {
  if (text != "-") return text;
  // Reads standard input to its end; one "\n" and then one "\r" are dropped, so "hi\r\n" becomes
  // "hi" but "hi\n\n" becomes "hi\n".
  std::string all{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (!all.empty() && all.back() == '\n') all.pop_back();
  if (!all.empty() && all.back() == '\r') all.pop_back();
  return all;
}

// The callback fills the optional only when the option is given, so an option left out stays empty
// and the server keeps its value. `names` maps words to numbers ignoring case: --parity EVEN
// stores 2.
template <typename T>
void OptionalOption(CLI::App* app, const std::string& name, std::optional<T>* target,
                    const std::string& help, const std::map<std::string, int>& names = {}) {
  auto* opt = app->add_option_function<T>(
      name, [target](const T& v) { *target = v; }, help);
  if (!names.empty()) opt->transform(CLI::CheckedTransformer(names, CLI::ignore_case));
}

}  // namespace

int main(int argc, char** argv) {
  tarvel::cli::Context ctx;
  CLI::App app{
      "Command-line client of the TarvelSMSManager SMS server.\n"
      "Exit status: 0 on success, 1 when the server answers with a failing result code or\n"
      "refuses, or the message failed, 2 on a usage error, 3 when the server cannot be reached,\n"
      "4 when it did not answer within --timeout or a message's outcome is not known (it may\n"
      "have gone out).",
      "tarvelsms"};
  // Lets a main-app option such as --json or --timeout also follow the subcommand.
  app.fallthrough();
  // Exactly one subcommand, so only one dispatch branch below runs and the variables shared by
  // several subcommands hold only that one's values.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("tarvelsms ") + TARVEL_VERSION);
  app.add_flag("--json", ctx.json, "write one JSON object to stdout instead of text");
  app.add_flag("-v,--verbose", ctx.verbose, "say what the client does on its own (Init first)");
  // PositiveNumber rejects zero and negative values.
  app.add_option("--timeout", ctx.timeout_seconds, "seconds to wait for each reply (default 120)")
      ->check(CLI::PositiveNumber);

  // Stays 2 when no dispatch branch sets it.
  int status = kExitUsage;
  auto* init = app.add_subcommand("init", "load the settings and open the serial port (Init)");
  auto* test_port =
      app.add_subcommand("test-port", "reopen the port with the current settings (TestPort)");
  auto* status_cmd = app.add_subcommand("status", "show the server's status flags");
  auto* ports = app.add_subcommand("ports", "list the modems and serial ports the server finds");

  // Shared by send, send-text and send-pdu, which add_send gives the same two positionals.
  std::string number, text;
  int flags = 0;
  auto add_send = [&](const char* name, const char* help) {
    auto* cmd = app.add_subcommand(name, help);
    cmd->add_option("NUMBER", number, "destination phone number")->required();
    cmd->add_option("TEXT", text, "message text; - reads it from standard input")->required();
    return cmd;
  };
  auto* send =
      add_send("send", "send a message of any length and script through the messages API (Submit)");
  tarvel::cli::SendRequest request;
  // Converted into request.wait only at dispatch; the IsMember check limits it to names
  // ParseWaitFor accepts.
  std::string wait = "sent";
  send->add_flag("--report", request.report, "ask for a delivery report");
  send->add_option("--key", request.key,
                   "idempotency key: a send with a key already used sends nothing again");
  send->add_option("--encoding", request.encoding, "auto (default), gsm7 or ucs2")
      ->check(CLI::IsMember({"auto", "gsm7", "ucs2"}));
  send->add_option("--wait", wait,
                   "sent (default): until every part is accepted; delivered: until the reports "
                   "(asks for them); none: only queue it")
      ->check(CLI::IsMember({"none", "sent", "delivered"}));
  // Unset unless given, so the defaults named in the help text apply.
  OptionalOption(send, "--max-parts", &request.max_parts,
                 "refuse a text that needs more parts (default 10, at most 255)");
  OptionalOption(send, "--validity", &request.validity_minutes,
                 "minutes the message may wait and be retried (default 1440)");
  auto* send_text = add_send("send-text", "send in text mode, GSM character set (SendTextMessage)");
  // Passed through to RunSend; send-pdu always passes 0.
  send_text->add_option("--flags", flags, "u_inFlags, passed on and unused by the server");
  auto* send_pdu = add_send("send-pdu", "send in PDU mode, UCS2 text (SendPDUMessage)");

  auto* messages = app.add_subcommand("messages", "list the messages, newest first (List)");
  std::string state;
  // 0 means all, per the help text.
  std::uint32_t limit = 20;
  messages->add_option("--state", state,
                       "only these: queued, sending, sent, delivered, undeliverable, failed, "
                       "cancelled, unknown");
  messages->add_option("--limit", limit, "at most this many (default 20; 0 for all)");
  // Shared by message, watch and cancel.
  std::string id;
  auto* message = app.add_subcommand("message", "show one message (Get)");
  message->add_option("ID", id, "the message's id")->required();
  auto* watch =
      app.add_subcommand("watch", "follow a message until it is final (StateChanged, Wait)");
  watch->add_option("ID", id, "the message's id")->required();
  auto* cancel = app.add_subcommand("cancel", "cancel a message still queued (Cancel)");
  cancel->add_option("ID", id, "the message's id")->required();

  auto* settings = app.add_subcommand("settings", "show the settings (GetSettings3)");
  // Zero or one: bare "settings" shows them, "settings set" changes them.
  settings->require_subcommand(0, 1);
  auto* settings_set = settings->add_subcommand(
      "set",
      "change the settings given, keep the rest (SetSettings2, or SetSettings3 for "
      "--init/--cr)");
  tarvel::cli::SettingsChange change;
  OptionalOption(settings_set, "--modem", &change.modem, "Current Modem: a modem section's name");
  OptionalOption(settings_set, "--port", &change.port,
                 "Port: a device path, a name under /dev, or a modem's name");
  OptionalOption(settings_set, "--baudrate", &change.baudrate, "Baudrate, bits per second");
  OptionalOption(settings_set, "--data-bits", &change.data_bits, "DataBits");
  OptionalOption(settings_set, "--parity", &change.parity, "Parity: none, odd, even, mark, space",
                 {{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}});
  OptionalOption(settings_set, "--stop-bits", &change.stop_bits, "StopBits: 1, 1.5, 2",
                 {{"1", 0}, {"1.5", 1}, {"2", 2}});
  OptionalOption(settings_set, "--handshaking", &change.handshaking,
                 "Handshaking: none, rts-cts, xon-xoff",
                 {{"none", 0}, {"rts-cts", 1}, {"xon-xoff", 2}});
  OptionalOption(settings_set, "--read-timeout", &change.read_timeout, "ReadTimeout");
  OptionalOption(settings_set, "--character-set", &change.character_set,
                 "SMSCharacterSet, for the automation method SendMessage: text, pdu",
                 {{"text", 0}, {"pdu", 1}});
  OptionalOption(settings_set, "--init", &change.init,
                 "Init of the modem: its init commands, separated by ;");
  // Takes the number itself, with no word mapping.
  OptionalOption(settings_set, "--cr", &change.cr, "CR of the modem: 1 (CR) or 2 (CR LF)");
  settings_set->add_flag("--no-apply", change.no_apply,
                         "only save: no TestPort for a new port or line setting, no Init for a "
                         "new modem or terminator");

  auto* call = app.add_subcommand(
      "call", "call any method late-bound: call METHOD name=value ... (names from typelib)");
  std::string method;
  std::vector<std::string> call_args;
  call->add_option("METHOD", method, "method name")->required();
  call->add_option("ARGS", call_args, "arguments as name=value");

  auto* typelib = app.add_subcommand("typelib", "show the type library as the server describes it");
  auto* hresult = app.add_subcommand("hresult", "explain a result code");
  std::string code;
  hresult->add_option("CODE", code, "0x80070002, 80070002 or -2147024894")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Exit code 0 means --help or --version, which app.exit prints; any other parse error goes out
    // as text unless --json appeared, and is reported as status 2.
    if (e.get_exit_code() == 0 || !WantsJson(argc, argv)) {
      const int rc = app.exit(e);
      return rc == 0 ? 0 : kExitUsage;
    }
    // Set by hand because the failed parse may not have stored the flag.
    ctx.json = true;
    return tarvel::cli::Complain(ctx, tarvel::cli::UsageComplaint(e.what()));
  }

  using tarvel::cli::SendMode;
  if (init->parsed()) status = tarvel::cli::RunInit(ctx);
  if (test_port->parsed()) status = tarvel::cli::RunTestPort(ctx);
  if (status_cmd->parsed()) status = tarvel::cli::RunStatus(ctx);
  if (ports->parsed()) status = tarvel::cli::RunPorts(ctx);
  if (send->parsed()) {
    request.number = number;
    // The text is read only here, so standard input is consumed only by the chosen send command.
    request.text = TextArgument(text);
    // The result is ignored because the option check already ruled out other names.
    tarvel::cli::ParseWaitFor(wait, &request.wait);
    status = tarvel::cli::RunSendMessage(ctx, request);
  }
  if (messages->parsed()) status = tarvel::cli::RunMessages(ctx, state, limit);
  if (message->parsed()) status = tarvel::cli::RunMessage(ctx, id);
  if (watch->parsed()) status = tarvel::cli::RunWatch(ctx, id);
  if (cancel->parsed()) status = tarvel::cli::RunCancel(ctx, id);
  if (send_text->parsed())
    status = tarvel::cli::RunSend(ctx, SendMode::Text, number, TextArgument(text), flags);
  if (send_pdu->parsed())
    status = tarvel::cli::RunSend(ctx, SendMode::Pdu, number, TextArgument(text), 0);
  // settings_set parsed implies settings parsed, so this single branch picks show or set.
  if (settings->parsed()) {
    status = settings_set->parsed() ? tarvel::cli::RunSettingsSet(ctx, change)
                                    : tarvel::cli::RunSettingsShow(ctx);
  }
  if (call->parsed()) status = tarvel::cli::RunCall(ctx, method, call_args);
  if (typelib->parsed()) status = tarvel::cli::RunTypelib(ctx);
  if (hresult->parsed()) status = tarvel::cli::RunHResult(ctx, code);
  // Flushed before the status goes back from main.
  std::fflush(stdout);
  return status;
}
