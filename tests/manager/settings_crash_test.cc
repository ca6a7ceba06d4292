// A process that saves the settings in a loop is killed with SIGKILL, again and
// again; after every kill the file must hold either the old or the new
// settings, whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "manager_fixture.h"

namespace tarvel {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr int kKills = 50;

struct Settings {
  std::u16string port, init;
  std::int32_t baud;
};
const Settings kA{u"/dev/ttyUSB0", u"AT+CMEE=1;AT+A", 9600};
const Settings kB{u"/dev/serial/by-id/usb-Modem_B-if00", u"AT+CMEE=2;AT+BBBBBBBBBBBBBBBB", 115200};

class SettingsCrashTest : public testing::ManagerTest {
 protected:
  void Apply(const Settings& s) {
    m->Port = s.port;
    m->Baudrate = s.baud;
    m->ModemProfiles[0].Init = s.init;
  }
  // Never returns: saves A and B by turns and reports each save with one byte
  // ('s', or 'F' for a failed save) on `progress`.
  [[noreturn]] void SaveForever(int progress) {
    for (unsigned n = 0;; ++n) {
      Apply(n % 2 == 0 ? kA : kB);
      const char mark = m->SaveSettings() == S_OK ? 's' : 'F';
      if (write(progress, &mark, 1) != 1) _exit(2);
    }
  }
};

TEST_F(SettingsCrashTest, KilledSaverLeavesOldOrNewFileWhole) {
  // A large block of content the server does not own makes each write long
  // enough for kills to land inside it.
  std::string file = "; ROZAzo settings\n";
  for (int i = 0; i < 4000; ++i)
    file += "; comment line " + std::to_string(i) + " kept as it was\n";
  file += "[General]\nCurrent Modem=Generic\n[Generic]\nCR=2\nInit=ATZ\n";
  LoadFrom(file);
  ASSERT_EQ(m->ModemProfiles.size(), 1u);
  Apply(kA);
  ASSERT_EQ(m->SaveSettings(), S_OK);
  const std::string text_a = ReadFile(ini_path());
  Apply(kB);
  ASSERT_EQ(m->SaveSettings(), S_OK);
  const std::string text_b = ReadFile(ini_path());
  ASSERT_NE(text_a, text_b);

  int saw_a = 0, saw_b = 0;
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fds[0]);
      SaveForever(pipe_fds[1]);
    }
    close(pipe_fds[1]);
    // Let a varying number of saves complete, so the kill lands at different
    // points of the save that follows.
    const int saves = 1 + kill_no % 4;
    for (int i = 0; i < saves; ++i) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "no progress from the saver";
      char mark = 0;
      ASSERT_EQ(read(pipe_fds[0], &mark, 1), 1);
      ASSERT_EQ(mark, 's') << "a save failed in the saver";
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string now = ReadFile(ini_path());
    ASSERT_TRUE(now == text_a || now == text_b)
        << "after kill " << kill_no << ": " << now.size() << " bytes";
    saw_a += now == text_a ? 1 : 0;
    saw_b += now == text_b ? 1 : 0;

    // And it parses back to one of the two, all fields agreeing.
    auto fresh = MakeManager();
    fresh->IniFilePath = ToUtf16(ini_path());
    ASSERT_EQ(fresh->LoadSettings(), S_OK);
    const Settings& expect = now == text_a ? kA : kB;
    EXPECT_EQ(fresh->Port, expect.port);
    EXPECT_EQ(fresh->Baudrate, expect.baud);
    ASSERT_EQ(fresh->ModemProfiles.size(), 1u);
    EXPECT_EQ(fresh->ModemProfiles[0].Init, expect.init);
  }
  // A kill between creating the temporary file and renaming it leaves that
  // temporary file behind; it never replaces the settings.
  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    leftovers += e.path().filename() != "ROZAzo.ini" ? 1 : 0;
  }
  RecordProperty("file_a", saw_a);
  RecordProperty("file_b", saw_b);
  RecordProperty("temporary_files_left", leftovers);
}

}  // namespace
}  // namespace tarvel
