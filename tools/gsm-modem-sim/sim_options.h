// Options of the gsm-modem-sim executable and its scenario files: the same
// names on the command line ("--cms-error 500") and in a scenario file
// ("cms-error=500", one per line, "#" starts a comment).
#pragma once

#include <string>

#include "gsm_modem_sim.h"

namespace gsmsim {

// Applies one option by its name without dashes. Flags (silent, garbage,
// cpin-without-ok, echo-text) take "", 1/0, true/false, yes/no, on/off.
bool ApplyOption(const std::string& name, const std::string& value, Options* options,
                 std::string* error);
// Reads a scenario file and applies its lines in order.
bool LoadScenario(const std::string& path, Options* options, std::string* error);
// Parses argv; sets *help for --help / -h and stops there.
bool ParseCommandLine(int argc, char** argv, Options* options, bool* help, std::string* error);
bool IsFlagOption(const std::string& name);
const char* UsageText();

}  // namespace gsmsim
