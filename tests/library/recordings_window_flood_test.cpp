// The recordings window against a folder that never stops changing (a recorder writing a new call's
// card every 20 ms beside thousands of calls): the readings still end, and the list holds what they found.
#include "recordings_folder_fixture.h"

#include "library/card_reader.h"
#include "library/card_store.h"
#include "library/recordings_window.h"
#include "support/phonesim_process.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <cstdio>

namespace {

TEST(RecordingsWindowFlood, AFolderThatChangesFasterThanItIsReadIsStillListed) {
  QTemporaryDir dir;
  const auto writeCalls = [&](int from, int to) {
    for (int call = from; call < to; ++call) {
      const QString name = QStringLiteral("20261201%1-%2").arg(call % 1000000, 6, 10, QLatin1Char('0')).arg(call);
      WriteCard(dir.path(), name, CardOf(name, QStringLiteral("Caller %1").arg(call), "2026-12-01T08:00:00.000+01:00"));
    }
  };
  // As many calls as take about a second to read on this build and machine, several times longer than
  // the window waits after a change (a sanitizer's build reads the first 5,000 that slowly already).
  int calls = 5000;
  writeCalls(0, calls);
  QElapsedTimer timing;
  timing.start();
  ReadCallFolder(dir.path(), 256, [](QVector<CallEntry>) {});
  const qint64 readMs = std::max<qint64>(timing.elapsed(), 1);
  const int wanted = static_cast<int>(std::clamp<qint64>(calls * 1000 / readMs, calls, 40000));
  writeCalls(calls, wanted);
  calls = wanted;
  std::printf("%d calls (5,000 read in %lld ms)\n", calls, static_cast<long long>(readMs));
  CardStore cards(dir.path());
  RecordingsWindow window([&] { return dir.path(); }, cards);
  window.show();
  ASSERT_TRUE(pumpUntil([&] { return window.readingsDone() >= 1; }));
  ASSERT_EQ(window.list()->model()->rowCount(), calls);

  int written = 0;
  QTimer writer;
  writer.setInterval(20);
  QObject::connect(&writer, &QTimer::timeout, [&] {
    const QString name = QStringLiteral("20261225%1-new").arg(written++, 6, 10, QLatin1Char('0'));
    WriteCard(dir.path(), name, CardOf(name, "Newcomer", "2026-12-25T08:00:00.000+01:00"));
  });
  writer.start();
  QElapsedTimer flood;
  flood.start();
  const int before = window.readingsDone();
  EXPECT_TRUE(pumpUntil([&] { return window.readingsDone() >= before + 2; }, 60000))
      << "no reading ended while the folder kept changing";
  std::printf("%d readings ended %lld ms into the flood, %d cards written meanwhile\n", window.readingsDone() - before,
              static_cast<long long>(flood.elapsed()), written);
  writer.stop();
  const int listed = window.list()->model()->rowCount();
  EXPECT_GT(listed, calls);
  EXPECT_LE(listed, calls + written);
  // Once it is quiet, one more reading lists every card.
  ASSERT_TRUE(pumpUntil([&] { return window.list()->model()->rowCount() == calls + written; }));
}

}  // namespace
