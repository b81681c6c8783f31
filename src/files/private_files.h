#pragma once
// Files inside a folder the recorder writes to, reached without ever following a link: each folder on the
// way is opened (or made, 0700) by name inside the one before it with O_NOFOLLOW|O_DIRECTORY, each file is
// opened with O_NOFOLLOW. A link where a folder or a file would be is refused, never followed, so nothing
// outside the folder is ever written through a name in it.

#include "audio/unique_fd.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace files {

// Creates the directory and every missing parent, each 0700 (the person chose this path: links on the way
// are theirs and followed). Returns 0, or the error number of the step that failed.
int CreatePrivateDirectories(const std::string& path);

// The folder at `path`, as the person named it; invalid with errno set when it is not one.
UniqueFd OpenFolder(const std::string& path);

// The folders of `relative` ("2025-03/Alice") below `top`, entered one by one and made (0700) where
// missing, never through a link. Invalid with *error set (ELOOP or ENOTDIR for a link or a file in the way).
UniqueFd EnterFolders(int top, std::string_view relative, int* error);

// A file's folder, opened, and its name in it. A path below `root` is reached from `root` through its
// folders without following a link (none made); any other path's folder is opened as named.
struct Place {
  UniqueFd folder;
  std::string name;
  int error = 0;
};
Place PlaceOf(const std::string& root, const std::string& path);

// Whether the folder has an entry of that name, of any kind (a link, even a dangling one, included).
bool Exists(int folder, const std::string& name);

// Writes `bytes` as `name` in the folder so that a reader (or a kill at any moment) sees the old file whole
// or the new one: a new private temporary beside it (O_CREAT|O_EXCL|O_NOFOLLOW, 0600), synced, renamed to
// the name, the folder synced. With `replace` false the name is taken only where it is free (EEXIST).
// Returns 0 or the error number.
int WriteAtomically(int folder, const std::string& name, std::string_view bytes, bool replace);

// A regular file's content, of at most `most` bytes, never read through a link. nullopt with *error set
// (ENOENT where there is none, ELOOP for a link, EFBIG when larger).
std::optional<std::string> ReadWithoutLinks(int folder, const std::string& name, std::size_t most, int* error);

// Renames `from` in one folder to `to` in another only where `to` is free (EEXIST); returns 0 or errno.
int RenameNew(int fromFolder, const std::string& from, int toFolder, const std::string& to);

}  // namespace files
