#pragma once
// A recorder window with its desktop integration, attached to the simulated client on a bus of the test's
// own, on the test process's X server; its settings in a file of the test's own.
#include "desktop_peers.h"
#include "window_harness.h"

#include "app/rooms.h"
#include "desktop/desktop_integration.h"
#include "recording/call_state.h"
#include "settings/settings.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class DesktopTest : public testing::Test {
 protected:
  enum class Client { Running, NotYet };
  // `namePattern` set: with every room beside the window, as the program installs them.
  void StartRecorder(bool noticesOn = true, Client client = Client::Running, const QString& namePattern = {}) {
    if (client == Client::Running) this->client = std::make_unique<PhonesimProcess>(bus.address());
    settings = std::make_unique<AppSettings>(configDir.filePath("talvanne.conf"), nullptr);
    settings->setValue(settings::notices, noticesOn);
    settings->setValue(settings::namePattern, namePattern);
    window = &harness.Start({"mp3"});
    desktop = namePattern.isEmpty() ? InstallDesktopIntegration(window->Events(), *settings, harness.Folder(), *window)
                                    : InstallRooms(*window, *settings).desktop;
    window->show();
    if (client == Client::Running) AwaitAttached();
  }
  // The client starts while the recorder runs: the recorder attaches to it.
  void StartClient() {
    client = std::make_unique<PhonesimProcess>(bus.address());
    AwaitAttached();
  }
  void AwaitAttached() { ASSERT_TRUE(pumpUntil([&] { return window->pnMain->isEnabled(); })) << "not attached"; }

  // A call that rings, with a tone on each side, until the recorder knows who it is with, then is answered:
  // the recorder records it by itself.
  void StartCall(int callId, const std::string& partner) {
    const std::string id = std::to_string(callId);
    client->send("call " + id + " RINGING " + partner);
    client->send("audio " + id + " mic tone 440");
    client->send("audio " + id + " out tone 880");
    ASSERT_TRUE(pumpUntil([&] {
      const QListWidget& picker = *window->clbActiveCalls;
      for (int row = 0; row < picker.count(); ++row)
        if (picker.item(row)->text() == QString::fromStdString(partner)) return true;
      return false;
    })) << "the call does not show with its partner's name";
    client->send("status " + id + " INPROGRESS");
  }

  // The call's two files, once each holds encoded audio.
  std::vector<std::string> AwaitBytesInBothFiles(int callId) {
    const QDir dataDir(QString::fromStdString(harness.DataDir()));
    std::vector<std::string> files;
    pumpUntil([&] {
      files.clear();
      for (const QString& name : dataDir.entryList({QStringLiteral("*-%1-*").arg(callId)}, QDir::Files, QDir::Name))
        files.push_back(dataDir.filePath(name).toStdString());
      return files.size() == 2 && FileSize(files[0]) > 0 && FileSize(files[1]) > 0;
    });
    EXPECT_EQ(files.size(), 2u) << "call " << callId;
    return files;
  }

  NoNotificationActivation noActivation;  // before the bus, which reads it as it starts
  PrivateBus bus;
  QTemporaryDir configDir;
  std::unique_ptr<AppSettings> settings;  // outlives the window
  WindowHarness harness;
  std::unique_ptr<PhonesimProcess> client;
  TfmTalvanne* window = nullptr;
  DesktopIntegration* desktop = nullptr;
};
