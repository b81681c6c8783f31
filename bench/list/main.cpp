// Times one repaint of the recordings list with 50 running recordings: every visible row produced anew
// (clock reading, conversation label asked of the client, two size texts) and every visible meter cell
// with its level query. The client runs on a private bus; each call has a partner and two further
// participants and streams a tone on its microphone side. Prints the mean, median and 95th percentile
// per repaint at the designed window size and with the window tall enough to show all 50 rows, then
// the cost of producing one row's texts alone and of the tick's invalidation of the list.

#include "recording/call_state.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "ui/main_window.h"
#include "ui/recordings_list.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr int WaitMs = 60000;
constexpr int Recordings = 50;
constexpr int Repaints = 200;

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

int VisibleRows(QTreeView& list) {
  int rows = 0;
  for (int row = 0; row < list.model()->rowCount(); ++row)
    if (list.visualRect(list.model()->index(row, 0)).intersects(list.viewport()->rect())) ++rows;
  return rows;
}

void TimeRepaints(TfmTalvanne& window, const char* what) {
  QTreeView& list = *window.lvCalls;
  // Events run between the repaints, as between real ones: the listeners take the audio meanwhile.
  for (int warmUp = 0; warmUp < 10; ++warmUp) {
    list.viewport()->repaint();
    QCoreApplication::processEvents();
  }
  std::vector<double> ms;
  ms.reserve(Repaints);
  for (int i = 0; i < Repaints; ++i) {
    QElapsedTimer timer;
    timer.start();
    list.viewport()->repaint();
    ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    QCoreApplication::processEvents();
  }
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  std::printf("%-24s %2d rows, %2d visible  %4d repaints  mean %7.3f ms  median %7.3f ms  p95 %7.3f ms\n", what,
              list.model()->rowCount(), VisibleRows(list), Repaints, mean, Percentile(ms, 0.5),
              Percentile(ms, 0.95));
  std::fflush(stdout);
}

// The share of the row texts: lvCallsData alone for every row, most of it the conversation label's
// client queries.
void TimeRowTexts(TfmTalvanne& window) {
  std::vector<double> ms;
  for (int pass = 0; pass < 20; ++pass) {
    for (int row = 0; row < window.Calls().Count(); ++row) {
      TListRowTexts texts;
      QElapsedTimer timer;
      timer.start();
      window.lvCallsData(row, texts);
      ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    QCoreApplication::processEvents();
  }
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  std::printf("%-24s %4zu rows produced  mean %7.3f ms  median %7.3f ms  p95 %7.3f ms per row\n", "row texts alone",
              ms.size(), mean, Percentile(ms, 0.5), Percentile(ms, 0.95));
  std::fflush(stdout);
}

// What a tick does to the list before the paint: the list marked for repainting, set against the change
// signal over the whole table, after which the view asks for the sizes of a row's cells again.
void TimeInvalidation(TfmTalvanne& window) {
  auto& model = static_cast<TRecordingsModel&>(*window.lvCalls->model());
  const auto time = [&](const char* what, const std::function<void()>& invalidate) {
    std::vector<double> ms;
    for (int i = 0; i < Repaints; ++i) {
      QElapsedTimer timer;
      timer.start();
      invalidate();
      ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
      QCoreApplication::processEvents();
    }
    std::printf("%-24s %4d ticks  median %7.4f ms  p95 %7.4f ms\n", what, Repaints, Percentile(ms, 0.5),
                Percentile(ms, 0.95));
  };
  time("invalidate (the tick's)", [&] { model.Invalidate(); });
  time("whole-table change", [&] {
    emit model.dataChanged(model.index(0, 0), model.index(model.rowCount() - 1, TRecordingsModel::ColumnCount - 1),
                           {Qt::DisplayRole});
  });
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  PrivateBus bus;
  PhonesimProcess client(bus.address());
  QTemporaryDir programDir;
  TStartOptions options;
  options.arguments = QStringList{"mp3"};
  options.programFile = programDir.filePath("talvanne");
  options.createSkype = [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };
  options.reportError = [](const QString&, const QString& message) {
    std::fprintf(stderr, "error: %s\n", qPrintable(message));
  };
  TfmTalvanne window(std::move(options));
  window.show();
  if (!pumpUntil([&] { return window.meLog->toPlainText().contains("Attatchment status: Success"); }, WaitMs)) {
    std::fprintf(stderr, "the recorder did not attach:\n%s\n", qPrintable(window.meLog->toPlainText()));
    return 1;
  }

  for (int i = 1; i <= Recordings; ++i) {
    const std::string id = std::to_string(i);
    client.send("call " + id + " RINGING Caller " + id + " | Participant A | Participant B");
    client.send("status " + id + " INPROGRESS");
    client.send("audio " + id + " mic tone 440 0.5");
  }
  if (!pumpUntil([&] { return window.Calls().Count() == Recordings; }, WaitMs) ||
      !pumpUntil([&] { return client.traceMatching("^audio open ").size() == 2u * Recordings; }, WaitMs)) {
    std::fprintf(stderr, "only %d recordings started:\n%s\n", window.Calls().Count(),
                 qPrintable(window.meLog->toPlainText()));
    return 1;
  }
  window.trmListUpdate->stop();  // only the timed repaints paint the list

  TimeRepaints(window, "designed window");
  window.resize(window.width(), 110 + 40 + Recordings * 20);
  QCoreApplication::processEvents();
  TimeRepaints(window, "all rows visible");
  TimeRowTexts(window);
  TimeInvalidation(window);
  return 0;
}
