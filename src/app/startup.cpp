// Start-up, shutdown, the activity log and the error report.

#include "ui/main_window.h"

#include "app/desktop_entry.h"
#include "app/recording_modes.h"
#include "recording/call_state.h"
#include "files/private_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPlainTextEdit>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <unistd.h>

namespace {
int ModeRowOf(const QString& name) {
  for (std::uint8_t row = 0; row < std::size(RecordingModes); ++row)
    if (name.compare(QLatin1String(RecordingModes[row].Extension), Qt::CaseInsensitive) == 0) return row;
  return -1;
}

// The running program's file as the bytes of its path. Qt's file-name codec cannot hold every such name
// (a folder "caf\xe9" would come back as "caf\xef\xbf\xbd"): the path is never taken through a QString.
std::string RunningProgramFile() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof path) return std::string(path, length);
  return QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
}
}  // namespace

void TfmTalvanne::FormCreate() {
  meLog->clear();
  if (FOptions.demo)
    LogAppend(tr("Demo: these calls are simulated (talvanne-phonesim); nothing said on this desktop is recorded.")
                  .toStdString());
  pnMain->setEnabled(false);
  QCoreApplication::setApplicationName(windowTitle());
  // The desktop entry that the package and tools/install.sh install, whose icon the window shows; the
  // notices name it too.
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopEntry));
  FCalls = std::make_unique<TCallList>();

  const std::string programFile = FOptions.programFile.isEmpty()
                                      ? RunningProgramFile()
                                      : QFile::encodeName(QFileInfo(FOptions.programFile).absoluteFilePath()).toStdString();
  FDesignedDataDir = FOptions.defaultDataDir.isEmpty()
                         ? programFile.substr(0, programFile.rfind('/') + 1) + "files/"
                         : QFile::encodeName(QDir::cleanPath(FOptions.defaultDataDir)).toStdString() + '/';
  FDataDir = FDesignedDataDir;
  if (!FOptions.dataDir.isEmpty()) ChooseDataDir(FOptions.dataDir);

  // The command line's mode wins over the default one; a mode that is neither means the designed one.
  const bool modeOnCommandLine = !FOptions.arguments.isEmpty() && !FOptions.arguments.first().isEmpty();
  const QString requestedMode = modeOnCommandLine ? FOptions.arguments.first() : FOptions.defaultMode;
  if (!requestedMode.isEmpty()) {
    const int row = ModeRowOf(requestedMode);
    if (row >= 0) {
      FRecordingMode = static_cast<std::uint8_t>(row);
    } else {
      const std::string message = (modeOnCommandLine ? "Unknown recording mode \"" : "Unknown default recording mode \"") +
                                  requestedMode.toStdString() + "\" (known: mp3, ogg): recording as " +
                                  RecordingModes[DefaultRecordingMode].Extension + ".";
      std::fprintf(stderr, "%s\n", message.c_str());
      if (!modeOnCommandLine) LogAppend(message);
    }
  }

  BASS_Init(-1, 44100, 0, reinterpret_cast<void*>(winId()), nullptr);
  BASS_SetConfig(BASS_CONFIG_GVOL_STREAM, 0);

  files::CreatePrivateDirectories(FDataDir);

  try {
    FSkype = FOptions.createSkype ? FOptions.createSkype(this) : std::make_unique<TSkype>(this);
  } catch (const EOleSysError& error) {
    LogAppend(std::string("Exception ") + error.ClassName() + ": " + error.what());
    LogAppend("This usually occurs when Skype4COM is not registered. Install Skype4COM.msi to fix this.");
    return;
  }

  FSkype->Attach(AttachProtocolVersion, false);
  FSkype->OnCallStatus = [this](ISkype* ASender, const ICallPtr& pCall, TCallStatus Status) {
    Guard([&] { SkypeCallStatus(ASender, pCall, Status); });
  };
  FSkype->OnAttachmentStatus = [this](ISkype* ASender, TAttachmentStatus Status) {
    Guard([&] { SkypeAttachmentStatus(ASender, Status); });
  };
  FSkype->OnCallsChanged = [this](ISkype* ASender) { Guard([&] { SkypeCallsChanged(ASender); }); };
  FSkype->OnError = [this](ISkype*, const QString& Message) {
    Guard([&] { throw EOleException(Message.toStdString()); });
  };
  FSkype->OnClientMessage = [this](ISkype*, const QString& line) { Guard([&] { LogClientLine(line); }); };
  FSkype->OnClientState = [this](ISkype*, const QString& word) { emit FEvents->clientStateChanged(word); };
  FSkype->OnRechecked = [this](ISkype* ASender) { Guard([&] { SkypeRechecked(ASender); }); };

  // The recordings list paints double-buffered from here on: every Qt widget already paints through a
  // back buffer, so there is nothing to switch.

  setWindowTitle(windowTitle() + "     - " + "R1");
  if (FOptions.demo) setWindowTitle(windowTitle() + tr(" (demo)"));

  LogAppend(std::string("Recording Mode: ") + RecordingModes[FRecordingMode].Extension);
  LogAppend("Data Directory: " + FDataDir);
}

void TfmTalvanne::ChooseDataDir(const QString& chosenFolder) {
  if (chosenFolder.isEmpty()) {
    FDataDir = FDesignedDataDir;
    return;
  }
  // "~/Calls" and "Calls" are in the home folder, wherever the recorder was started from.
  QString folder = chosenFolder;
  if (folder == u'~' || folder.startsWith(QLatin1String("~/")))
    folder = QDir::homePath() + folder.mid(1);
  else if (!QDir::isAbsolutePath(folder))
    folder = QDir::homePath() + u'/' + folder;
  std::string chosen = QFile::encodeName(QDir::cleanPath(folder)).toStdString();
  if (chosen.back() != '/') chosen += '/';
  int error = files::CreatePrivateDirectories(chosen);
  if (error == 0 && ::access(chosen.c_str(), W_OK | X_OK) != 0) error = errno;
  if (error == 0)
    FDataDir = chosen;
  else
    LogAppend("The recordings folder " + chosen + " cannot be made or written: " + std::strerror(error) +
              ". The recordings go to " + FDataDir + " instead.");
}

void TfmTalvanne::ChooseRecordingMode(const QString& mode) {
  const int row = ModeRowOf(mode);
  if (row < 0) {
    LogAppend("Unknown default recording mode \"" + mode.toStdString() + "\" (known: mp3, ogg): recording as " +
              RecordingModes[FRecordingMode].Extension + ".");
    return;
  }
  if (row == FRecordingMode) return;
  FRecordingMode = static_cast<std::uint8_t>(row);
  LogAppend(std::string("Recording Mode: ") + RecordingModes[FRecordingMode].Extension);
}

void TfmTalvanne::FormDestroy() {
  // In start order, each released as the registry would release it, then announced.
  if (FCalls)
    while (FCalls->Count() > 0) {
      TCallState* record = (*FCalls)[0];
      record->EndReason = RecordingEnd::RecorderEnded;
      ReleaseAnnounced(record);
    }
  FCalls.reset();
}

void TfmTalvanne::LogAppend(const std::string& line) {
  const QString text = QString::fromStdString(line);
  meLog->appendPlainText(text);
  emit FEvents->logged(text);
}

void TfmTalvanne::ReportException(const std::exception_ptr& error) {
  QString message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = QString::fromStdString(e.what());
  } catch (...) {
    message = "An unknown error occurred.";
  }
  // The 100 ms refresh repeats a failing query at every tick (a client gone away, say): the same error
  // occurring again within a short while of its last occurrence is not reported again.
  constexpr auto RecurrenceWindow = std::chrono::seconds(2);
  const auto now = std::chrono::steady_clock::now();
  const bool recurring = message == FLastReportMessage && now - FLastReportOccurred < RecurrenceWindow;
  FLastReportMessage = message;
  FLastReportOccurred = now;
  if (recurring || FPendingReports.contains(message)) return;
  if (FReportsEnded) {
    qWarning("Talvanne: error not shown, the window has closed: %s", qUtf8Printable(message));
    return;
  }
  // Nobody may be there to close the reports (a window on no display): a flood of distinct errors is
  // kept to a bounded queue, and what does not fit goes to the standard error output.
  constexpr qsizetype MostPendingReports = 100;
  if (FPendingReports.size() >= MostPendingReports) {
    qWarning("Talvanne: error not shown, too many waiting: %s", qUtf8Printable(message));
    return;
  }
  FPendingReports.push_back(message);
  // Shown from the event loop, after the handler that raised it has returned: a report shown inside a
  // handler would stop it (the timer's, with every refresh after it) until someone closes the report,
  // and one shown inside a paint would paint over the list's painter.
  QMetaObject::invokeMethod(this, &TfmTalvanne::ShowNextReport, Qt::QueuedConnection);
}

void TfmTalvanne::ShowNextReport() {
  if (FReportShowing || FPendingReports.isEmpty()) return;  // one report at a time
  const QString message = FPendingReports.takeFirst();
  const QString title = QCoreApplication::applicationName();
  FReportShowing = true;
  if (FOptions.reportError) {
    FOptions.reportError(title, message);
    ReportClosed();
    return;
  }
  // Window-modal but not a nested event loop: ticks, reads and the client's events go on while it shows.
  auto* box = new QMessageBox(QMessageBox::Critical, title, message, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QDialog::finished, this, &TfmTalvanne::ReportClosed);
  box->open();
}

void TfmTalvanne::ReportClosed() {
  FReportShowing = false;
  FLastReportOccurred = std::chrono::steady_clock::now();  // recurring while it showed
  if (!FPendingReports.isEmpty()) QMetaObject::invokeMethod(this, &TfmTalvanne::ShowNextReport, Qt::QueuedConnection);
}

void TfmTalvanne::EndReports() {
  FReportsEnded = true;
  for (const QString& message : std::exchange(FPendingReports, {}))
    qWarning("Talvanne: error not shown, the window has closed: %s", qUtf8Printable(message));
  // A request to end closes the open report before the window; a close of the window alone does it here.
  for (QMessageBox* box : findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly))
    if (box->isVisible()) box->close();
}
