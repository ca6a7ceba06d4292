/*
 * Runs the test programs and the private bus that the header describes. Every child goes through
 * Spawn, whose environment BuildEnv builds. RunProcess wires its pipes, feeds and drains them in
 * Exchange, then reaps the child. PrivateBus writes a bus config, starts dbus-daemon and reads its
 * address. Stop asks that bus for the server's pid before ending the daemon, because afterwards
 * nobody can answer. NameWatch keeps owned_ and released_ current from NameOwnerChanged signals,
 * which only its Pump delivers.
 */
#include "bus_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

// The parent's environment, which BuildEnv takes as the base for every child.
extern char** environ;

namespace tarvel::testing {
namespace {

// Every failure throws runtime_error, so the benchmark can catch it without GoogleTest.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

// Servers started by a daemon are re-parented to us when the daemon goes, so
// that we can reap them.
void BecomeSubreaper() {
  // The static initializer runs prctl once per process, however many children are spawned.
  static const bool done = [] {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
  }();
  (void)done;
}

// A std::map keeps one value per name and yields them sorted. Entries from `env` are applied last,
// so they win over both the inherited variables and the LC_ALL default.
std::vector<std::string> BuildEnv(const Env& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Text after the first '=' is the value, so "A=b=c" gives A -> "b=c". Entries without '=' are
    // dropped.
    if (eq != nullptr) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  // Never the machine's own session bus.
  vars.erase("DBUS_SESSION_BUS_ADDRESS");
  vars.erase("DBUS_STARTER_ADDRESS");
  // Outside tools (busctl, gdbus) read their arguments and print in the
  // locale they are given; a machine with none set would turn them to ASCII.
  vars["LC_ALL"] = "C.UTF-8";
  // An empty value removes the name: {{"LC_ALL", ""}} leaves the child with no LC_ALL at all.
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into `strings`, which must outlive them and must not change size. The final
// nullptr ends the list as exec expects.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// posix_spawn with the given descriptors as stdin, stdout, stderr.
pid_t Spawn(const std::vector<std::string>& argv, const Env& env, int in, int out, int err) {
  BecomeSubreaper();
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = BuildEnv(env);
  std::vector<char*> pargs = Pointers(args);
  std::vector<char*> penv = Pointers(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The originals were opened with O_CLOEXEC and vanish at exec; only these copies on 0, 1 and 2
  // stay open in the child.
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  // The child starts with a clean signal mask and default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the child would inherit the caller's blocked signals and ignored
  // dispositions.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // There is no PATH search: argv[0] must be a path. posix_spawn returns an error number rather
  // than setting errno, hence strerror(r).
  const int r = posix_spawn(&pid, args[0].c_str(), &fa, &attr, pargs.data(), penv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (r != 0) Fail("cannot start " + args[0] + ": " + std::strerror(r));
  return pid;
}

int DevNull(int flags) {
  const int fd = open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) Fail("cannot open /dev/null");
  return fd;
}

// Closes its descriptor at the end, so that a throw leaks none.
class Fd {
 public:
  // Holds one descriptor, or -1 for none. Reset closes the held one before taking the new one.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Both ends are close-on-exec, so a child spawned later never inherits the other end and keeps a
// pipe open.
void Pipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe failed");
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
}

// Writes `text` to `in` (then closes it) while reading `out_fd` and `err_fd`
// (-1: none) until both close: a child blocked on a full output pipe would
// otherwise never read the rest of its input.
void Exchange(Fd* in, const std::string& text, int out_fd, int err_fd, std::string* out,
              std::string* err) {
  // A child that ends without reading all its input would raise SIGPIPE here
  // and end the whole test program; blocked, the write fails with EPIPE.
  sigset_t pipe_signal, old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  bool broken = false;
  // Non-blocking, so a write that would fill the pipe returns EAGAIN instead of stalling reads of
  // stdout and stderr.
  if (in->get() >= 0) fcntl(in->get(), F_SETFL, O_NONBLOCK);
  std::size_t fed = 0;
  // poll skips negative descriptors. When stdin is /dev/null, in->get() is -1 and only the outputs
  // are watched.
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in->get(), POLLOUT, 0}};
  std::string* sinks[2] = {out, err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // Partial writes advance `fed`. If 65536 of 100000 bytes are taken, the next POLLOUT writes
      // from offset 65536.
      const ssize_t n = write(fds[2].fd, text.data() + fed, text.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 && errno == EPIPE) broken = true;
      // Closing stdin once all is written gives the child end of file. A hard error such as EPIPE
      // stops feeding.
      if (fed == text.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        in->Reset();
        fds[2].fd = -1;
      }
    }
  }
  if (broken) {
    // Take the pending SIGPIPE before the mask is restored.
    const timespec now{0, 0};
    // With a zero timeout this only consumes the SIGPIPE already pending. Otherwise unblocking it
    // would deliver it.
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX in place, so `pattern`
// becomes the new path.
ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvel-bus-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const Env& env) {
  return RunProcess(argv, env, ProcessInput{});
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const Env& env,
                         const ProcessInput& input) {
  // Declared before any call that can throw, so every descriptor opened here is closed on the way
  // out.
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (input.stdin_text.empty()) {
    in_read.Reset(DevNull(O_RDONLY));
  } else {
    Pipe(&in_read, &in_write);
  }
  Pipe(&out_read, &out_write);
  // With a terminal, err_read stays -1, so Exchange reads stdout alone.
  if (input.stderr_tty.empty()) {
    Pipe(&err_read, &err_write);
  } else {
    err_write.Reset(open(input.stderr_tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (err_write.get() < 0) Fail("cannot open " + input.stderr_tty);
  }
  const pid_t pid = Spawn(argv, env, in_read.get(), out_write.get(), err_write.get());
  // Only the child may hold these ends, or the pipes never report their end.
  in_read.Reset();
  out_write.Reset();
  err_write.Reset();
  ProcessResult result;
  Exchange(&in_write, input.stdin_text, out_read.get(), err_read.get(), &result.out, &result.err);
  // Exchange returns once both outputs have closed; the wait for the exit status happens only
  // then.
  result.exit_code = ReapChild(pid);
  return result;
}

// The caller must reap the returned pid. With O_APPEND, several processes can share one output
// file; stdout and stderr use the same descriptor.
pid_t StartProcess(const std::vector<std::string>& argv, const Env& env,
                   const std::string& output_file) {
  const int in = DevNull(O_RDONLY);
  int out = output_file.empty()
                ? DevNull(O_WRONLY)
                : open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    Fail("cannot open " + output_file);
  }
  pid_t pid;
  try {
    pid = Spawn(argv, env, in, out, out);
  } catch (...) {
    close(in), close(out);
    throw;
  }
  close(in);
  close(out);
  return pid;
}

// A pidfd becomes readable when the process ends, child or not, and does not reap it. ESRCH from
// pidfd_open means the process is already gone.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int r;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // After EINTR the poll restarts with only the time left, floored at 0, which means a single
    // immediate check.
    r = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r >= 0 || errno != EINTR) break;
  }
  close(fd);
  return r > 0;
}

// EINTR is retried. Any other error, such as a pid that is not an unreaped child, gives -1, as a
// death by signal does.
int ReapChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lays out root/bin/TarvelSMSManager and root/data. -RegServer runs with XDG_DATA_HOME=root/data,
// so what it writes lands under service_dir(). A nonzero exit throws with the tool's stderr.
ServerInstall::ServerInstall(const std::string& binary) {
  bin_dir_ = dir_.path() + "/bin";
  data_home_ = dir_.path() + "/data";
  exe_ = bin_dir_ + "/TarvelSMSManager";
  std::filesystem::create_directories(bin_dir_);
  std::filesystem::copy_file(binary, exe_);
  const ProcessResult r = RunProcess({exe_, "-RegServer"}, {{"XDG_DATA_HOME", data_home_}});
  if (r.exit_code != 0) Fail("-RegServer failed: " + r.err);
}

PrivateBus::PrivateBus(const std::string& service_dir, const Env& env) {
  const std::string config = dir_.path() + "/bus.conf";
  {
    std::ofstream c(config);
    c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << dir_.path() << "/bus</listen>\n"
      << "  <servicedir>" << service_dir << "</servicedir>\n"
      << "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) Fail("pipe failed");
  const int in = DevNull(O_RDONLY);
  // The daemon's own messages, and those of the servers it starts.
  const int log =
      open((dir_.path() + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // With --nofork, daemon_ is the daemon itself, not a parent that exits. --print-address writes
  // the address to the pipe, and stderr goes to daemon.log, which Stop returns.
  daemon_ =
      Spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--print-address", "--nofork"}, env,
            in, out[1], log >= 0 ? log : in);
  close(in);
  close(out[1]);
  if (log >= 0) close(log);
  // The address is the first line the daemon prints; wait for it on the pipe.
  pollfd p{out[0], POLLIN, 0};
  std::string text;
  // Each read may wait 10 s, so a silent daemon costs 10 s. End of file ends the loop early.
  while (text.find('\n') == std::string::npos) {
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[512];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  const std::size_t nl = text.find('\n');
  // The daemon is killed and reaped before the throw, so a failed constructor leaves no process.
  if (nl == std::string::npos) {
    kill(daemon_, SIGKILL);
    ReapChild(daemon_);
    Fail("dbus-daemon printed no address");
  }
  // Only the first line is the address; its newline and anything after it are dropped.
  address_ = text.substr(0, nl);
}

PrivateBus::~PrivateBus() {
  Stop();
}

// daemon_ is set to -1 below, so a second call, such as the destructor after an explicit Stop,
// returns "" at once.
std::string PrivateBus::Stop() {
  if (daemon_ < 0) return "";
  pid_t server = -1;
  // Asked before SIGTERM, since the bus cannot answer once the daemon is gone. Any failure leaves
  // server at -1, and no wait follows.
  try {
    BusClient c(address_);
    server = c.OwnerPid(kBusName);
  } catch (...) {
  }
  kill(daemon_, SIGTERM);
  ReapChild(daemon_);
  daemon_ = -1;
  // A server that loses its bus ends in order (after its pause); one that
  // does not is killed so that no test leaves a process behind.
  if (server > 0 && !WaitForExit(server, std::chrono::seconds(10))) {
    kill(server, SIGKILL);
    WaitForExit(server, std::chrono::seconds(5));
  }
  std::ifstream in(dir_.path() + "/daemon.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

BusClient::BusClient(const std::string& address) {
  // Each step runs only if the previous one succeeded. sd-bus returns negative errno values, hence
  // strerror(-r).
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r < 0) {
    // sd_bus_flush_close_unref returns NULL, so bus_ is null when Fail throws.
    bus_ = sd_bus_flush_close_unref(bus_);
    Fail(std::string("cannot connect to the private bus: ") + std::strerror(-r));
  }
}

BusClient::~BusClient() {
  Close();
}

void BusClient::Close() {
  // Leaves bus_ null; the destructor's second call then gets NULL, which sd_bus_flush_close_unref
  // accepts.
  bus_ = sd_bus_flush_close_unref(bus_);
}

// Asks the bus daemon itself. A name without an owner makes the call fail, giving -1.
pid_t BusClient::OwnerPid(const char* name) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error,
                                   &reply, "s", name);
  sd_bus_error_free(&error);
  if (r < 0) return -1;
  std::uint32_t pid = 0;
  sd_bus_message_read(reply, "u", &pid);
  sd_bus_message_unref(reply);
  return static_cast<pid_t>(pid);
}

// Always addressed to kBusName. On failure the exception text is "interface.member: " plus the bus
// error message, or strerror when there is none.
sd_bus_message* BusClient::Call(const char* path, const char* interface, const char* member,
                                const char* types, ...) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  va_list ap;
  va_start(ap, types);
  const int r =
      sd_bus_call_methodv(bus_, kBusName, path, interface, member, &error, &reply, types, ap);
  va_end(ap);
  if (r < 0) {
    const std::string what = std::string(interface) + "." + member + ": " +
                             (error.message != nullptr ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    Fail(what);
  }
  sd_bus_error_free(&error);
  return reply;
}

// The match is added before the current owner is read, so a change between the two still arrives
// as a signal and overrides owned_.
NameWatch::NameWatch(const std::string& address) : client_(address) {
  const std::string rule =
      std::string(
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
          "member='NameOwnerChanged',arg0='") +
      kBusName + "'";
  if (sd_bus_add_match(client_.get(), &slot_, rule.c_str(), OnChange, this) < 0)
    Fail("AddMatch failed");
  owned_ = client_.OwnerPid(kBusName) > 0;
}

NameWatch::~NameWatch() {
  sd_bus_slot_unref(slot_);
}

// A signal carries (name, old owner, new owner). ("", ":1.5") means acquired; (":1.5", "") means
// released and records the time. Returning 0 lets processing go on.
int NameWatch::OnChange(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<NameWatch*>(userdata);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  self->owned_ = new_owner[0] != '\0';
  if (!self->owned_) self->released_ = Clock::now();
  return 0;
}

void NameWatch::Pump(int extra_fd, std::chrono::milliseconds limit, bool* extra_ready) {
  // Messages already buffered inside sd-bus would not make the socket readable, so they are
  // handled before the poll and again after it.
  while (sd_bus_process(client_.get(), nullptr) > 0) {
  }
  pollfd fds[2] = {{sd_bus_get_fd(client_.get()), POLLIN, 0}, {extra_fd, POLLIN, 0}};
  // With extra_fd at -1, only the bus descriptor is polled.
  const int n = poll(fds, extra_fd >= 0 ? 2 : 1, static_cast<int>(limit.count()));
  if (n > 0 && extra_fd >= 0 && fds[1].revents != 0) *extra_ready = true;
  while (sd_bus_process(client_.get(), nullptr) > 0) {
  }
}

bool NameWatch::WaitAcquired(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  bool unused = false;
  // Each Pump waits at most the time left, so the loop ends by the deadline even when no signal
  // comes.
  while (!owned_ && Clock::now() < deadline) {
    Pump(-1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
         &unused);
  }
  return owned_;
}

std::optional<NameWatch::Clock::time_point> NameWatch::WaitForExit(
    pid_t pid, std::chrono::milliseconds limit) {
  // Like the free WaitForExit, but the bus is pumped meanwhile so that released_ is recorded. Any
  // pidfd_open failure counts as already ended; a timeout returns nullopt.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return Clock::now();  // already gone
  const auto deadline = Clock::now() + limit;
  bool ended = false;
  std::optional<Clock::time_point> at;
  while (!ended && Clock::now() < deadline) {
    Pump(fd, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
         &ended);
    if (ended) at = Clock::now();
  }
  close(fd);
  return at;
}

Reply::~Reply() {
  sd_bus_message_unref(m_);
}

// Frees its own message, takes the other's, and leaves the other empty. Self-assignment does
// nothing.
Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    sd_bus_message_unref(m_);
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

std::int32_t Reply::Hr() {
  std::int32_t hr = 0;
  // The rewind puts the read position back at the first field, so Hr gives the same value after
  // earlier reads or repeated calls. A missing or non-int32 first field throws.
  sd_bus_message_rewind(m_, 1);
  if (sd_bus_message_read_basic(m_, 'i', &hr) <= 0) Fail("reply without HRESULT");
  return hr;
}

}  // namespace tarvel::testing
