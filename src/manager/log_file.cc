#include "manager/log_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/files.h"

namespace tarvel {
namespace {

// One write(); a short or failed write is not retried (the line is lost).
void WriteOnce(int fd, const char* data, std::size_t size) {
  [[maybe_unused]] ssize_t n = ::write(fd, data, size);
}

// The tail is read into pages of its own, given back whole afterwards. From
// malloc, a buffer this large is mapped and, once freed, raises malloc's
// mapping and trimming thresholds for good: the heap then keeps about a
// megabyte it used to give back, and a long-running server grew by that much
// at its first trim.
class TailBuffer {
 public:
  TailBuffer()
      : data_(static_cast<char*>(
            ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~TailBuffer() {
    if (data_ != MAP_FAILED) ::munmap(data_, kSize);
  }
  TailBuffer(const TailBuffer&) = delete;
  TailBuffer& operator=(const TailBuffer&) = delete;
  char* get() const { return data_ != MAP_FAILED ? data_ : nullptr; }

 private:
  static constexpr std::size_t kSize = static_cast<std::size_t>(kLogKeptTail);
  char* data_;
};

void Trim(int& handle, const std::string& path, std::int64_t size) {
  const TailBuffer tail;
  if (tail.get() == nullptr) return;  // the file keeps its length
  ssize_t got =
      ::pread(handle, tail.get(), static_cast<std::size_t>(kLogKeptTail), size - kLogKeptTail);
  if (got < 0) return;  // the file keeps its length
  ::close(handle);
  handle = -1;
  // Never through a link: a log replaced by a link to another file must not
  // truncate that file.
  int fd = -1;
  if (OpenRegularFile(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600, &fd) != 0) return;
  handle = fd;
  const char* lf =
      static_cast<const char*>(std::memchr(tail.get(), '\n', static_cast<std::size_t>(got)));
  if (lf == nullptr || lf == tail.get() + got - 1) return;  // nothing whole to keep
  const char* rest = lf + 1;
  WriteOnce(handle, rest, static_cast<std::size_t>(tail.get() + got - rest));
}

}  // namespace

int OpenLogFile(const std::string& path) {
  int fd = -1;
  OpenRegularFile(path, O_RDWR | O_CREAT | O_APPEND, 0600, &fd);
  return fd;
}

std::string FormatLogLine(const LocalTime& now, std::string_view message) {
  message = message.substr(0, message.find('\0'));
  char stamp[64];
  int n = std::snprintf(stamp, sizeof stamp, "(%02d/%02d/%4d %02d:%02d:%02d) ", now.month, now.day,
                        now.year, now.hour, now.minute, now.second);
  std::string line(stamp, static_cast<std::size_t>(n));
  line.append(message);
  line.append("\r\n");
  return line;
}

void WriteLogLine(int& handle, const std::string& path, const LocalTime& now,
                  std::string_view message) {
  if (handle < 0) return;
  struct stat st;
  if (::fstat(handle, &st) == 0 && st.st_size > kLogTrimThreshold) {
    Trim(handle, path, st.st_size);
    if (handle < 0) return;
  }
  // O_APPEND puts every write at the end of the file.
  const std::string line = FormatLogLine(now, message);
  WriteOnce(handle, line.data(), line.size());
}

}  // namespace tarvel
