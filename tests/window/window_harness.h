#pragma once
// A recorder window for tests: its program file lies in a private temporary directory (so its data
// directory is its own), and escaped errors are recorded instead of shown.

#include "ui/main_window.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Sets an environment variable for the life of the object, then restores it (or its absence).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const QByteArray* value)
      : FName(name), FHad(qEnvironmentVariableIsSet(name)), FSaved(qgetenv(name)) {
    if (value)
      qputenv(name, *value);
    else
      qunsetenv(name);
  }
  ~ScopedEnvironment() {
    if (FHad)
      qputenv(FName, FSaved);
    else
      qunsetenv(FName);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* FName;
  bool FHad;
  QByteArray FSaved;
};

struct TErrorReport {
  QString title;
  QString message;
};

class WindowHarness {
 public:
  using SkypeFactory = std::function<std::unique_ptr<ISkype>(QObject* owner)>;

  static SkypeFactory RealClient() {
    return [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };
  }

  WindowHarness() { programDir = directory.path().toStdString() + "/bin"; }

  // `adjust` sets further options (the chosen folder, the default mode) before the window starts.
  TfmTalvanne& Start(const QStringList& arguments = {}, SkypeFactory createSkype = RealClient(),
                     const std::function<void(TStartOptions&)>& adjust = {}) {
    TStartOptions options;
    options.arguments = arguments;
    options.programFile = QString::fromStdString(programDir + "/talvanne");
    options.createSkype = std::move(createSkype);
    options.demo = demo;
    options.reportError = [this](const QString& title, const QString& message) {
      reports.push_back({title, message});
    };
    if (adjust) adjust(options);
    window = std::make_unique<TfmTalvanne>(std::move(options));
    return *window;
  }

  std::string DataDir() const { return programDir + "/files/"; }

  // The started window's folder and log as the program hands them to the rooms beside it: bound to the window
  // itself, which its rooms still hear from while it is destroyed (its last recordings end then).
  RecordingsFolderNow Folder() const {
    return [started = window.get()] { return QFile::decodeName(QByteArray::fromStdString(started->DataDir())); };
  }
  ActivityLog Log() const {
    return [started = window.get()](const QString& line) { started->LogAppend(line.toStdString()); };
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    if (window->meLog->toPlainText().isEmpty()) return lines;
    for (QTextBlock block = window->meLog->document()->begin(); block.isValid(); block = block.next())
      lines.push_back(block.text().toStdString());
    return lines;
  }

  int LogLinesContaining(const std::string& part) const {
    int count = 0;
    for (const auto& line : LogLines())
      if (line.find(part) != std::string::npos) ++count;
    return count;
  }

  std::string LastLogLine() const {
    const auto lines = LogLines();
    return lines.empty() ? std::string() : lines.back();
  }

  QTemporaryDir directory;
  std::string programDir;
  bool demo = false;  // started as the demo's recorder
  std::vector<TErrorReport> reports;
  std::unique_ptr<TfmTalvanne> window;
};
