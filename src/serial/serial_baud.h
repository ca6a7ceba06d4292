// Arbitrary baud rates through TCSETS2/BOTHER. Implemented in a file of its own
// that includes only <asm/termbits.h>, which clashes with <termios.h>.
#pragma once

#include <cstdint>

namespace tarvel::detail {

// Both return 0 or an errno value.
int SetBaudRateOther(int fd, std::uint32_t baud);
int GetBaudRate(int fd, std::uint32_t* baud);

}  // namespace tarvel::detail
