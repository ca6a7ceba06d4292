// Small file operations of registration, with errno turned into HRESULTs.
#pragma once

#include <string>
#include <string_view>

#include "common/hresult.h"

namespace tarvel::server {

// errno as clients see it: the Win32-style number inside an HRESULT. A name
// already taken on the bus (EEXIST) is ERROR_ALREADY_EXISTS.
HRESULT HResultFromErrno(int err);

// Creates `dir` and its missing parents with mode 0755.
HRESULT MakeDirectories(const std::string& dir);
// Reads the whole file. A missing file is S_OK with *exists false.
HRESULT ReadWholeFile(const std::string& path, std::string* text, bool* exists);
// Replaces `path` with `text` (mode 0644) through a temporary file in the same
// directory renamed over it, so that a crash leaves the old or the new file.
// The directory is created if need be.
HRESULT WriteFileAtomically(const std::string& path, std::string_view text);
// Removes the file; a file that is not there is S_OK.
HRESULT RemoveFile(const std::string& path);

}  // namespace tarvel::server
