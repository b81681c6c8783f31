#include "recording/output_file.h"

#include "files/private_files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace {
// A new file, or -1 with errno set; never opens an existing one, nor through a link.
int CreateNewFile(int folder, const std::string& name) {
  int fd;
  do fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::string Refusal(const std::string& path, int error) { return "Cannot create file " + path + ": " + std::strerror(error); }
}  // namespace

TOutputFile::~TOutputFile() { ::close(FFd); }

std::size_t TOutputFile::Write(const void* data, std::size_t length, int* error) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  // One write normally takes the whole block; a short one is followed by another, which either takes the
  // rest or says why it cannot (a full disk reports itself only on the write after the short one).
  while (written < length) {
    const ssize_t n = ::write(FFd, bytes + written, length - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      *error = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  return written;
}

namespace {
// The set in one place, or the reason it cannot be there.
std::string TryPlace(const TRecordingPlace& place, const std::string& extension, TRecordingSet& set) {
  const auto [below, base] = SplitOf(place.name);
  set.folderPath = place.folder + (below.empty() ? std::string() : below + "/");
  const std::string firstPath = set.folderPath + base + "-mic." + extension;
  // Every file of the set, with a counter, must be reachable by its path (players, file managers, the
  // command after): a deeper name is not taken.
  if (set.folderPath.size() + base.size() + sizeof "-9999-transcript.vtt" > PATH_MAX)
    return Refusal(firstPath, ENAMETOOLONG);
  files::CreatePrivateDirectories(place.folder);  // the folder itself may have gone since the start
  const UniqueFd top = files::OpenFolder(place.folder);
  if (!top) return Refusal(firstPath, errno);
  int error = 0;
  set.folder = files::EnterFolders(top.get(), below, &error);
  if (!set.folder) return Refusal(firstPath, error);
  // A name found free can still be taken before its file is made: the next free one is looked for then.
  for (int attempt = 0; attempt < kMostNameAttempts; ++attempt) {
    set.base = FreeSetBase(set.folder.get(), base, extension);
    if (set.base.empty()) return "Cannot create file " + firstPath + ": every numbered name is taken";
    const std::string mic = set.base + "-mic." + extension, rec = set.base + "-rec." + extension;
    const int micFd = CreateNewFile(set.folder.get(), mic);
    if (micFd < 0) {
      if (errno == EEXIST) continue;
      return Refusal(set.folderPath + mic, errno);
    }
    set.mic = std::make_unique<TOutputFile>(micFd, set.folderPath + mic);
    const int recFd = CreateNewFile(set.folder.get(), rec);
    if (recFd < 0) {
      const int recError = errno;
      set.mic.reset();
      ::unlinkat(set.folder.get(), mic.c_str(), 0);  // ours, just created and empty
      if (recError == EEXIST) continue;
      return Refusal(set.folderPath + rec, recError);
    }
    set.rec = std::make_unique<TOutputFile>(recFd, set.folderPath + rec);
    return std::string();
  }
  return "Cannot create file " + firstPath + ": every free name was taken meanwhile";
}
}  // namespace

TRecordingSet CreateRecordingSet(const std::vector<TRecordingPlace>& places, const std::string& extension,
                                 std::vector<std::string>* refusals) {
  std::string refusal = "no place to record to";
  for (std::size_t k = 0; k < places.size(); ++k) {
    TRecordingSet set;
    refusal = TryPlace(places[k], extension, set);
    if (refusal.empty()) {
      set.place = k;
      return set;
    }
    if (refusals) refusals->push_back(refusal);
  }
  throw std::runtime_error(refusal);
}
