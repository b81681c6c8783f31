#include "settings/settings.h"

#include <QDir>

// As the bridge finds its own file.
QString UserConfigFolder() {
  const QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  return QDir::isAbsolutePath(base) ? base : QDir::homePath() + QStringLiteral("/.config");
}

AppSettings::AppSettings(QObject* parent)
    : AppSettings(UserConfigFolder() + QStringLiteral("/talvanne/talvanne.conf"), parent) {}

AppSettings::AppSettings(const QString& file, QObject* parent)
    : QObject(parent), store_(std::make_unique<QSettings>(file, QSettings::IniFormat)) {}
