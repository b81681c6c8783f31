#pragma once
// A recorder window for the picker tests: its program file in a temporary directory, its client made by
// the test, its error reports collected; and read access to its log, to the rows of the picker and to the
// files of its calls.

#include "support/audio_analysis.h"
#include "ui/main_window.h"

#include <QDir>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct PickerRow {
  std::string text;
  std::int32_t callId = 0;
  bool ticked = false;
  bool operator==(const PickerRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PickerRow& row) {
  return out << '{' << row.callId << " \"" << row.text << "\"" << (row.ticked ? " ticked" : "") << '}';
}

class PickerWindow {
  QTemporaryDir programDir_;  // outlives the window, whose recordings write into it

 public:
  // Error reports are collected in `reports`, or shown in the window's own message boxes.
  enum class Reports { Collected, InMessageBoxes };

  explicit PickerWindow(std::function<std::unique_ptr<ISkype>(QObject*)> createSkype,
                        Reports shown = Reports::Collected) {
    if (!programDir_.isValid()) throw std::runtime_error("no temporary directory");
    TStartOptions options;
    options.programFile = programDir_.filePath("talvanne");
    options.createSkype = std::move(createSkype);
    if (shown == Reports::Collected)
      options.reportError = [this](const QString&, const QString& message) {
        reports.push_back(message.toStdString());
      };
    window = std::make_unique<TfmTalvanne>(std::move(options));
  }

  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    const QString text = window->meLog->toPlainText();
    if (text.isEmpty()) return lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
    return lines;
  }

  std::vector<PickerRow> Rows() const {
    std::vector<PickerRow> rows;
    for (int k = 0; k < window->clbActiveCalls->count(); ++k) {
      const QListWidgetItem* item = window->clbActiveCalls->item(k);
      rows.push_back({item->text().toStdString(), item->data(Qt::UserRole).toInt(),
                      item->checkState() == Qt::Checked});
    }
    return rows;
  }

  std::vector<std::int32_t> RowIds() const {
    std::vector<std::int32_t> ids;
    for (const PickerRow& row : Rows()) ids.push_back(row.callId);
    return ids;
  }

  // No rebuild of the picker from now on, unless the test asks for one: the list timer stops, and the
  // client component's news of changed calls goes unheard.
  void StopRebuilds() {
    window->trmListUpdate->stop();
    window->Skype()->OnCallsChanged = nullptr;
  }

  // Ticks or unticks the row of a call, as the user does.
  void Tick(std::int32_t callId, bool ticked = true) {
    for (int k = 0; k < window->clbActiveCalls->count(); ++k) {
      QListWidgetItem* item = window->clbActiveCalls->item(k);
      if (item->data(Qt::UserRole).toInt() == callId) {
        item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
        return;
      }
    }
    ADD_FAILURE() << "no row for call " << callId;
  }

  // The files of a call in the data directory, in the order of their names.
  std::vector<std::string> FilesOfCall(std::int32_t callId) const {
    const QDir dataDir(QString::fromStdString(window->DataDir()));
    std::vector<std::string> paths;
    for (const QString& name : dataDir.entryList({QStringLiteral("*-%1-*").arg(callId)}, QDir::Files, QDir::Name))
      paths.push_back(dataDir.filePath(name).toStdString());
    return paths;
  }

  // A recorded call left its two files, and each decodes to more than half a second.
  void ExpectTwoDecodableFiles(std::int32_t callId) const {
    const auto files = FilesOfCall(callId);
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& path : files) {
      std::string error;
      const auto audio = DecodeAudioFile(path, &error);
      ASSERT_TRUE(audio) << path << ": " << error;
      EXPECT_GT(audio->seconds(), 0.5) << path;
    }
  }

  std::vector<std::string> reports;
  std::unique_ptr<TfmTalvanne> window;
};
