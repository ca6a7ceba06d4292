// Whole-file reads and atomic replacement, on a private directory.
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tarvel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Keeps the permission, set-id and sticky bits of st_mode and drops the file type, so the result
// compares with a plain octal mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Counts every entry below dir, subdirectories included, so a leftover temporary file or directory
// shows up in the count.
std::size_t EntriesIn(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
  return n;
}

// Each case runs in a fresh directory: without options a new file gets 0600 and a replaced one
// keeps its mode; with force_mode the mode asked for wins either way.
TEST(Files, ReplacementKeepsTheOwnersModeUnlessForced) {
  FileWriteOptions forced;
  forced.mode = 0644;
  forced.force_mode = true;
  const struct {
    const char* name;
    FileWriteOptions options;
    mode_t before;  // 0: no file yet
    mode_t want;
  } cases[] = {
      {"NewFileGetsThePrivateDefault", {}, 0, 0600},
      {"ReplacedFileKeepsItsMode", {}, 0640, 0640},
      {"NewFileGetsTheModeAsked", forced, 0, 0644},
      {"ForcedModeOverridesTheFiles", forced, 0600, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("f");
    if (c.before != 0) {
      WriteFile(path, "old\n");
      ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    }
    ASSERT_EQ(WriteFileAtomically(path, "new\n", c.options), 0);
    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_EQ(ModeOf(path), c.want);
    EXPECT_EQ(EntriesIn(dir.path()), 1u) << "a temporary file was left";
  }
}

// Writing through a link must replace the file it points to, keep the link itself and the target's
// 0640 mode, and leave exactly two entries, link and target, with no temporary file.
TEST(Files, ThroughASymbolicLinkTheTargetIsReplacedAndTheLinkStays) {
  TempDir dir;
  const std::string path = dir.File("ROZAzo.ini");
  const std::string link = dir.File("link.ini");
  WriteFile(path, "old\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(WriteFileAtomically(link, "through link\n"), 0);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(path), "through link\n");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(EntriesIn(dir.path()), 2u);
}

// Without make_directories a missing parent gives kFileNotFound and leaves nothing behind; with it
// the parents are made with mode 0755.
TEST(Files, MissingDirectoryFailsCleanlyUnlessAskedToMakeIt) {
  TempDir dir;
  const std::string path = dir.File("a/b/f");
  EXPECT_EQ(WriteFileAtomically(path, "x"), win32::kFileNotFound);
  EXPECT_EQ(EntriesIn(dir.path()), 0u);

  FileWriteOptions make;
  make.make_directories = true;
  ASSERT_EQ(WriteFileAtomically(path, "x", make), 0);
  EXPECT_EQ(ReadFile(path), "x");
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0755u);

  // A file where a directory should be is refused, not replaced.
  WriteFile(dir.File("plain"), "keep");
  EXPECT_NE(WriteFileAtomically(dir.File("plain/f"), "x", make), 0);
  EXPECT_EQ(ReadFile(dir.File("plain")), "keep");
}

// For a missing file ReadWholeFile returns kFileNotFound and clears the output, while RemoveFile
// counts it as done and returns 0.
TEST(Files, ReadAndRemoveTellAMissingFileApart) {
  TempDir dir;
  const std::string path = dir.File("f");
  std::string text = "stale";
  EXPECT_EQ(ReadWholeFile(path, &text), win32::kFileNotFound);
  EXPECT_EQ(text, "");
  EXPECT_EQ(RemoveFile(path), 0);

  const std::string big(100000, 'x');  // more than one read
  WriteFile(path, big);
  EXPECT_EQ(ReadWholeFile(path, &text), 0);
  EXPECT_EQ(text, big);
  EXPECT_EQ(ReadWholeFile(dir.path(), &text), win32::kGenFailure);  // a directory: EISDIR
  EXPECT_EQ(RemoveFile(path), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

// ExecutableDirectory must be absolute and end in a slash, so appending the running program's
// short name gives an executable file.
TEST(Files, ExecutableDirectoryHoldsThisTest) {
  const std::string dir = ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(access((dir + program_invocation_short_name).c_str(), X_OK), 0);
}

}  // namespace
}  // namespace tarvel
