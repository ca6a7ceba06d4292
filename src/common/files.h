// Whole-file reads and writes, and the few other file operations the server
// needs, with errno mapped to the Win32-style numbers clients see.
//
// Every function returns 0 or a Win32Code from Win32CodeFromErrno. None of
// them throws or logs. Descriptors are O_CLOEXEC and closed on every path out.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/hresult.h"

namespace tarvel {

// How WriteFileAtomically treats the file and its directory. A struct, so that
// a caller can ask for a stricter rule without a second writer.
struct FileWriteOptions {
  // The mode of a file that does not exist yet. A file being replaced keeps
  // its own mode (the settings may hold a SIM PIN: the owner chose who reads
  // it) and, where we may, its owner; unless `force_mode`, which gives it
  // `mode` too.
  mode_t mode = 0600;
  bool force_mode = false;
  // Creates the missing directories of the path (mode 0755) first.
  bool make_directories = false;
};

// Reads the whole file into *text. A file that is not there is 2.
Win32Code ReadWholeFile(const std::string& path, std::string* text);
// Reads what is left of an open file into *text.
Win32Code ReadWholeFd(int fd, std::string* text);

// Opens `path` with `flags` (O_CREAT with `mode` if asked) only when it is a
// regular file: never through a symbolic link (O_NOFOLLOW) and never blocking
// on a FIFO or a device (O_NONBLOCK, then fstat). A link, a FIFO, a device or
// a directory is 5 (access denied). *fd is the descriptor, O_CLOEXEC, in
// blocking mode; -1 on failure.
Win32Code OpenRegularFile(const std::string& path, int flags, mode_t mode, int* fd);

// True when something other than a regular file lies at `path` (lstat).
bool IsOtherThanRegularFile(const std::string& path);

// Replaces the file with `text` so that a crash at any moment leaves either
// the old or the new contents: the text goes to a temporary file beside the
// file, is fsync'd, renamed over it, and the directory is fsync'd. A symbolic
// link is followed: the link stays and its target is replaced, beside itself.
// On failure the temporary file is removed and the old file is untouched.
// The temporary file is flock'ed while it exists, so that
// RemoveStaleTemporaries never takes the one of a save under way.
Win32Code WriteFileAtomically(const std::string& path, std::string_view text,
                              const FileWriteOptions& options = {});

// Creates `dir` and its missing parents with mode 0755; an existing directory
// is success, an existing file in its place is not.
Win32Code MakeDirectories(const std::string& dir);

// Removes the temporary files that saves of `path` killed half-way left
// behind ("<name>.tmp-XXXXXX" beside it, regular files only), except those a
// save under way holds locked. Failures are ignored: the next call tries again.
void RemoveStaleTemporaries(const std::string& path);

// Removes the file; a file that is not there is success.
Win32Code RemoveFile(const std::string& path);

// The directory of the running executable (from /proc/self/exe), with a
// trailing "/"; empty if it cannot be read.
std::string ExecutableDirectory();

}  // namespace tarvel
