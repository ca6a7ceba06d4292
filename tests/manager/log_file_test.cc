/*
 * Tests the log helpers on a private directory: FormatLogLine stamps a message, OpenLogFile opens
 * the log, and WriteLogLine appends through a descriptor it may set to -1. Before appending, a log
 * longer than kLogTrimThreshold is cut to the text after the first LF in its last kLogKeptTail
 * bytes. A fixed LocalTime gives every line the same stamp.
 */
#include "manager/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tarvel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Fields run year, month, day, hour, minute, second and print as month/day/year, so this stamps
// 03/05/2012.
constexpr LocalTime kTime{2012, 3, 5, 14, 7, 9};
const std::string kStamped = "(03/05/2012 14:07:09) new\r\n";

class LogFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.File("ROZAzo.log");

  // Writes `contents` as the existing log, then logs "new" through a fresh handle.
  std::string LogOnto(const std::string& contents) {
    WriteFile(path, contents);
    int fd = OpenLogFile(path);
    EXPECT_GE(fd, 0);
    WriteLogLine(fd, path, kTime, "new");
    EXPECT_GE(fd, 0);
    close(fd);
    return ReadFile(path);
  }
};

TEST_F(LogFileTest, StampUsesMonthDayYearAndZeroPadding) {
  EXPECT_EQ(FormatLogLine({2012, 5, 3, 9, 5, 3}, "Info: x"), "(05/03/2012 09:05:03) Info: x\r\n");
  // The message ends at its first NUL, so "cut\0here" logs only "cut".
  EXPECT_EQ(FormatLogLine(kTime, std::string_view("cut\0here", 8)), "(03/05/2012 14:07:09) cut\r\n");
}

TEST_F(LogFileTest, ExistingLogIsContinuedAndCreatedPrivate) {
  EXPECT_EQ(LogOnto("old\r\n"), "old\r\n" + kStamped);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  unlink(path.c_str());
  int fd = OpenLogFile(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, FileOfExactlyThresholdIsNotTrimmed) {
  std::string big(kLogTrimThreshold, 'a');
  big[100] = '\n';
  std::string after = LogOnto(big);
  EXPECT_EQ(after.size(), big.size() + kStamped.size());
}

TEST_F(LogFileTest, OneByteOverThresholdTrimsToTailAfterFirstLF) {
  std::string big(kLogTrimThreshold + 1, 'a');
  const std::size_t tail_start = big.size() - kLogKeptTail;
  // The kept tail starts at size - kLogKeptTail; its first LF at offset 10 means the kept text
  // starts at offset 11, and the LF at 500 stays inside it.
  big[tail_start + 10] = '\n';     // first LF in the kept tail
  big[tail_start + 500] = '\n';
  std::string after = LogOnto(big);
  std::string expected = big.substr(tail_start + 11) + kStamped;
  EXPECT_EQ(after.size(), expected.size());
  EXPECT_EQ(after, expected);
  EXPECT_LE(after.size() - kStamped.size(), static_cast<std::size_t>(kLogKeptTail - 1));
}

// A tail with no LF, or with the LF as its last byte, leaves nothing to keep, so only the new line
// remains.
TEST_F(LogFileTest, TailWithoutLFOrWithLFLastLeavesOnlyTheNewLine) {
  std::string no_lf(kLogTrimThreshold + 7, 'b');
  EXPECT_EQ(LogOnto(no_lf), kStamped);
  std::string lf_last(kLogTrimThreshold + 7, 'c');
  lf_last.back() = '\n';
  EXPECT_EQ(LogOnto(lf_last), kStamped);
}

TEST_F(LogFileTest, UnsetHandleWritesNothing) {
  int fd = -1;
  WriteLogLine(fd, path, kTime, "dropped");
  EXPECT_EQ(fd, -1);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The trim must re-create the file at the path; with a directory there, WriteLogLine sets fd to
// -1, later calls write nothing, and the renamed original keeps its bytes.
TEST_F(LogFileTest, FailedRecreationTurnsLoggingOff) {
  std::string big(kLogTrimThreshold + 1, 'd');
  WriteFile(path, big);
  int fd = OpenLogFile(path);
  ASSERT_GE(fd, 0);
  // The path now names a directory, so the log cannot be re-created.
  const std::string moved = dir.File("moved.log");
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  WriteLogLine(fd, path, kTime, "lost");
  EXPECT_EQ(fd, -1);
  WriteLogLine(fd, path, kTime, "also lost");
  EXPECT_EQ(ReadFile(moved), big);
}

}  // namespace
}  // namespace tarvel
