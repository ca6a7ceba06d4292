#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>

#include "serial/serial_baud.h"

// <asm/ioctls.h> and <asm/termbits.h> only: <sys/ioctl.h> would pull in glibc's termios types; declare what we use.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace tarvel::detail {

int SetBaudRateOther(int fd, std::uint32_t baud) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  t.c_cflag &= ~CBAUD;
  t.c_cflag |= BOTHER;
  t.c_cflag &= ~(CBAUD << IBSHIFT);
  t.c_cflag |= BOTHER << IBSHIFT;
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

int GetBaudRate(int fd, std::uint32_t* baud) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  *baud = t.c_ospeed;
  return 0;
}

}  // namespace tarvel::detail
