/*
 * Joins the process arguments into one line and looks in it for the register and unregister
 * switches, comparing letters without regard to case; every other word leaves the process serving.
 */
#include "server/command_line.h"

namespace tarvel::server {
namespace {

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Does the token starting at `pos` consist of `word` and end there?
bool TokenIs(std::string_view line, std::size_t pos, std::string_view word) {
  for (char w : word) {
    if (pos >= line.size() || Upper(line[pos]) != Upper(w)) return false;
    ++pos;
  }
  return pos == line.size() || line[pos] == ' ' || line[pos] == '\t';
}

}  // namespace

CommandLineAction ParseCommandLine(std::string_view line) {
  std::size_t sw = line.find_first_of("-/");
  while (sw != std::string_view::npos) {
    const std::size_t token = sw + 1;
    // For example "/regserver foo" gives Register: TokenIs matches R, E, G and the rest in any
    // case, then finds a space, which ends the token.
    if (TokenIs(line, token, "UnregServer")) return CommandLineAction::Unregister;
    if (TokenIs(line, token, "RegServer")) return CommandLineAction::Register;
    sw = line.find_first_of("-/", token);
  }
  return CommandLineAction::Serve;
}

std::string ArgumentLine(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace tarvel::server
