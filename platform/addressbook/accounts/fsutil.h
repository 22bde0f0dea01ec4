// Small file helpers of the accounts library.
#pragma once

#include <string>
#include <sys/types.h>

namespace ab::accounts {

// Reads a whole file. False with *error empty when the file does not exist,
// with the reason otherwise.
bool readFile(const std::string& path, std::string& out, std::string* error);

// Makes the folders above `path` (mode 0700 for new ones).
bool makeParentFolders(const std::string& path, std::string* error);

// Writes `data` to a temporary file beside `path`, syncs it and renames it
// over `path`, so readers see the old file or the new one, never a part.
// Answers "" or the reason.
std::string writeFileAtomically(const std::string& path, const std::string& data, mode_t mode);

}  // namespace ab::accounts
