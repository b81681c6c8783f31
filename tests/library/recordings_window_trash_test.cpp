// A call the recorder is still writing stays where it is: in the trash its files would go on growing, and
// the recording would be lost with the trash. Once the recording ended, it can go: into the trash of the
// test's own home, never the trash of whoever runs the tests.
#include "recordings_folder_fixture.h"
#include "window_harness.h"

#include "library/card_store.h"
#include "library/recordings_window.h"
#include "support/phonesim_process.h"

#include <QPushButton>
#include <QTest>
#include <QTreeView>

namespace {

TEST(RecordingsWindowTrash, ACallBeingRecordedIsNotMovedToTheTrashUntilItsRecordingEnded) {
  QTemporaryDir dir;
  QTemporaryDir home;
  const QByteArray data = QFile::encodeName(home.filePath(QStringLiteral(".local/share")));
  const QByteArray homePath = QFile::encodeName(home.path());
  const ScopedEnvironment ownHome("HOME", &homePath), ownData("XDG_DATA_HOME", &data);
  const QString name = QStringLiteral("20261225093015-7");
  WriteCard(dir.path(), name, CardOf(name, QStringLiteral("Anna"), "2026-12-25T09:30:15.000+01:00"));
  WriteBytes(dir.filePath(name + "-mic.ogg"), "mic");
  WriteBytes(dir.filePath(name + "-rec.ogg"), "rec");
  CardStore cards(dir.path());
  RecordingsWindow window([&] { return dir.path(); }, cards);
  window.show();
  ASSERT_TRUE(pumpUntil([&] { return window.readingsDone() >= 1 && window.list()->model()->rowCount() == 1; }));
  window.list()->setFocus();
  window.list()->setCurrentIndex(window.list()->model()->index(0, 0));

  RecordingFacts running;
  running.callId = 7;
  running.micFile = dir.filePath(name + "-mic.ogg");
  running.recFile = dir.filePath(name + "-rec.ogg");
  window.recordingStarted(running);
  EXPECT_FALSE(window.trashButton()->isEnabled());
  QTest::keyClick(window.list(), Qt::Key_Delete);
  QCoreApplication::processEvents();
  EXPECT_TRUE(QFile::exists(running.micFile));
  EXPECT_TRUE(QFile::exists(running.recFile));
  EXPECT_EQ(window.list()->model()->rowCount(), 1);

  window.recordingEnded(running);
  ASSERT_TRUE(window.trashButton()->isEnabled());
  QTest::mouseClick(window.trashButton(), Qt::LeftButton);
  EXPECT_FALSE(QFile::exists(running.micFile));
  EXPECT_FALSE(QFile::exists(running.recFile));
  EXPECT_TRUE(QFile::exists(QFile::decodeName(data) + QStringLiteral("/Trash/files/") + name + QStringLiteral("-mic.ogg")));
}

}  // namespace
