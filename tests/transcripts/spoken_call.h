#pragma once
// A call recorded with transcripts on, as the transcripts' end-to-end tests make and read it: known sentences
// (said as support/spoken_calls.h says them), the built recorder's settings and the real transcriber with the tiny model
// (build/transcriber, as tools/install-transcripts.sh --home build/transcriber --model tiny puts it), the
// recorder's transcribers among its processes, and the transcript of the one call in a folder of files, read
// back line by line and scored word by word.

#include "transcripts/transcript.h"

#include "support/audio_analysis.h"
#include "support/phonesim_process.h"
#include "support/spoken_calls.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/types.h>
#include <set>
#include <string>
#include <tuple>
#include <vector>

inline const QStringList kMicSentences = {"The box was thrown beside the parked truck.",
                                          "A large size in stockings is hard to sell."};
inline const QStringList kFarSentences = {"Rice is often served in round bowls.",
                                          "The juice of lemons makes fine punch."};

// The recorder's settings in `configHome` (its XDG_CONFIG_HOME): transcripts on with the tiny model in
// English, and `more` (settings file lines) after them.
inline void WriteTranscriptsSettings(const QTemporaryDir& configHome, const QByteArray& more = {}) {
  QDir().mkpath(configHome.filePath("talvanne"));
  QFile settings(configHome.filePath("talvanne/talvanne.conf"));
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write("[transcripts]\nenabled=true\nmodel=tiny\nlanguage=en\n" + more);
}

// The environment entries that point the recorder at the transcriber and the installed engine.
inline QStringList TranscriberEnvironment(const QString& transcriber = TALVANNE_BIN_DIR "/talvanne-transcriber") {
  return {"TALVANNE_TRANSCRIBER_HOME=" + kTranscriberHome, "TALVANNE_TRANSCRIBER=" + transcriber};
}

inline double SecondsOf(const QString& wav) {
  const auto audio = ReadWave(wav.toStdString());
  return audio ? audio->seconds() : 0;
}

inline std::set<QString> WordsOf(const QStringList& sentences) {
  std::set<QString> words;
  for (const QString& sentence : sentences)
    for (const QString& word : transcripts::SpokenWords(sentence)) words.insert(word);
  return words;
}

// The words of one side's sentences that the other side's do not have.
inline std::set<QString> OnlyIn(const QStringList& these, const QStringList& others) {
  std::set<QString> words = WordsOf(these);
  for (const QString& word : WordsOf(others)) words.erase(word);
  return words;
}

// The recorder's children that are transcribers.
inline std::vector<pid_t> Transcribers(qint64 recorder) {
  std::vector<pid_t> pids;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    QFile stat("/proc/" + entry + "/stat"), cmdline("/proc/" + entry + "/cmdline");
    if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly)) continue;
    const QByteArray fields = stat.readAll();
    const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
    if (after.size() > 1 && after[1].toLongLong() == recorder && cmdline.readAll().contains("talvanne-transcriber"))
      pids.push_back(pid);
  }
  return pids;
}

struct TranscriptLine {
  QString label, text;
};

inline std::vector<TranscriptLine> ReadTranscript(const QString& path) {
  QFile file(path);
  std::vector<TranscriptLine> lines;
  if (!file.open(QIODevice::ReadOnly)) return lines;
  static const QRegularExpression line(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] ([^:]+): (.*)$"));
  for (const QString& text : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
    const QRegularExpressionMatch m = line.match(text);
    if (m.hasMatch()) lines.push_back({m.captured(1), m.captured(2)});
  }
  return lines;
}

// Every line is under one of the two labels; no word that only the other side said is under a side's
// label; and most of each side's own words are under it (the tiny model mishears about one word in five of
// espeak-ng's voice).
inline void ExpectEachSidesWordsUnderItsOwnLabelOnly(const std::vector<TranscriptLine>& lines, const QString& micLabel,
                                                     const QStringList& micSentences, const QString& farLabel,
                                                     const QStringList& farSentences) {
  const std::set<QString> micOnly = OnlyIn(micSentences, farSentences), farOnly = OnlyIn(farSentences, micSentences);
  std::string said;
  for (const TranscriptLine& line : lines) said += line.label.toStdString() + ": " + line.text.toStdString() + "\n";
  SCOPED_TRACE("the transcript:\n" + said);
  std::set<QString> heardMic, heardFar;
  for (const TranscriptLine& line : lines) {
    ASSERT_TRUE(line.label == micLabel || line.label == farLabel) << line.label.toStdString();
    const bool isMic = line.label == micLabel;
    for (const QString& word : transcripts::SpokenWords(line.text)) {
      EXPECT_EQ((isMic ? farOnly : micOnly).count(word), 0u)
          << "\"" << word.toStdString() << "\" under " << line.label.toStdString() << ": " << line.text.toStdString();
      (isMic ? heardMic : heardFar).insert(word);
    }
  }
  for (const auto& [own, heard, label] : {std::tuple{&micOnly, &heardMic, micLabel}, {&farOnly, &heardFar, farLabel}}) {
    std::size_t found = 0;
    for (const QString& word : *own) found += heard->count(word);
    EXPECT_GE(found * 10, own->size() * 7) << label.toStdString() << " has " << found << " of " << own->size()
                                           << " of its words";
  }
}

// The one call whose files the recorder writes into a folder.
class RecordedCall {
 public:
  explicit RecordedCall(QString folder) : folder_(std::move(folder)) {}

  // The base of the call's files ("<folder>/<name>"), once its microphone file is there; "" before.
  QString base() const {
    const QDir files(folder_);
    for (const QString& name : files.entryList({"*-mic.ogg"}, QDir::Files)) return files.filePath(name.chopped(8));
    return {};
  }

  QJsonObject card() const {
    const QString path = base();
    QFile card(path + ".json");
    if (path.isEmpty() || !card.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(card.readAll()).object();
  }

  // The transcript's lines, once its files are there and the card notes it (its note in *entry); its
  // WebVTT has `micLabel`'s voice. `diagnostics` says why when the wait runs out.
  std::vector<TranscriptLine> waitForTranscript(const QString& micLabel, QJsonObject* entry,
                                                const std::function<std::string()>& diagnostics, int timeoutMs) const {
    QString path;
    EXPECT_TRUE(pumpUntil(
        [&] {
          path = base();
          return !path.isEmpty() && QFile::exists(path + "-transcript.txt") && QFile::exists(path + ".vtt");
        },
        timeoutMs))
        << diagnostics();
    EXPECT_TRUE(pumpUntil([&] { return card()["transcript"].isObject(); })) << diagnostics();
    if (entry) *entry = card()["transcript"].toObject();
    QFile vtt(path + ".vtt");
    vtt.open(QIODevice::ReadOnly);
    const QByteArray cues = vtt.readAll();
    EXPECT_TRUE(cues.startsWith("WEBVTT")) << cues.toStdString();
    EXPECT_TRUE(cues.contains("<v " + micLabel.toUtf8() + ">")) << cues.toStdString();
    return ReadTranscript(path + "-transcript.txt");
  }

 private:
  QString folder_;
};
