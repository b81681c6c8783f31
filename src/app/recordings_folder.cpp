/*
 * Works out the folder for recordings: the chosen one if it can be made and written, else the
 * designed one along with a message saying why. Paths end up as bytes with a trailing '/', so a
 * file name can be appended directly.
 */
#include "app/recordings_folder.h"

#include "recording/output_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {
// The running program's file as the bytes of its path. Qt's file-name codec cannot hold every such name
// (a folder "caf\xe9" would come back as "caf\xef\xbf\xbd"): the path is never taken through a QString.
std::string RunningProgramFile() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  // readlink() adds no NUL and cuts a long path silently, so a result that fills the buffer may be
  // incomplete and is not used.
  if (length > 0 && static_cast<std::size_t>(length) < sizeof path) return std::string(path, length);
  return QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
}
}  // namespace

std::string DesignedRecordingsFolder(const QString& programFile) {
  const std::string program = programFile.isEmpty()
                                  ? RunningProgramFile()
                                  : QFile::encodeName(QFileInfo(programFile).absoluteFilePath()).toStdString();
  // Keeps everything up to the last '/': "/opt/t/talvanne" gives "/opt/t/files/".
  return program.substr(0, program.rfind('/') + 1) + "files/";
}

RecordingsFolder ResolveRecordingsFolder(const std::string& designed, const QString& chosenSetting) {
  if (chosenSetting.isEmpty()) return {designed, {}};
  QString folder = chosenSetting;
  // Only "~" itself and "~/" mean the home folder; "~x" is taken as a relative name within it.
  if (folder == u'~' || folder.startsWith(QLatin1String("~/")))
    folder = QDir::homePath() + folder.mid(1);
  else if (!QDir::isAbsolutePath(folder))
    folder = QDir::homePath() + u'/' + folder;
  std::string chosen = QFile::encodeName(QDir::cleanPath(folder)).toStdString();
  // cleanPath() drops a trailing '/' except for the root, so it is added back.
  if (chosen.back() != '/') chosen += '/';
  // Creating a file in a folder needs both write and search permission, and an existing folder may
  // lack either.
  if (CreatePrivateDirectories(chosen) && ::access(chosen.c_str(), W_OK | X_OK) == 0) return {chosen, {}};
  return {designed, "The recordings folder " + chosen + " cannot be made or written: " + std::strerror(errno) +
                        ". The recordings go to " + designed + " instead."};
}

QString DemoRecordingsFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/talvanne/demo");
}
