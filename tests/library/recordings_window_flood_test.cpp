// The recordings window against a folder that never stops changing (a recorder writing a new call's
// card every 20 ms beside thousands of calls): the readings still end, and the list holds what they found.
#include "library_fixture.h"

#include "library/recordings_window.h"
#include "support/phonesim_process.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QTreeView>

#include <cstdio>

namespace {

TEST(RecordingsWindowFlood, AFolderThatChangesFasterThanItIsReadIsStillListed) {
  QTemporaryDir dir;
  constexpr int kCalls = 30000;  // read in longer than the window waits after a change
  for (int call = 0; call < kCalls; ++call) {
    const QString name = QStringLiteral("20261201%1-%2").arg(call % 1000000, 6, 10, QLatin1Char('0')).arg(call);
    WriteCard(dir.path(), name, CardOf(name, QStringLiteral("Caller %1").arg(call), "2026-12-01T08:00:00.000+01:00"));
  }
  RecordingsWindow window([&] { return dir.path(); });
  window.show();
  ASSERT_TRUE(pumpUntil([&] { return window.readingsDone() >= 1; }));
  ASSERT_EQ(window.list()->model()->rowCount(), kCalls);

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
  EXPECT_TRUE(pumpUntil([&] { return window.readingsDone() >= before + 2; }, 30000))
      << "no reading ended while the folder kept changing";
  std::printf("%d readings ended %lld ms into the flood, %d cards written meanwhile\n", window.readingsDone() - before,
              static_cast<long long>(flood.elapsed()), written);
  writer.stop();
  const int listed = window.list()->model()->rowCount();
  EXPECT_GT(listed, kCalls);
  EXPECT_LE(listed, kCalls + written);
  // Once it is quiet, one more reading lists every card.
  ASSERT_TRUE(pumpUntil([&] { return window.list()->model()->rowCount() == kCalls + written; }));
}

}  // namespace
