#pragma once
// A recorder window with its library, attached to the simulated client, its settings in a file of the
// test's own. The window reacts to the client's call status as it does for a person: a call in progress
// is recorded, a finished one stopped.

#include "window_harness.h"

#include "library/call_card.h"
#include "library/card_store.h"
#include "library/library.h"
#include "settings/settings.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>

// A home of the test's own: HOME and the XDG folders (the trash among them) inside a temporary folder.
class PrivateHome {
 public:
  PrivateHome() {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      values_.push_back(folder_.path().toUtf8() + '/' + name);
      QDir().mkpath(QString::fromUtf8(values_.back()));
      set_.push_back(std::make_unique<ScopedEnvironment>(name, &values_.back()));
    }
  }
  QString path() const { return folder_.path(); }

 private:
  QTemporaryDir folder_;
  std::list<QByteArray> values_;
  std::vector<std::unique_ptr<ScopedEnvironment>> set_;
};

class LibraryFixture : public testing::Test {
 protected:
  static constexpr int kGenerous = 20000;

  LibraryFixture() : settings(harness.directory.filePath(QStringLiteral("talvanne.conf")), nullptr) {}

  // `adjust` sets further options of the start (the chosen folder).
  void Start(const QStringList& arguments = {"ogg"}, const std::function<void(TStartOptions&)>& adjust = {}) {
    phonesim = std::make_unique<PhonesimProcess>(bus.address());
    window = &harness.Start(arguments, WindowHarness::RealClient(), adjust);
    library = InstallLibrary(window->Events(), settings, harness.Folder(), harness.Log(), window, window->Demo());
    QObject::connect(&window->Events(), &RecordingEvents::recordingStarted, window,
                     [this](const RecordingFacts& facts) { started.push_back(facts); });
    QObject::connect(&window->Events(), &RecordingEvents::recordingEnded, window,
                     [this](const RecordingFacts& facts) { ended.push_back(facts); });
    QObject::connect(library, &Library::cardWritten, window, [this](const QString& path) { cardsWritten << path; });
    ASSERT_FALSE(phonesim->waitForTrace(R"(^reply \S+ PROTOCOL 7)", kGenerous).empty()) << phonesim->standardError();
    ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("Attatchment status: Success") == 1; }, kGenerous));
  }

  // Waits until the card has been written `times` times in all.
  bool AwaitCardWrites(const QString& path, int times) {
    return pumpUntil([&] { return cardsWritten.count(path) >= times; }, kGenerous);
  }

  // Every card in the data directory and below.
  QStringList Cards() const {
    QStringList cards;
    QDirIterator entries(QString::fromStdString(harness.DataDir()), {QStringLiteral("*.json")}, QDir::Files,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) cards << entries.next();
    return cards;
  }

  QJsonObject CardOfStarted(std::size_t k) const {
    EXPECT_LT(k, started.size());
    return ReadCard(CardPathOf(started.at(k))).value_or(QJsonObject());
  }

  PrivateHome home;
  PrivateBus bus;
  WindowHarness harness;
  AppSettings settings;
  std::unique_ptr<PhonesimProcess> phonesim;
  TfmTalvanne* window = nullptr;
  Library* library = nullptr;
  std::vector<RecordingFacts> started;
  std::vector<RecordingFacts> ended;
  QStringList cardsWritten;  // the library's cardWritten, in order
};
