// Renders the window at its designed size as a user sees it while it works: two recordings running with
// moving meters, and a third call waiting in the list of active calls. The picture is saved under the
// build folder (screenshots/main-window.png) for a reviewer to look at.

#include "recording/call_state.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "ui/main_window.h"

#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

bool BothRecordingsCarryAudio(const TfmTalvanne& window) {
  if (window.Calls().Count() != 2) return false;
  for (int i = 0; i < 2; ++i)
    if (window.Calls()[i]->MicBytes() == 0 || window.Calls()[i]->RecBytes() == 0) return false;
  return true;
}

TEST(Screenshot, MainWindowWithTwoRecordingsAndAWaitingCall) {
  PrivateBus bus;
  PhonesimProcess client(bus.address());
  for (const char* line : {"call 201 RINGING Ada Lovelace | Charles Babbage", "audio 201 mic tone 440 0.8",
                           "audio 201 out tone 660 0.45", "call 202 RINGING Grace Hopper",
                           "audio 202 mic tone 523 0.3", "audio 202 out tone 784 0.65",
                           "call 203 ONHOLD Alan Turing"})
    client.send(line);

  QTemporaryDir programDir(QDir::tempPath() + "/talvanne-XXXXXX");  // its name shows in the log
  ASSERT_TRUE(programDir.isValid());
  TStartOptions options;
  options.programFile = programDir.filePath("talvanne");
  options.createSkype = [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };
  options.reportError = [](const QString&, const QString& message) { ADD_FAILURE() << message.toStdString(); };
  TfmTalvanne window(std::move(options));
  window.show();

  ASSERT_FALSE(client.waitForTrace("^reply \\S+ PROTOCOL 7$", 30000).empty());
  client.send("status 201 INPROGRESS");
  client.send("status 202 INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return BothRecordingsCarryAudio(window); }, 60000));
  // A few seconds of recording, so that running times and sizes read like a real session.
  pumpUntil([] { return false; }, 3000);
  ASSERT_EQ(window.clbActiveCalls->count(), 3);

  const QImage shot = window.grab().toImage();
  EXPECT_EQ(shot.size(), QSize(926, 276));
  const QString folder = QStringLiteral(TALVANNE_BIN_DIR "/../screenshots");
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_TRUE(shot.save(folder + "/main-window.png"));
}

}  // namespace
