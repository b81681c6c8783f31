#pragma once
// The recorder's settings, kept in one file: $XDG_CONFIG_HOME/talvanne/talvanne.conf (~/.config/... where
// that is not set). Each setting is declared once, here, with its default; the defaults are the recorder's
// behaviour without a settings file.

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

template <class T>
struct Setting {
  const char* key;
  T defaultValue;
};

namespace settings {
// Empty: the folder "files" beside the program file.
inline const Setting<QString> recordingsFolder{"recordings/folder", QString()};
// "ogg" or "mp3"; a mode on the command line wins.
inline const Setting<QString> defaultMode{"recordings/mode", QStringLiteral("ogg")};
// Empty: the names "<yyyymmddhhnnss>-<call id>-<side>".
inline const Setting<QString> namePattern{"recordings/namePattern", QString()};
inline const Setting<bool> wholeCallFile{"recordings/wholeCallFile", false};
// 0: recordings are kept for good.
inline const Setting<int> keepingDays{"recordings/keepingDays", 0};
// Empty: none. Run without a shell, the call's card as its one argument.
inline const Setting<QString> commandAfterRecording{"recordings/commandAfter", QString()};
inline const Setting<bool> notices{"desktop/notices", true};
// Transcripts of calls by talvanne-transcriber (tools/install-transcripts.sh installs it).
inline const Setting<bool> transcriptsEnabled{"transcripts/enabled", false};
// "tiny", "base", "small", "medium" or a model folder.
inline const Setting<QString> transcriptsModel{"transcripts/model", QStringLiteral("base")};
// Empty: detected on each side's first speech; else a language code such as "en".
inline const Setting<QString> transcriptsLanguage{"transcripts/language", QString()};
// The label of the microphone side's lines.
inline const Setting<QString> transcriptsYourName{"transcripts/yourName", QStringLiteral("You")};
}  // namespace settings

class AppSettings : public QObject {
  Q_OBJECT
 public:
  // The user's settings file.
  explicit AppSettings(QObject* parent = nullptr);
  // Another file (tests).
  AppSettings(const QString& file, QObject* parent);

  template <class T>
  T value(const Setting<T>& setting) const {
    return store_->value(QLatin1String(setting.key), QVariant::fromValue(setting.defaultValue)).template value<T>();
  }
  template <class T>
  void setValue(const Setting<T>& setting, const T& value) {
    store_->setValue(QLatin1String(setting.key), QVariant::fromValue(value));
    store_->sync();
    emit changed(QLatin1String(setting.key));
  }
  QString fileName() const { return store_->fileName(); }

 signals:
  void changed(const QString& key);

 private:
  std::unique_ptr<QSettings> store_;
};
