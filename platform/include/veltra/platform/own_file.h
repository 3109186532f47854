#pragma once

// Opening and replacing the files the client keeps, in folders that may be shared with others:
// a link is never followed at the file's own name, and only a regular file of this user is used.

#include <string>

namespace veltra::platform {

enum class OwnFileMode {
  read,      // an existing file, read only
  append,    // writes go to the end; created owner-only when missing
  truncate,  // emptied after the checks; created owner-only when missing
};

// Opens a file (UTF-8 path) and returns a C runtime file descriptor (POSIX: the descriptor itself;
// Windows: one made with _open_osfhandle), or -1 with a reason. A link or reparse point at the
// path, anything but a regular file, a file of another user or one with other hard links is
// refused. A file opened for writing is made owner-only (POSIX: mode 0600).
int openOwnFile(const std::string& path, OwnFileMode mode, std::string* error);

// Writes `bytes` to a new owner-only file beside `path`, checks that every byte reached it
// (and with `sync` that it reached the disk), then puts it in the place of `path`. A failure at
// any step removes the new file and leaves `path` as it was. An existing `path` that is not a
// regular file of this user is not replaced.
bool replaceOwnFile(const std::string& path, const std::string& bytes, bool sync, std::string* error);

// True when `folder` is a real folder (no link) of this user that no other user can write to.
bool isPrivateFolder(const std::string& folder);

}  // namespace veltra::platform
