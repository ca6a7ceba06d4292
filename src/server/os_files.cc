/*
 * Wraps the POSIX file calls used by registration and maps their errno values to HRESULTs through
 * HResultFromErrno. WriteFileAtomically builds on DirectoryOf and MakeDirectories: it writes a
 * temporary file beside the target and renames it over the target. Fd closes the descriptor on
 * each return.
 */
#include "server/os_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial/serial.h"

namespace tarvel::server {
namespace {

constexpr Win32Code kAlreadyExists = 183;

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // Examples: "file" gives ".", "/file" gives "/", and "/a/b/c" gives "/a/b".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

HRESULT HResultFromErrno(int err) {
  if (err == EEXIST) return HRESULT_FROM_WIN32(kAlreadyExists);
  return HRESULT_FROM_WIN32(Win32CodeFromErrno(err));
}

HRESULT MakeDirectories(const std::string& dir) {
  // Tries each prefix that ends before a slash, then the whole path: "/a/b" tries "/a" and then
  // "/a/b". Starting at 1 skips the empty prefix of an absolute path. A component that already
  // exists is not an error; the final stat confirms that the result is a directory.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return HResultFromErrno(errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return HResultFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return HResultFromErrno(ENOTDIR);
  return S_OK;
}

HRESULT ReadWholeFile(const std::string& path, std::string* text, bool* exists) {
  text->clear();
  *exists = false;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errno == ENOENT ? S_OK : HResultFromErrno(errno);
  *exists = true;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return HResultFromErrno(errno);
    if (n == 0) return S_OK;
    text->append(buf, static_cast<std::size_t>(n));
  }
}

HRESULT WriteFileAtomically(const std::string& path, std::string_view text) {
  const std::string dir = DirectoryOf(path);
  HRESULT hr = MakeDirectories(dir);
  if (hr.Failed()) return hr;
  std::string temp = dir + "/.tarvel-XXXXXX";
  // mkostemp replaces the six X's in place, so temp then holds the created name that rename and
  // unlink use.
  Fd f{::mkostemp(temp.data(), O_CLOEXEC)};
  if (f.fd < 0) return HResultFromErrno(errno);
  int err = 0;
  if (::fchmod(f.fd, 0644) != 0) err = errno;
  std::size_t done = 0;
  while (err == 0 && done < text.size()) {
    const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else
      done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename so that it is on disk by the time the new file takes the
  // old one's place.
  if (err == 0 && ::fsync(f.fd) != 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return HResultFromErrno(err);
  }
  return S_OK;
}

HRESULT RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return HResultFromErrno(errno);
  return S_OK;
}

}  // namespace tarvel::server
