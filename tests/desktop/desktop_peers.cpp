/*
 * Runs real desktop programs as child processes for the tests and reads back what they saw. The
 * notification daemon, the bus monitor and the panel are started on a given bus address; the tray
 * runs without one. Their constructors return only once the program has shown that it is ready,
 * and throw if it does not, so a test can act straight afterwards. Two further helpers change this
 * process's environment, which children started later inherit, and restore it when destroyed.
 * Readiness of the daemon and the panel is looked up on this process's own session bus, which
 * therefore has to be the bus at the given address.
 */
#include "desktop_peers.h"

#include "support/installed_program.h"
#include "support/phonesim_process.h"
#include "support/signal_process.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include <csignal>
#include <regex>
#include <stdexcept>

namespace {
const QString kNoticeService = QStringLiteral("org.freedesktop.Notifications");

// Creates missing parent directories, replaces existing content, and throws on a short write as
// well as on a failed open, so a test never starts a program on half a configuration.
void WriteFile(const QString& path, const QByteArray& content, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
    throw std::runtime_error("cannot write " + path.toStdString());
  if (executable) file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// The child gets this process's environment as it stands at the call, so variables set with
// qputenv beforehand reach it, with the bus address put on top.
void StartOnBus(QProcess& process, const std::string& busAddress, const QString& program, const QStringList& arguments) {
  RequireProgram(program.toStdString());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(busAddress));
  process.setProcessEnvironment(environment);
  // Standard error joins standard output, so the readAll() in the constructors' exceptions also
  // shows what the program complained about.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForStarted(kWaitMs)) throw std::runtime_error(program.toStdString() + " did not start");
}

// Asks with SIGTERM first and kills after 5 seconds without an exit. Destructors call it, so it
// reports nothing and does not throw by itself.
void Stop(QProcess& process) {
  // The process may have ended already, for instance through NoticeDaemon::kill(), and processId()
  // is then 0.
  if (process.state() == QProcess::NotRunning) return;
  SignalProcess(process.processId(), SIGCONT);  // a frozen one too
  process.terminate();
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(5000);
  }
}
}  // namespace

// Puts a service file for the notification name into a fresh XDG_DATA_HOME. A bus that reads it
// and is asked to activate the name runs /bin/false, which exits without taking the name, so no
// installed daemon steps in when the test has none running.
NoNotificationActivation::NoNotificationActivation() {
  if (!dataHome_.isValid()) throw std::runtime_error("no temporary directory");
  WriteFile(dataHome_.filePath("dbus-1/services/org.freedesktop.Notifications.service"),
            "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n");
  // Kept apart from the value because qgetenv returns an empty array both for an unset and for an
  // empty variable; the destructor needs to know which it was.
  hadPrevious_ = qEnvironmentVariableIsSet("XDG_DATA_HOME");
  previous_ = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", dataHome_.path().toUtf8());
}

NoNotificationActivation::~NoNotificationActivation() {
  if (hadPrevious_)
    qputenv("XDG_DATA_HOME", previous_);
  else
    qunsetenv("XDG_DATA_HOME");
}

NoticeDaemon::NoticeDaemon(const std::string& busAddress, Program program, const QString& dunstSettings) {
  if (!configDir_.isValid()) throw std::runtime_error("no temporary directory");
  if (program == Program::NotificationDaemon) {
    StartOnBus(process_, busAddress, QStringLiteral("/usr/lib/notification-daemon/notification-daemon"), {});
  } else {
    // The middle click invokes the notice's action, as a person who uses dunst sets it up.
    const QString config = configDir_.filePath("dunstrc");
    // The caller's settings follow the [global] header directly, so plain "key = value" lines land
    // in that section. They need their own line breaks.
    WriteFile(config, "[global]\n    mouse_middle_click = do_action, close_current\n" + dunstSettings.toUtf8());
    StartOnBus(process_, busAddress, QStringLiteral("dunst"), {QStringLiteral("-conf"), config});
  }
  // A started process does not own the name yet. Without this wait a notice sent at once could
  // find no service.
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (!pumpUntil([&] { return bus.interface()->isServiceRegistered(kNoticeService).value(); }))
    throw std::runtime_error("the daemon did not take the notification service: " + process_.readAll().toStdString());
}

NoticeDaemon::~NoticeDaemon() { Stop(process_); }

// A pid of 0 would signal the test's whole process group.
void NoticeDaemon::freeze() {
  // A stopped daemon keeps its bus connection and so its name: calls still reach it but get no
  // answer until thaw().
  SignalProcess(process_.processId(), SIGSTOP);
}
void NoticeDaemon::thaw() {
  SignalProcess(process_.processId(), SIGCONT);
}
// SIGKILL leaves the daemon no chance to close its notices or give up its name; the bus drops the
// name once the connection is gone.
void NoticeDaemon::kill() {
  process_.kill();
  process_.waitForFinished(kWaitMs);
}

// xdotool prints one window id per line. The first is returned, or an empty string when no dunst
// window is visible.
QString NoticeDaemon::noticeWindow() const {
  QProcess search;
  search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--classname", "dunst"});
  search.waitForFinished(kWaitMs);
  return QString::fromLatin1(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
}

NoticeMonitor::NoticeMonitor(const std::string& busAddress) {
  // Replies carry no interface, so the first rule catches only calls and signals; method returns
  // are matched by their sender and errors by type alone.
  StartOnBus(process_, busAddress, QStringLiteral("dbus-monitor"),
             {QStringLiteral("--address"), QString::fromStdString(busAddress),
              QStringLiteral("interface='org.freedesktop.Notifications'"), QStringLiteral("type='method_return',sender='org.freedesktop.Notifications'"),
              QStringLiteral("type='error'")});
  // It says which name it got, then gives it up as it turns into a monitor.
  if (!pumpUntil([&] { return text().find("member=NameLost") != std::string::npos; }))
    throw std::runtime_error("dbus-monitor did not start: " + text_);
}

NoticeMonitor::~NoticeMonitor() { Stop(process_); }

// readAll() hands out each byte once, so the output is gathered in text_ and every caller gets
// everything since the start.
std::string NoticeMonitor::text() {
  text_ += process_.readAll().toStdString();
  return text_;
}

int NoticeMonitor::callsOf(const std::string& member) {
  // The header must end the line, so asking for "Notify" does not count a longer member name that
  // begins with it.
  const std::string header = "interface=org.freedesktop.Notifications; member=" + member;
  int count = 0;
  for (const QByteArray& line : QByteArray::fromStdString(text()).split('\n'))
    if (line.startsWith("method call ") && line.endsWith(header.c_str())) ++count;
  return count;
}

// Parses the whole gathered output anew on each call: first into messages, then into Notify calls,
// whose answers are joined to them by serial. The calls come in the order the monitor printed
// them.
std::vector<NotifyCall> NoticeMonitor::notifyCalls() {
  const std::string all = text();
  // A message is its header line and the lines of its arguments, which may hold line breaks of their own.
  std::vector<std::string> messages;
  for (const QByteArray& line : QByteArray::fromStdString(all).split('\n')) {
    const bool header = line.startsWith("method call ") || line.startsWith("method return ") ||
                        line.startsWith("signal ") || line.startsWith("error ");
    // The first line opens a message whatever it is, as there is none yet to append to.
    if (header || messages.empty())
      messages.push_back(line.toStdString());
    else
      messages.back() += "\n" + line.toStdString();
  }
  const std::regex header(R"(^method call .* serial=(\d+) .*member=Notify)");
  // The id must stand on the line after the header, so returns that carry nothing or something
  // else are passed over.
  const std::regex answer(R"(^method return .* reply_serial=(\d+)\n\s+uint32 (\d+))");
  // A quote ends the string only if a line break or the end of the text follows. In string "say
  // "hi"" the quotes around hi are therefore kept as part of the text.
  const std::regex argument(R"re(\n\s+(?:string "((?:[^"]|"(?!\n))*)"|uint32 (\d+)))re");
  const std::regex desktopEntry(R"re(string "desktop-entry"\s+variant\s+string "([^"]*)")re");
  std::vector<NotifyCall> calls;
  std::vector<std::string> serials;
  for (const std::string& message : messages) {
    std::smatch match;
    if (std::regex_search(message, match, header)) {
      // The arguments up to the hints, whose keys are strings too.
      const std::string arguments = message.substr(0, message.find("\n   array [", message.find("\n   array [") + 1));
      std::vector<std::string> strings;
      NotifyCall call;
      for (std::sregex_iterator it(arguments.begin(), arguments.end(), argument), end; it != end; ++it) {
        if ((*it)[2].matched)
          call.replacesId = static_cast<std::uint32_t>(std::stoul((*it)[2]));
        else
          strings.push_back((*it)[1]);
      }
      // app name, icon, summary, body, then the actions' keys and labels
      if (strings.size() < 4) continue;
      call.summary = strings[2];
      call.body = strings[3];
      call.actions.assign(strings.begin() + 4, strings.end());
      // Searched in the whole message, because the hints were cut from the arguments above.
      if (std::smatch entry; std::regex_search(message, entry, desktopEntry)) call.desktopEntry = entry[1];
      calls.push_back(call);
      serials.push_back(match[1]);
    } else if (std::regex_search(message, match, answer)) {
      // A call with serial=12 gets answeredId 3 from a return with reply_serial=12 and uint32 3.
      // The return follows its call in the output, so the call is already listed.
      for (std::size_t k = 0; k < calls.size(); ++k)
        if (serials[k] == match[1].str()) calls[k].answeredId = std::stoll(match[2]);
    }
  }
  return calls;
}

std::vector<NotifyCall> NoticesOf(NoticeMonitor& monitor, const std::string& summary) {
  std::vector<NotifyCall> calls;
  for (const NotifyCall& call : monitor.notifyCalls())
    if (call.summary == summary) calls.push_back(call);
  return calls;
}

TrayHost::TrayHost(End end) {
  constexpr int width = 120;
  constexpr int height = 32;
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // QRect::right() is the last column inside the rectangle, hence the + 1: on a screen from 0 to
  // 1919 the area starts at 1800 and ends at 1919.
  area_ = QRect(end == End::Right ? screen.right() + 1 - width : screen.left(), screen.top(), width, height);
  RequireProgram("trayer");
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  const QString align = end == End::Right ? QStringLiteral("right") : QStringLiteral("left");
  process_.start(QStringLiteral("trayer"), {"--edge", "top", "--align", align, "--widthtype", "pixel", "--width",
                                            QString::number(width), "--height", QString::number(height),
                                            "--SetDockType", "true"});
  if (!process_.waitForStarted(kWaitMs)) throw std::runtime_error("trayer did not start");
  if (!pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
    throw std::runtime_error("trayer did not take the tray");
}

TrayHost::~TrayHost() { Stop(process_); }

QRect TrayHost::area() const { return area_; }

namespace {
// Returns the text gdbus prints, not the bare value: a string property comes as (<'Active'>,). A
// failed call gives an empty string, since gdbus writes its error to standard error.
std::string GetProperty(const std::string& busAddress, const QString& service, const QString& path,
                        const QString& interface, const QString& property) {
  QProcess gdbus;
  gdbus.start(QStringLiteral("gdbus"), {"call", "--address", QString::fromStdString(busAddress), "--dest", service,
                                        "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                                        interface, property});
  // The item may be this process's own: its loop answers meanwhile.
  pumpUntil([&] { return gdbus.state() == QProcess::NotRunning; });
  return gdbus.readAllStandardOutput().trimmed().toStdString();
}
}  // namespace

StatusNotifierPanel::StatusNotifierPanel(const std::string& busAddress) : busAddress_(busAddress) {
  if (!configDir_.isValid()) throw std::runtime_error("no temporary directory");
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir_.path());
  process_.setProcessEnvironment(environment);
  StartOnBus(process_, busAddress, QStringLiteral("xfce4-panel"), {});
  const QDBusConnection bus = QDBusConnection::sessionBus();
  // Status items register with this watcher, so a test may show one only after the panel has
  // brought the name onto the bus.
  if (!pumpUntil([&] { return bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value(); }))
    throw std::runtime_error("xfce4-panel has no status-notifier watcher: " + process_.readAll().toStdString());
}

StatusNotifierPanel::~StatusNotifierPanel() { Stop(process_); }

std::string StatusNotifierPanel::registeredItems() const {
  return GetProperty(busAddress_, QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                     QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("RegisteredStatusNotifierItems"));
}

// An item is a service with or without an object path: ":1.42/Item" is split into ":1.42" and
// "/Item". Without a slash, left(-1) returns the whole name and the standard path is used.
std::string StatusNotifierPanel::itemProperty(const std::string& item, const std::string& property) const {
  const QString name = QString::fromStdString(item);
  const qsizetype slash = name.indexOf(QLatin1Char('/'));
  return GetProperty(busAddress_, name.left(slash), slash < 0 ? QStringLiteral("/StatusNotifierItem") : name.mid(slash),
                     QStringLiteral("org.kde.StatusNotifierItem"), QString::fromStdString(property));
}

// Puts a script named xdg-open first in PATH. It opens nothing but appends its arguments, joined
// by spaces, as one line to the file "opened" beside itself.
OpenedPaths::OpenedPaths() {
  if (!dir_.isValid()) throw std::runtime_error("no temporary directory");
  WriteFile(dir_.filePath("xdg-open"),
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/opened\"\n", true);
  previousPath_ = qgetenv("PATH");
  qputenv("PATH", dir_.path().toUtf8() + ':' + previousPath_);
}

OpenedPaths::~OpenedPaths() { qputenv("PATH", previousPath_); }

std::vector<std::string> OpenedPaths::paths() const {
  QFile file(dir_.filePath("opened"));
  std::vector<std::string> lines;
  // The script creates the file on its first run, so a missing file means that nothing was opened
  // yet.
  if (!file.open(QIODevice::ReadOnly)) return lines;
  for (const QByteArray& line : file.readAll().split('\n'))
    if (!line.isEmpty()) lines.push_back(line.toStdString());
  return lines;
}
