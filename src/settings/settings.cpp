#include "settings/settings.h"

#include <QDir>

#include <utility>

namespace {
// As the bridge finds its own file: XDG_CONFIG_HOME where it is an absolute path, else ~/.config.
QString UserSettingsFile() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/talvanne/talvanne.conf");
}
}  // namespace

AppSettings::AppSettings(QObject* parent) : AppSettings(UserSettingsFile(), parent) {}

AppSettings::AppSettings(const QString& file, QObject* parent)
    : QObject(parent), store_(std::make_unique<QSettings>(file, QSettings::IniFormat)) {}

void AppSettings::write() {
  store_->sync();
  for (const QString& key : std::exchange(changedKeys_, {})) emit changed(key);
}
