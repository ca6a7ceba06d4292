// What an init string may ask of the modem. The init string is a list of AT
// commands separated by ";", sent before every message of every client; a peer
// that may change the settings must not be able to make it send a message or
// place a call on the user's account, nor slip in a command line of its own.
#pragma once

#include <string>
#include <string_view>

namespace tarvel {

// Why the modem must not be given this init string, as the end of an "Error: "
// line ("it holds <CR>, ..."); empty when it may. Refused are control
// characters (CR, LF, Ctrl-Z and ESC end or cancel a command line, so the rest
// would reach the modem as something else; none has a place in a command), the
// commands that send or store a message to send (+CMGS, +CMSS, +CMGW, +CMGC)
// and a D among a command line's basic commands (a dial; "&D" is a setting).
std::string InitStringFault(std::u16string_view init);

}  // namespace tarvel
