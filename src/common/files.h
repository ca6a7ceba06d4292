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

// Replaces the file with `text` so that a crash at any moment leaves either
// the old or the new contents: the text goes to a temporary file beside the
// file, is fsync'd, renamed over it, and the directory is fsync'd. A symbolic
// link is followed: the link stays and its target is replaced, beside itself.
// On failure the temporary file is removed and the old file is untouched.
Win32Code WriteFileAtomically(const std::string& path, std::string_view text,
                              const FileWriteOptions& options = {});

// Creates `dir` and its missing parents with mode 0755; an existing directory
// is success, an existing file in its place is not.
Win32Code MakeDirectories(const std::string& dir);

// Removes the file; a file that is not there is success.
Win32Code RemoveFile(const std::string& path);

// The directory of the running executable (from /proc/self/exe), with a
// trailing "/"; empty if it cannot be read.
std::string ExecutableDirectory();

}  // namespace tarvel
