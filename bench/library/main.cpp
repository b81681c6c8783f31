// How fast the recordings window lists a large folder, and whether its window waits meanwhile: 10,000
// calls with a card and two sound files each (as a second row, 10,000 pairs of files without a card; as
// a third, 10,000 calls with a transcript of 40 lines each, searched for a word one of them has), in 100 sub-folders as a name pattern with '/' makes them. Prints the time until the first rows
// show and until all are listed and sorted, the longest the window's event loop went without running
// during the reading, a second reading of the unchanged folder, and one keystroke's search.
#include "library/card_reader.h"
#include "library/card_store.h"
#include "library/recordings_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <functional>

namespace {

constexpr int kCalls = 10000;
constexpr int kFolders = 100;

void Write(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    std::exit(1);
  }
}

// A five-minute call's transcript: 40 lines of both sides; the call numbered kSaidOnce says "zanzibar".
constexpr int kSaidOnce = 4242;
QByteArray Transcript(int call) {
  QByteArray text;
  for (int line = 0; line < 40; ++line)
    text += QStringLiteral("[00:%1:%2] %3: we could meet on Tuesday about the %4 plans for the garden, call %5\n")
                .arg(line * 7 / 60, 2, 10, QLatin1Char('0')).arg(line * 7 % 60, 2, 10, QLatin1Char('0'))
                .arg(line % 2 ? QStringLiteral("You") : QStringLiteral("Partner"))
                .arg(call == kSaidOnce && line == 20 ? QStringLiteral("zanzibar") : QStringLiteral("spring"))
                .arg(call)
                .toUtf8();
  return text;
}

void MakeFolder(const QString& root, bool withCards, bool withTranscripts) {
  const QDateTime first(QDate(2026, 1, 1), QTime(8, 0));
  const QByteArray sound(4096, 'x');
  for (int call = 0; call < kCalls; ++call) {
    const QString folder = QStringLiteral("%1/%2").arg(root).arg(call % kFolders, 3, 10, QLatin1Char('0'));
    if (call < kFolders) QDir().mkpath(folder);
    const QDateTime start = first.addSecs(call * 977L);
    const QString name = start.toString(QStringLiteral("yyyyMMddHHmmss")) + QStringLiteral("-%1").arg(call);
    Write(folder + "/" + name + "-mic.ogg", sound);
    Write(folder + "/" + name + "-rec.ogg", sound);
    if (!withCards) continue;
    QJsonObject card{
        {"format", 1}, {"callId", call}, {"conversation", QStringLiteral("Partner %1 +Guest").arg(call % 313)},
        {"partner", QStringLiteral("Partner %1").arg(call % 313)}, {"participants", QJsonArray{"Guest"}},
        {"application", call % 2 ? "Firefox" : ""}, {"start", start.toOffsetFromUtc(3600).toString(Qt::ISODateWithMs)},
        {"end", start.addSecs(300).toOffsetFromUtc(3600).toString(Qt::ISODateWithMs)}, {"lengthMs", 300000},
        {"mode", "ogg"}, {"files", QJsonObject{{"mic", name + "-mic.ogg"}, {"rec", name + "-rec.ogg"}}},
        {"ended", "finished"}, {"starred", call % 50 == 0}};
    if (withTranscripts) {
      Write(folder + "/" + name + "-transcript.txt", Transcript(call));
      card.insert("transcript", QJsonObject{{"files", QJsonArray{name + "-transcript.txt"}}, {"status", "done"}});
    }
    Write(folder + "/" + name + ".json", QJsonDocument(card).toJson());
  }
}

// Runs the loop until `done`; returns the longest gap between two turns of a 2 ms timer meanwhile.
double LongestStallMs(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed(), longest = 0;
  QTimer ticker;
  ticker.setInterval(2);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  ticker.start();
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return static_cast<double>(longest) / 1e6;
}

void Row(const char* what, bool withCards, bool withTranscripts, const QString& search) {
  QTemporaryDir root;
  MakeFolder(root.path(), withCards, withTranscripts);

  // The reading alone, on this thread.
  QElapsedTimer timer;
  timer.start();
  int found = 0;
  ReadCallFolder(root.path(), 256, [&](QVector<CallEntry> batch) { found += batch.size(); });
  const double readingMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;

  CardStore cards(root.path());
  RecordingsWindow window([&] { return root.path(); }, cards);
  QTreeView& list = *window.list();
  double firstRowsMs = -1;
  QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, [&] {
    if (firstRowsMs < 0) firstRowsMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  });
  timer.restart();
  window.show();
  const double stallMs = LongestStallMs([&] { return window.readingsDone() >= 1; });
  const double listedMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  const int listed = list.model()->rowCount();
  window.list()->viewport()->repaint();

  timer.restart();
  window.refresh();
  const double againStallMs = LongestStallMs([&] { return window.readingsDone() >= 2; });
  const double againMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;

  timer.restart();
  window.proxy()->setFilterFixedString(search);
  const double searchMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  const int matching = window.proxy()->rowCount();

  std::printf("%s: %d calls found by the reading alone in %.0f ms\n", what, found, readingMs);
  std::printf("  window: first rows after %.0f ms, all %d listed and sorted after %.0f ms; its loop stalled %.1f ms at most\n",
              firstRowsMs, listed, listedMs, stallMs);
  std::printf("  read again unchanged: %.0f ms (loop stalled %.1f ms at most); a search for \"%s\" over all rows: %.1f ms (%d match)\n",
              againMs, againStallMs, qPrintable(search), searchMs, matching);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Row("10,000 calls with cards (30,000 files in 100 folders)", true, false, QStringLiteral("partner 31"));
  Row("10,000 calls without cards (20,000 files in 100 folders)", false, false, QStringLiteral("partner 31"));
  Row("10,000 transcribed calls (40,000 files in 100 folders)", true, true, QStringLiteral("zanzibar"));
  return 0;
}
