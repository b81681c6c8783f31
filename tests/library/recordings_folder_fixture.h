#pragma once
// A recordings folder of the test's own, filled with calls as the recorder leaves them: cards, sound
// files, files without a card, damaged cards.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// A card as the recorder writes it, for a call named `name` in mode `mode` with both sides.
inline QJsonObject CardOf(const QString& name, const QString& conversation, const QString& start,
                          const QString& mode = QStringLiteral("ogg")) {
  return QJsonObject{
      {"format", 1}, {"callId", 7}, {"conversation", conversation}, {"partner", conversation.section(' ', 0, 0)},
      {"participants", QJsonArray()}, {"application", "Firefox"}, {"start", start},
      {"end", QJsonValue::Null}, {"lengthMs", 61000}, {"mode", mode},
      {"files", QJsonObject{{"mic", name + "-mic." + mode}, {"rec", name + "-rec." + mode}}},
      {"ended", "finished"}, {"starred", false}};
}

inline void WriteBytes(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

inline void WriteCard(const QString& folder, const QString& name, const QJsonObject& card) {
  WriteBytes(folder + "/" + name + ".json", QJsonDocument(card).toJson());
}

inline QJsonObject ReadJson(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

// A real sound file of a sine tone, made by sox (and lame for MP3), `channels` 1 or 2.
inline void WriteTone(const QString& path, double hz, double seconds, int channels = 1) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  const bool mp3 = path.endsWith(".mp3");
  const QString made = mp3 ? path + ".wav" : path;
  const QStringList synth{"-n", "-r", "16000", "-c", QString::number(channels), made, "synth",
                          QString::number(seconds), "sine", QString::number(hz), "vol", "0.5"};
  ASSERT_EQ(QProcess::execute("sox", synth), 0) << "sox could not make " << made.toStdString();
  if (mp3) {
    ASSERT_EQ(QProcess::execute("lame", {"--quiet", made, path}), 0);
    QFile::remove(made);
  }
}
