#include "settings/settings.h"

#include <QDir>

#include <utility>

// As the bridge finds its own file.
QString UserConfigFolder() {
  const QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  return QDir::isAbsolutePath(base) ? base : QDir::homePath() + QStringLiteral("/.config");
}

AppSettings::AppSettings(QObject* parent)
    : AppSettings(UserConfigFolder() + QStringLiteral("/talvanne/talvanne.conf"), parent) {}

AppSettings::AppSettings(const QString& file, QObject* parent)
    : QObject(parent), store_(std::make_unique<QSettings>(file, QSettings::IniFormat)) {}

void AppSettings::write() {
  store_->sync();
  for (const QString& key : std::exchange(changedKeys_, {})) emit changed(key);
}
