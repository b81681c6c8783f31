#include "settings/personal_folder.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

namespace {
// XDG_MUSIC_DIR's folder from the lines of user-dirs.dirs, "$HOME/…" or absolute; empty where the file
// names none, names one it may not ("Music" alone) or names the home folder itself (the music folder
// turned off).
QString MusicFolder(const QString& home, QTextStream& lines) {
  QString folder;
  while (!lines.atEnd()) {
    const QString line = lines.readLine().trimmed();
    if (!line.startsWith(QLatin1String("XDG_MUSIC_DIR="))) continue;
    QString value = line.mid(int(sizeof "XDG_MUSIC_DIR=") - 1);
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')) value = value.mid(1, value.size() - 2);
    value.replace(QLatin1String("\\\""), QLatin1String("\"")).replace(QLatin1String("\\\\"), QLatin1String("\\"));
    if (value == QLatin1String("$HOME") || value.startsWith(QLatin1String("$HOME/")))
      folder = home + value.mid(5);
    else if (value.startsWith(u'/'))
      folder = value;
  }  // a later line replaces an earlier one, as when the shell reads the file
  folder = QDir::cleanPath(folder);
  return folder == QDir::cleanPath(home) ? QString() : folder;
}
}  // namespace

QString PersonalRecordingsFolder(const QString& home, const QString& configHome) {
  const QString config = QDir::isAbsolutePath(configHome) ? configHome : home + QLatin1String("/.config");
  QFile file(config + QLatin1String("/user-dirs.dirs"));
  QString music;
  if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    QTextStream lines(&file);
    music = MusicFolder(home, lines);
  }
  return QDir::cleanPath((music.isEmpty() ? home : music) + QLatin1String("/Calls"));
}
