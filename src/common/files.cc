#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarvel {
namespace {

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The directory part of `path`, "." when it has none.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes all of `data`; a short write is continued, EINTR retried. 0 or errno.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

Win32Code ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Win32CodeFromErrno(errno);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n == 0) return win32::kSuccess;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32CodeFromErrno(errno);
    }
    text->append(buf, static_cast<std::size_t>(n));
  }
}

Win32Code WriteFileAtomically(const std::string& path, std::string_view text,
                              const FileWriteOptions& options) {
  // Through a symbolic link the real file is replaced, beside itself, so the
  // link survives and the rename stays within one directory.
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const std::string dir = DirectoryOf(target);
  if (options.make_directories) {
    if (const Win32Code code = MakeDirectories(dir); code != win32::kSuccess) return code;
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;

  std::string temp = target + ".tmp-XXXXXX";
  Fd f{::mkostemp(temp.data(), O_CLOEXEC)};
  if (f.fd < 0) return Win32CodeFromErrno(errno);
  int err = 0;
  if (exists && !options.force_mode) {
    if (::fchmod(f.fd, st.st_mode & 07777) != 0) err = errno;
    // Root saving a user's file leaves it the user's; anyone else cannot
    // give a file away, and keeps it as their own.
    [[maybe_unused]] int ignored = ::fchown(f.fd, st.st_uid, st.st_gid);
  } else if (::fchmod(f.fd, options.mode) != 0) {
    err = errno;
  }
  if (err == 0) err = WriteAll(f.fd, text);
  // The data must be on disk before the rename makes it the file; otherwise a
  // power cut could leave the new name on an empty file.
  if (err == 0 && ::fsync(f.fd) != 0) err = errno;
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return Win32CodeFromErrno(err);
  }

  // Makes the rename itself durable; the file is already replaced, so a
  // failure here changes nothing for the caller.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return win32::kSuccess;
}

Win32Code MakeDirectories(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Win32CodeFromErrno(errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Win32CodeFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return Win32CodeFromErrno(ENOTDIR);
  return win32::kSuccess;
}

Win32Code RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Win32CodeFromErrno(errno);
  return win32::kSuccess;
}

std::string ExecutableDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const std::size_t slash = buf.rfind('/');
  return slash == std::string::npos ? std::string() : buf.substr(0, slash + 1);
}

}  // namespace tarvel
