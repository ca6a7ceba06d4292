// The messages API under every modem fault, through the bus against a real
// server process and the simulator. For each cell: the message's final state
// and error (or, where the design retries for hours, the first retry seen with
// nothing sent), a bound on the time, 0 or 1 copies in the simulator's outbox
// and never 2, and the same server still answering; where the fault can be
// lifted, the retried message then goes out exactly once.
//
// Deadlines and back-off are shortened through the test-hooks server's
// environment; the cells are independent (a server, a bus and a simulator
// each) and run side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messages_client.h"
#include "proof_rig.h"

namespace tarvel::proof {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kNumber[] = "+491701234567";

enum class Outcome {
  kSent,     // final "sent", one copy
  kFailed,   // final "failed" at once, nothing sent
  kUnknown,  // the body went out and no answer came: "unknown", never sent again
  kRetried,  // back in "queued" with an error after an attempt, nothing sent
};

struct Cell {
  const char* name;
  gsmsim::Options sim;
  Outcome outcome;
  const char* error_has;  // a part of the error; "" for any non-empty (or none when sent)
  std::chrono::seconds bound;
  // Lifts the fault (retried cells): afterwards the message must go out once.
  bool liftable = false;
};

gsmsim::Options With(void (*set)(gsmsim::Options&)) {
  gsmsim::Options o;
  set(o);
  return o;
}

std::vector<Cell> Cells() {
  return {
      {"silent modem", With([](gsmsim::Options& o) { o.faults.silent = true; }), Outcome::kRetried,
       "", 20s, true},
      {"ERROR to AT+CMGS", With([](gsmsim::Options& o) { o.faults.error_for = {"AT+CMGS"}; }),
       Outcome::kRetried, "", 20s, true},
      {"ERROR to AT+CMGF", With([](gsmsim::Options& o) { o.faults.error_for = {"AT+CMGF"}; }),
       Outcome::kRetried, "", 20s, true},
      {"+CMS ERROR 500 after the body", With([](gsmsim::Options& o) { o.faults.cms_error = 500; }),
       Outcome::kFailed, "+CMS ERROR: 500", 20s},
      {"+CMS ERROR 331 (no network service)",
       With([](gsmsim::Options& o) { o.faults.cms_error = 331; }), Outcome::kRetried,
       "+CMS ERROR: 331", 20s, true},
      {"slow replies within the deadlines",
       With([](gsmsim::Options& o) { o.faults.reply_delay_ms = 300; }), Outcome::kSent, "", 40s},
      {"+CMGS after the body deadline",
       With([](gsmsim::Options& o) { o.faults.cmgs_delay_ms = 4000; }), Outcome::kUnknown, "", 20s},
      {"+CMGS reply lost", With([](gsmsim::Options& o) {
         o.faults.send_rules = {gsmsim::SendRule{1, 1, 0, 0, true}};
       }),
       Outcome::kUnknown, "", 20s},
      {"notification flood", With([](gsmsim::Options& o) { o.faults.flood_interval_ms = 20; }),
       Outcome::kSent, "", 40s},
      {"garbage on the line", With([](gsmsim::Options& o) {
         o.faults.flood_interval_ms = 50;
         o.faults.garbage = true;
       }),
       Outcome::kSent, "", 40s},
      {"wrong PIN", With([](gsmsim::Options& o) {
         o.sim = gsmsim::SimState::PinRequired;
         o.pin = "4321";
       }),
       Outcome::kRetried, "", 20s},
      {"registration denied",
       With([](gsmsim::Options& o) { o.registration = gsmsim::Registration::Denied; }),
       Outcome::kRetried, "not registered", 20s, true},
      {"port unplugged after the body", With([](gsmsim::Options& o) {
         o.faults.send_rules = {gsmsim::SendRule{.first = 1, .last = 1, .hangup = true}};
       }),
       Outcome::kUnknown, "", 20s},
      {"port unplugged before the prompt",
       With([](gsmsim::Options& o) { o.faults.hangup_after = 1; }), Outcome::kRetried, "", 20s,
       true},
  };
}

// The message back in (or still in) the queue with the error of an attempt:
// a failure in the dialogue before the message's turn leaves no signal, so
// the record is read, each look a Wait bounded by the server.
bool SeeRetry(MessagesClient& c, const std::string& id, Clock::time_point deadline,
              MessageView* seen) {
  while (Clock::now() < deadline) {
    if (CallError e = c.Wait(id, "sent", 200, seen)) return false;
    if (seen->state == "queued" && !seen->error.empty()) return true;
    if (seen->state != "queued" && seen->state != "sending") return false;
  }
  return false;
}

// A test-hooks server whose back-off and deadlines are short enough for a
// test to see retries and lost answers within seconds.
ServerConfig QuickRetries(int body_deadline_ms) {
  ServerConfig config;
  config.binary = TARVEL_TESTHOOKS_BINARY;
  config.server_env = {{"TARVELSMS_TEST_BACKOFF_MS", "300"},
                       {"TARVELSMS_TEST_COMMAND_DEADLINE_MS", "1000"},
                       {"TARVELSMS_TEST_BODY_DEADLINE_MS", std::to_string(body_deadline_ms)}};
  return config;
}

// Runs one cell; returns what went wrong ("" when nothing did).
std::string RunCell(const Cell& cell) {
  std::ostringstream bad;
  ServerConfig config = QuickRetries(2000);
  config.sim = cell.sim;
  ModemServer server(config);
  MessagesClient client(server.bus_address());
  client.WatchSignals();
  const auto start = Clock::now();
  const std::string text = std::string("cell: ") + cell.name;
  const std::string id = client.SubmitOrThrow(kNumber, text);

  MessageView m;
  if (cell.outcome == Outcome::kRetried) {
    if (!SeeRetry(client, id, start + cell.bound, &m)) {
      bad << "no retry seen within " << cell.bound.count() << " s; ";
    } else if (m.error.empty() || m.error.find(cell.error_has) == std::string::npos) {
      bad << "retry with error \"" << m.error << "\"; ";
    }
  } else {
    m = client.WaitOrThrow(id, "final", cell.bound);
    static constexpr const char* kWant[] = {"sent", "failed", "unknown", "queued"};
    const char* want = kWant[static_cast<int>(cell.outcome)];
    if (m.state != want) bad << "state " << m.state << " (" << m.error << "), not " << want << "; ";
    if (cell.outcome != Outcome::kSent && m.error.find(cell.error_has) == std::string::npos)
      bad << "error \"" << m.error << "\"; ";
  }
  const auto took = Clock::now() - start;
  if (took > cell.bound) {
    bad << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms; ";
  }

  // A lost or late +CMGS: let the simulator's late reply pass, then count.
  if (cell.outcome == Outcome::kUnknown) std::this_thread::sleep_for(4500ms);
  const std::size_t want_copies =
      cell.outcome == Outcome::kSent || cell.outcome == Outcome::kUnknown ? 1 : 0;
  if (server.sim().PartCopies(text) != static_cast<int>(want_copies))
    bad << server.sim().PartCopies(text) << " copies, not " << want_copies << "; ";

  // Still serving: the same record read back, the list answered.
  MessageView again;
  std::vector<std::string> ids;
  if (CallError e = client.Get(id, &again)) bad << "Get: " << e.name << " " << e.message << "; ";
  if (CallError e = client.List("", 0, &ids); e || ids.size() != 1)
    bad << "List: " << e.name << " " << ids.size() << " ids; ";

  if (cell.liftable) {
    gsmsim::Faults none;
    server.sim().SetFaults(none);
    server.sim().SetRegistration(gsmsim::Registration::Home);
    const MessageView after = client.WaitOrThrow(id, "final", 30s);
    if (after.state != "sent")
      bad << "after the fault: " << after.state << " " << after.error << "; ";
    if (server.sim().PartCopies(text) != 1)
      bad << "after the fault: " << server.sim().PartCopies(text) << " copies; ";
  } else if (cell.outcome == Outcome::kUnknown) {
    // Never sent again by itself, even once the modem answers again.
    gsmsim::Faults none;
    server.sim().SetFaults(none);
    const std::string next = client.SubmitOrThrow(kNumber, "after " + text);
    const MessageView n = client.WaitOrThrow(next, "final", 30s);
    if (n.state != "sent") bad << "the next message: " << n.state << " " << n.error << "; ";
    if (server.sim().PartCopies(text) != 1)
      bad << "the unknown part went out " << server.sim().PartCopies(text) << " times; ";
  }

  const std::string stderr_text = server.Stop();
  if (stderr_text.find("ERROR: AddressSanitizer") != std::string::npos ||
      stderr_text.find("runtime error") != std::string::npos) {
    bad << "sanitizer: " << stderr_text;
  }
  std::printf(
      "cell \"%s\": final state in %lld ms, whole cell %lld ms\n", cell.name,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  std::ostringstream out;
  if (!bad.str().empty()) out << cell.name << ": " << bad.str();
  return out.str();
}

TEST(MessagesFaultMatrix, EveryFaultEndsInAnAllowedStateWithinItsBoundAndNeverTwoCopies) {
  const std::vector<Cell> cells = Cells();
  std::vector<std::string> failures(cells.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        failures[i] = RunCell(cells[i]);
      } catch (const std::exception& e) {
        failures[i] = std::string(cells[i].name) + ": " + e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// Another process holds the write lock of ROZAzo.db: Submit is refused with
// Storage once the busy wait is over (nothing half-stored, nothing sent), the
// records stay readable meanwhile, and once the lock goes Submit works again.
TEST(MessagesStorageFaults, DatabaseLockedByAnotherProcessRefusesSubmitAndRecovers) {
  ServerConfig config;
  config.binary = TARVEL_TESTHOOKS_BINARY;
  ModemServer server(config);
  MessagesClient client(server.bus_address());
  const std::string first = client.SubmitOrThrow(kNumber, "before the lock");
  ASSERT_EQ(client.WaitOrThrow(first, "final", 30s).state, "sent");
  const std::string ini = server.install().ini_path();
  const std::string db = ini.substr(0, ini.rfind('/')) + "/ROZAzo.db";

  int to_child[2], from_child[2];
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  const pid_t locker = fork();
  ASSERT_GE(locker, 0);
  if (locker == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execl("/usr/bin/python3", "python3", "-c",
          "import sqlite3, sys\n"
          "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
          "c.execute('BEGIN EXCLUSIVE')\n"
          "print('locked', flush=True)\n"
          "sys.stdin.read()\n",
          db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  char buf[16] = {};
  ASSERT_GT(read(from_child[0], buf, sizeof buf - 1), 0);
  ASSERT_EQ(std::string(buf).rfind("locked", 0), 0u) << buf;

  std::string id;
  const auto start = Clock::now();
  const CallError refused = client.Submit(kNumber, "during the lock", {}, &id);
  EXPECT_EQ(refused.name, "TarvelSMSManager.Error.Storage") << refused.message;
  EXPECT_LT(Clock::now() - start, 10s);
  MessageView m;
  EXPECT_FALSE(client.Get(first, &m));
  EXPECT_EQ(m.state, "sent");

  close(to_child[1]);
  close(from_child[0]);
  int status = 0;
  ASSERT_EQ(waitpid(locker, &status, 0), locker);
  const std::string after = client.SubmitOrThrow(kNumber, "after the lock");
  EXPECT_EQ(client.WaitOrThrow(after, "final", 30s).state, "sent");
  EXPECT_EQ(server.sim().PartCopies("during the lock"), 0);
  EXPECT_EQ(server.sim().PartCopies("after the lock"), 1);
  std::vector<std::string> ids;
  EXPECT_FALSE(client.List("", 0, &ids));
  EXPECT_EQ(ids.size(), 2u);
  server.Stop();
}

// The server's directory (ROZAzo.ini, ROZAzo.db, ROZAzo.log) moved onto a
// tmpfs with a little room to spare, and a filler that takes the rest. No
// server runs before the first call, so the directory can move. Root only.
class SmallDisk {
 public:
  // False with the reason where no tmpfs can be mounted.
  bool Mount(const std::filesystem::path& dir, std::string* why) {
    namespace fs = std::filesystem;
    const fs::path saved = dir.parent_path() / "saved-bin";
    fs::create_directory(saved);
    std::uintmax_t used = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) used += e.file_size();
      fs::copy(e.path(), saved / e.path().filename(), fs::copy_options::copy_symlinks);
    }
    const std::string size = "size=" + std::to_string(used / 1024 + 2048) + "k";
    if (mount("tarvel-fulldisk", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      *why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return false;
    }
    dir_ = dir;
    for (const auto& e : fs::directory_iterator(saved))
      fs::copy(e.path(), dir / e.path().filename(), fs::copy_options::copy_symlinks);
    return true;
  }
  ~SmallDisk() {
    if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }
  // Writes until the disk refuses.
  bool Fill() {
    const int fd = open(Filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    return true;
  }
  void Free() { unlink(Filler().c_str()); }

 private:
  std::string Filler() const { return (dir_ / "filler").string(); }
  std::filesystem::path dir_;
};

// A full disk under ROZAzo.db: Submit is refused with Storage, the stored
// messages stay readable, and with room again Submit works and every message
// goes out once.
TEST(MessagesStorageFaults, FullDiskRefusesSubmitWithStorageAndRecovers) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ServerConfig config;
  config.binary = TARVEL_TESTHOOKS_BINARY;
  ModemServer server(config);
  SmallDisk disk;
  std::string why;
  if (!disk.Mount(std::filesystem::path(server.install().ini_path()).parent_path(), &why))
    GTEST_SKIP() << why;
  {
    MessagesClient client(server.bus_address());
    const std::string first = client.SubmitOrThrow(kNumber, "before the disk filled");
    ASSERT_EQ(client.WaitOrThrow(first, "final", 30s).state, "sent");
    ASSERT_TRUE(disk.Fill());

    // Large enough that its record cannot fit in a page already there.
    const std::string big(1500, 'y');
    bool refused = false;
    for (int i = 0; i < 20 && !refused; ++i) {
      std::string id;
      const CallError e = client.Submit(kNumber, big + std::to_string(i), {}, &id);
      refused = e.name == "TarvelSMSManager.Error.Storage";
      if (!refused) {
        ASSERT_FALSE(e) << e.name << ": " << e.message;
      }
    }
    EXPECT_TRUE(refused);
    MessageView m;
    EXPECT_FALSE(client.Get(first, &m));
    EXPECT_EQ(m.state, "sent");

    disk.Free();
    const std::string after = client.SubmitOrThrow(kNumber, "with room again");
    EXPECT_EQ(client.WaitOrThrow(after, "final", 60s).state, "sent");
    std::vector<std::string> ids;
    ASSERT_FALSE(client.List("", 0, &ids));
    for (const std::string& id : ids) {
      MessageView r;
      ASSERT_FALSE(client.Get(id, &r));
      EXPECT_EQ(client.WaitOrThrow(id, "final", 60s).state, "sent") << r.text.substr(0, 20);
      EXPECT_EQ(server.sim().PartCopies(r.text), 1) << r.text.substr(0, 20);
    }
  }
  server.Stop();
}

// The disk fills after Submit, while the message waits for the network: when
// its turn comes, the record that its part is being written cannot be
// stored, so the part is not written (the prompt is left with ESC) and the
// message stays queued, tried again after each back-off; once there is room
// it goes out exactly once.
TEST(MessagesStorageFaults, FullDiskWhileSendingHoldsThePartUntilItsRecordIsStoredThenSendsOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ServerConfig config = QuickRetries(2000);
  config.sim.registration = gsmsim::Registration::Denied;
  ModemServer server(config);
  SmallDisk disk;
  std::string why;
  if (!disk.Mount(std::filesystem::path(server.install().ini_path()).parent_path(), &why))
    GTEST_SKIP() << why;
  {
    MessagesClient client(server.bus_address());
    const std::string text = "sent once the disk has room";
    const std::string id = client.SubmitOrThrow(kNumber, text);
    MessageView m;
    ASSERT_TRUE(SeeRetry(client, id, Clock::now() + 20s, &m)) << m.state << " " << m.error;
    ASSERT_TRUE(disk.Fill());
    server.sim().SetRegistration(gsmsim::Registration::Home);

    // The prompt came and was left without the message, more than once.
    const auto deadline = Clock::now() + 20s;
    auto escapes = [&] {
      const std::string t = server.sim().Transcript();
      std::size_t n = 0;
      for (std::size_t at = t.find("<ESC>"); at != std::string::npos; at = t.find("<ESC>", at + 1))
        ++n;
      return n;
    };
    while (escapes() < 2 && Clock::now() < deadline) {
      ASSERT_FALSE(client.Wait(id, "sent", 200, &m)) << "the server stopped answering";
    }
    EXPECT_GE(escapes(), 2u);
    EXPECT_EQ(server.sim().PartCopies(text), 0);
    ASSERT_FALSE(client.Get(id, &m));
    EXPECT_EQ(m.state, "queued") << m.error;

    disk.Free();
    m = client.WaitOrThrow(id, "final", 30s);
    EXPECT_EQ(m.state, "sent") << m.error;
    EXPECT_EQ(server.sim().PartCopies(text), 1);
    EXPECT_EQ(m.references.size(), 1u);
  }
  server.Stop();
}

// The disk fills while part 1 of 2 is on the wire (its answer is slow): its
// acceptance cannot be stored. Part 2 waits until the store has taken it;
// with room again part 2 goes out once, and the record holds both
// references, part 1's among them.
TEST(MessagesStorageFaults, FullDiskBetweenPartsKeepsTheAcceptedPartsReferenceAndSendsEachOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ServerConfig config = QuickRetries(4000);
  config.sim.faults.send_rules = {gsmsim::SendRule{.first = 1, .last = 1, .delay_ms = 1500}};
  ModemServer server(config);
  SmallDisk disk;
  std::string why;
  if (!disk.Mount(std::filesystem::path(server.install().ini_path()).parent_path(), &why))
    GTEST_SKIP() << why;
  {
    MessagesClient client(server.bus_address());
    const std::string text(200, 'p');  // two parts
    const std::string id = client.SubmitOrThrow(kNumber, text);
    ASSERT_TRUE(server.sim().WaitForBodies(1, 20s));
    ASSERT_TRUE(disk.Fill());
    ASSERT_TRUE(server.sim().Outbox().empty()) << "part 1 answered before the disk filled";
    ASSERT_TRUE(server.sim().WaitForOutbox(1, 10s));

    // Held: the server's own bounded wait passes with part 2 not sent.
    MessageView m;
    ASSERT_FALSE(client.Wait(id, "sent", 2000, &m));
    EXPECT_EQ(m.state, "sending") << m.error;
    EXPECT_EQ(server.sim().Outbox().size(), 1u);

    disk.Free();
    m = client.WaitOrThrow(id, "final", 30s);
    EXPECT_EQ(m.state, "sent") << m.error;
    const std::vector<gsmsim::OutboxEntry> outbox = server.sim().Outbox();
    ASSERT_EQ(outbox.size(), 2u);
    EXPECT_EQ(server.sim().MessageCopies(text), 1);
    EXPECT_EQ(m.references, (std::vector<std::int32_t>{outbox[0].reference, outbox[1].reference}));
  }
  server.Stop();
}

}  // namespace
}  // namespace tarvel::proof
