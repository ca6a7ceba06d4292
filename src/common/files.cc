#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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
  return ReadWholeFd(f.fd, text);
}

Win32Code ReadWholeFd(int fd, std::string* text) {
  text->clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return win32::kSuccess;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32CodeFromErrno(errno);
    }
    text->append(buf, static_cast<std::size_t>(n));
  }
}

Win32Code OpenRegularFile(const std::string& path, int flags, mode_t mode, int* fd) {
  *fd = -1;
  Fd f{::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode)};
  if (f.fd < 0) {
    // ELOOP for a link, EISDIR for a directory, ENXIO for a FIFO without a
    // reader: all of them are no regular file.
    const int err = errno;
    return IsOtherThanRegularFile(path) ? win32::kAccessDenied : Win32CodeFromErrno(err);
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return Win32CodeFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return win32::kAccessDenied;
  const int fl = ::fcntl(f.fd, F_GETFL);
  if (fl >= 0) ::fcntl(f.fd, F_SETFL, fl & ~O_NONBLOCK);
  *fd = f.fd;
  f.fd = -1;
  return win32::kSuccess;
}

bool IsOtherThanRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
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

  std::string temp;
  Fd f;
  // The lock is held until the file is renamed or removed, so that a sweep
  // for stale temporaries (RemoveStaleTemporaries) passes it by. A sweep of
  // another process may have taken it between mkostemp and the lock: then it
  // is gone (no links left) and another is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    temp = target + ".tmp-XXXXXX";
    f.fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (f.fd < 0) return Win32CodeFromErrno(errno);
    struct stat own;
    if (::flock(f.fd, LOCK_EX) == 0 && ::fstat(f.fd, &own) == 0 && own.st_nlink > 0) break;
    ::close(f.fd);
    f.fd = -1;
  }
  if (f.fd < 0) return win32::kAccessDenied;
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

void RemoveStaleTemporaries(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  const std::size_t slash = path.rfind('/');
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // mkostemp's six characters after the prefix, nothing else.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string full = dir + "/" + name;
    int fd = -1;
    if (OpenRegularFile(full, O_RDONLY, 0, &fd) != win32::kSuccess) continue;
    Fd f{fd};
    // A save under way holds its temporary file locked.
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;
    ::unlink(full.c_str());
  }
  ::closedir(d);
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
