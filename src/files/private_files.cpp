#include "files/private_files.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {
namespace {
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Temporary names tried before a write gives up: each taken one (a planted file or link) is passed over.
constexpr int kMostTemporaryNames = 64;

template <class Call>
auto Retried(Call call) {
  decltype(call()) result;
  do result = call();
  while (result < 0 && errno == EINTR);
  return result;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = Retried([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TemporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return '.' + name + ".new-" + std::to_string(::getpid()) + '-' + std::to_string(counter++);
}
}  // namespace

int CreatePrivateDirectories(const std::string& path) {
  int failure = 0;
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // An existing one stays as it is; the error that counts is the first one of a step that made nothing.
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST && failure == 0) failure = errno;
    if (slash == std::string::npos) break;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
  return failure != 0 ? failure : errno;
}

UniqueFd OpenFolder(const std::string& path) {
  return UniqueFd(Retried([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

UniqueFd EnterFolders(int top, std::string_view relative, int* error) {
  UniqueFd current(Retried([&] { return ::fcntl(top, F_DUPFD_CLOEXEC, 0); }));
  while (current && !relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EACCES;
      current.reset();
      break;
    }
    if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      current.reset();
      break;
    }
    // A link in the way: O_NOFOLLOW refuses it (ELOOP), a file there O_DIRECTORY (ENOTDIR).
    current = UniqueFd(Retried([&] { return ::openat(current.get(), part.c_str(), kFolderFlags); }));
  }
  if (!current && error) *error = errno;
  return current;
}

Place PlaceOf(const std::string& root, const std::string& path) {
  Place place;
  const std::size_t slash = path.rfind('/');
  place.name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string top = root.empty() || root.back() == '/' ? root : root + '/';
  if (!top.empty() && folder.compare(0, top.size(), top) == 0) {
    const UniqueFd rootFolder = OpenFolder(top);
    if (!rootFolder) {
      place.error = errno;
      return place;
    }
    // Below the root nothing is made: a card's folder exists, or the card is not there.
    const std::string below = folder.substr(top.size());
    UniqueFd current(Retried([&] { return ::fcntl(rootFolder.get(), F_DUPFD_CLOEXEC, 0); }));
    for (std::size_t at = 0; current && at < below.size();) {
      const std::size_t end = below.find('/', at);
      const std::string part = below.substr(at, end - at);
      at = end == std::string::npos ? below.size() : end + 1;
      if (part.empty() || part == ".") continue;
      current = UniqueFd(part == ".." ? (errno = EACCES, -1)
                                      : Retried([&] { return ::openat(current.get(), part.c_str(), kFolderFlags); }));
    }
    if (!current) place.error = errno;
    place.folder = std::move(current);
    return place;
  }
  place.folder = OpenFolder(folder);
  if (!place.folder) place.error = errno;
  return place;
}

bool Exists(int folder, const std::string& name) {
  struct stat status {};
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int WriteAtomically(int folder, const std::string& name, std::string_view bytes, bool replace) {
  std::string temporary;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kMostTemporaryNames; ++tries) {
    temporary = TemporaryName(name);
    fd = Retried([&] {
      return ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  const UniqueFd file(fd);
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int error = written ? 0 : errno;
  if (written) {
    // renameat replaces a link at the name itself, never what it points to.
    if (replace)
      error = ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
    else
      error = RenameNew(folder, temporary, folder, name);
  }
  if (error != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return error;
  }
  // The rename itself is kept only once the folder is synced.
  ::fsync(folder);
  return 0;
}

std::optional<std::string> ReadWithoutLinks(int folder, const std::string& name, std::size_t most, int* error) {
  const UniqueFd file(Retried([&] { return ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    if (error) *error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = Retried([&] { return ::read(file.get(), buffer, sizeof buffer); });
    if (n < 0) {
      if (error) *error = errno;
      return std::nullopt;
    }
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > most) {
      if (error) *error = EFBIG;
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

int RenameNew(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // A file system that cannot rename so (EINVAL: some network ones) gets a link under the new name, which
  // never replaces either, and the old name removed.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0) return errno;
  ::unlinkat(fromFolder, from.c_str(), 0);
  return 0;
}

}  // namespace files
