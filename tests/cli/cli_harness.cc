/*
 * Runs child processes for the tests and stands up a private dbus-daemon with a server registered
 * on it. RunProcess spawns a program with piped standard streams and a merged environment. It
 * polls all three pipes in one loop until both outputs close and stdin is fully written, then
 * reaps the child. PrivateBus writes a bus configuration under the test directory, starts the
 * daemon and waits for it to print its address. Its destructor finds the activated server through
 * the bus driver and ends it with EndProcess before stopping the daemon, and InstallServer copies
 * and registers the server so the daemon can activate it.
 */
#include "cli_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace tarvel::testing {
namespace {

// The key keeps its '=', so an extra "PATH=..." replaces PATH but not PATHX. For an entry with no
// '=', find gives npos and npos + 1 wraps to 0, so the key is empty, every extra matches it, and
// the entry survives only when `extra` is empty. Extras go at the end.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.compare(0, key.size(), key) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers point into `strings`, which must stay alive and unchanged until the spawn; the
// trailing null ends the list as argv and envp require.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Retries on EINTR. A signalled child maps to 128 plus the signal, so SIGKILL (9) gives 137; a
// status that is neither exit nor signal gives -1.
int WaitStatus(pid_t pid) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

}  // namespace

void WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ASSERT in a void function returns from it, so a failed open skips the write.
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
  close(fd);
}

std::string ReadText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Reading stops at end of file or at the first read error, and whatever was read so far is
  // returned.
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

ProcessResult RunProcess(const std::vector<std::string>& argv_in, const RunOptions& options) {
  ProcessResult result;
  int in[2], out[2], err[2];
  // All pipe ends are close-on-exec; the dup2 copies the child gets at 0, 1 and 2 are not, so the
  // child inherits only those.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (options.stderr_tty.empty()) {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  } else {
    // The err pipe is still made and polled; with its write end closed below it reaches end of
    // file at once, so `err` stays empty.
    posix_spawn_file_actions_addopen(&fa, 2, options.stderr_tty.c_str(), O_RDWR | O_NOCTTY, 0);
  }
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = MergedEnvironment(options.env);
  std::vector<char*> argv_c = CStrings(argv);
  std::vector<char*> env_c = CStrings(env);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path.
  const int rc = posix_spawn(&pid, argv_c[0], &fa, nullptr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its copies of the child's ends, so the output pipes reach end of file once
  // the child exits, and the child sees EOF on stdin once the parent closes in[1].
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }

  // Feed stdin and drain both outputs together, so that neither side can
  // block the other on a full pipe.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  // in[1] is now non-blocking, so a write to a full pipe returns short instead of stalling the
  // loop while the child waits for its output to be read; `fed` counts the bytes of stdin_text
  // already written.
  std::size_t fed = 0;
  int stdin_fd = in[1];
  // With no input, stdin is closed at once so the child reads end of file immediately.
  if (options.stdin_text.empty()) {
    close(stdin_fd);
    stdin_fd = -1;
  }
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0 || stdin_fd >= 0) {
    // poll ignores a negative fd, so finished streams keep their place in the array.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {stdin_fd, POLLOUT, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (stdin_fd >= 0 && p[2].revents != 0) {
      const ssize_t n =
          write(stdin_fd, options.stdin_text.data() + fed, options.stdin_text.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      // A hard write error, such as the child having closed its stdin, counts as all fed so the
      // loop stops waiting to write.
      if (n < 0 && errno != EAGAIN && errno != EINTR) fed = options.stdin_text.size();
      if (fed == options.stdin_text.size()) {
        close(stdin_fd);
        stdin_fd = -1;
      }
    }
  }
  // The child is reaped only after both outputs closed, so everything it wrote is captured.
  result.status = WaitStatus(pid);
  return result;
}

// `dir` must end in '/', since paths are appended to it directly: the socket is <dir>bus and the
// config <dir>bus.conf.
PrivateBus::PrivateBus(const std::string& dir) : dir_(dir), address_("unix:path=" + dir + "bus") {
  std::error_code ec;
  // The service directory must exist before the daemon reads the config that names it.
  std::filesystem::create_directories(data_home() + "/dbus-1/services", ec);
  const std::string config = dir_ + "bus.conf";
  std::ostringstream c;
  c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
       "<busconfig>\n"
       "  <type>session</type>\n"
       "  <listen>"
    << address_ << "</listen>\n  <servicedir>" << data_home()
    << "/dbus-1/services</servicedir>\n"
       "  <policy context=\"default\">\n"
       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
       "    <allow eavesdrop=\"true\"/>\n"
       "    <allow own=\"*\"/>\n"
       "  </policy>\n"
       "</busconfig>\n";
  WriteText(config, c.str());

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The daemon writes its address to fd 3, which is the ready pipe's write end.
  posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
  const std::string log = dir_ + "dbus-daemon.log";
  // The daemon and the services it activates inherit these, so all of them write to the log
  // ReadLog returns.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> argv = {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                                   "--print-address=3"};
  std::vector<std::string> env = MergedEnvironment(Environment());
  std::vector<char*> argv_c = CStrings(argv);
  std::vector<char*> env_c = CStrings(env);
  const int rc = posix_spawn(&daemon_, argv_c[0], &fa, nullptr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's write end lets the read below see end of file if the daemon dies before
  // printing.
  close(ready[1]);
  if (rc != 0) {
    daemon_ = -1;
    close(ready[0]);
    ADD_FAILURE() << "cannot start dbus-daemon: " << std::strerror(rc);
    return;
  }
  // The daemon prints its address once it listens.
  std::string printed;
  pollfd p{ready[0], POLLIN, 0};
  // Each poll waits up to 10 s; the loop ends on a full line, a timeout, end of file or an error.
  while (printed.find('\n') == std::string::npos && poll(&p, 1, 10'000) > 0) {
    char buf[256];
    const ssize_t n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, static_cast<std::size_t>(n));
  }
  close(ready[0]);
  if (printed.find('\n') == std::string::npos) {
    ADD_FAILURE() << "dbus-daemon did not start; its log:\n" << ReadLog();
    // Setting daemon_ to -1 makes ok() false and makes the destructor skip teardown.
    kill(daemon_, SIGKILL);
    WaitStatus(daemon_);
    daemon_ = -1;
  }
}

PrivateBus::~PrivateBus() {
  // Covers both a failed spawn and a daemon killed in the constructor.
  if (daemon_ <= 0) return;
  // The server is the daemon's child, not ours: end it while the daemon is
  // still there to reap it.
  if (const pid_t server = NameOwnerPid("TarvelSMSManager.ROZAzo"); server > 0)
    EndProcess(server, 3000);
  kill(daemon_, SIGTERM);
  WaitStatus(daemon_);
}

std::string PrivateBus::ReadLog() const {
  return ReadText(dir_ + "dbus-daemon.log");
}

std::vector<std::string> PrivateBus::Environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_DATA_HOME=" + data_home()};
}

pid_t PrivateBus::NameOwnerPid(const std::string& name) const {
  sd_bus* bus = nullptr;
  // Uses its own short-lived connection to this bus; any failure, including no owner of `name`,
  // leaves the result at 0.
  if (sd_bus_new(&bus) < 0) return 0;
  pid_t pid = 0;
  if (sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error, &reply,
                           "s", name.c_str()) >= 0) {
      std::uint32_t u = 0;
      if (sd_bus_message_read(reply, "u", &u) > 0) pid = static_cast<pid_t>(u);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_flush_close_unref(bus);
  return pid;
}

void EndProcess(pid_t pid, int grace_ms) {
  // The pidfd comes with close-on-exec set.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A pidfd becomes readable when the process exits, which lets this wait on a process that
  // waitpid cannot reap.
  if (fd < 0) return;  // already gone
  kill(pid, SIGTERM);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, grace_ms) == 0) {
    ADD_FAILURE() << "process " << pid << " outlived SIGTERM by " << grace_ms << " ms";
    kill(pid, SIGKILL);
    // Waits up to 5 s more for SIGKILL to take effect, without checking the result.
    poll(&p, 1, 5000);
  }
  close(fd);
}

std::string InstallServer(const std::string& server_binary, const std::string& dir,
                          const std::string& data_home) {
  const std::string server_dir = dir + "server/";
  const std::string copy = server_dir + std::filesystem::path(server_binary).filename().string();
  std::error_code ec;
  std::filesystem::create_directories(server_dir, ec);
  // copy_file without options fails when the target exists, so calling this twice with one `dir`
  // fails the test.
  std::filesystem::copy_file(server_binary, copy, ec);
  EXPECT_FALSE(ec) << "copying " << server_binary << ": " << ec.message();
  RunOptions options;
  options.env = {"XDG_DATA_HOME=" + data_home};
  // XDG_DATA_HOME sends the registration's service file to the directory the bus's servicedir
  // reads.
  const ProcessResult reg = RunProcess({copy, "-RegServer"}, options);
  EXPECT_EQ(reg.status, 0) << reg.err;
  EXPECT_TRUE(
      std::filesystem::exists(data_home + "/dbus-1/services/TarvelSMSManager.ROZAzo.service"));
  return server_dir;
}

}  // namespace tarvel::testing
