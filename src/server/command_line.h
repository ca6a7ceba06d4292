// The server's command line: "RegServer" and "UnregServer" after "-" or "/",
// compared without regard to case; every other word is ignored and the process
// serves.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::server {

enum class CommandLineAction { Serve, Register, Unregister };

// Scans `line` for the first "-" or "/" and compares the token after it with
// "UnregServer", then "RegServer"; a token matches only when it ends right
// after the word (end of line, space or tab). Without a match the scan goes on
// from the next "-" or "/" after the token's start.
CommandLineAction ParseCommandLine(std::string_view line);

// The arguments after the program path, joined by single spaces. The program
// path itself is left out: on Linux it is made of "/" separators, and a
// directory or a file named like a switch must not register the server.
std::string ArgumentLine(int argc, const char* const* argv);

}  // namespace tarvel::server
