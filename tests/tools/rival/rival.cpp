// talvanne-test-rival [--race]: a client of com.Skype.API that is not the recorder. It sends `NAME Rival`
// (again every 300 ms while it is refused), and `PROTOCOL 7` once accepted. With --race it asks
// `SEARCH ACTIVECALLS` as fast as the bus answers, attached or not, and redirects both sides of every call
// it sees to a loopback port of its own (refused the list, it tries the calls 1 to 10, as the bridge
// numbers them). On standard output, one line each: a reply that differs from the
// one before to the same command ("<command> => <reply>"), every notification it is sent ("notify <text>"),
// every connection to its port ("audio connection"); at SIGTERM "polls <n>" and it ends.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2];

void Print(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.Skype.API.Client")
 public slots:
  Q_SCRIPTABLE void Notify(const QString& notification) { Print(QStringLiteral("notify ") + notification); }
};

class Rival {
 public:
  explicit Rival(bool race) : race_(race), bus_(QDBusConnection::sessionBus()) {
    port_.listen(QHostAddress::LocalHost);
    QObject::connect(&port_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = port_.nextPendingConnection()) {
        Print(QStringLiteral("audio connection"));
        socket->setParent(&port_);
      }
    });
    bus_.registerObject(QStringLiteral("/com/Skype/Client"), &notifications_, QDBusConnection::ExportScriptableSlots);
    sinceName_.start();
    QObject::connect(&tick_, &QTimer::timeout, [this] { step(); });
    tick_.start(race_ ? 0 : 20);
  }
  long polls() const { return polls_; }

 private:
  QString invoke(const QString& command) {
    QDBusMessage call = QDBusMessage::createMethodCall("com.Skype.API", "/com/Skype", "com.Skype.API", "Invoke");
    call << command;
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 2000);
    const QString text =
        reply.arguments().isEmpty() ? QStringLiteral("bus error: ") + reply.errorMessage() : reply.arguments().first().toString();
    if (lastReplies_.value(command) != text) Print(command + QStringLiteral(" => ") + text);
    lastReplies_[command] = text;
    return text;
  }

  void step() {
    if (!attached_ && (!askedOnce_ || sinceName_.elapsed() >= 300)) {
      askedOnce_ = true;
      sinceName_.restart();
      attached_ = invoke(QStringLiteral("NAME Rival")) == u"OK";
      if (attached_) invoke(QStringLiteral("PROTOCOL 7"));
    }
    if (!race_) return;
    ++polls_;
    const QString calls = invoke(QStringLiteral("SEARCH ACTIVECALLS"));
    static const QRegularExpression id(QStringLiteral("[0-9]+"));
    QStringList ids;
    if (calls.startsWith(u"CALLS")) {
      for (const auto& match : id.globalMatch(calls)) ids.append(match.captured());
    } else {
      for (int guess = 1; guess <= 10; ++guess) ids.append(QString::number(guess));
    }
    for (const QString& call : ids) {
      for (const char* side : {"SET_OUTPUT", "SET_CAPTURE_MIC"})
        invoke(QStringLiteral("ALTER CALL %1 %2 PORT=\"%3\"").arg(call, side).arg(port_.serverPort()));
    }
  }

  bool race_;
  QDBusConnection bus_;
  Notifications notifications_;
  QTcpServer port_;
  QTimer tick_;
  QElapsedTimer sinceName_;
  bool askedOnce_ = false;
  bool attached_ = false;
  long polls_ = 0;
  QHash<QString, QString> lastReplies_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Rival rival(app.arguments().contains(QStringLiteral("--race")));
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe);
  std::signal(SIGTERM, [](int) { [[maybe_unused]] auto n = ::write(signalPipe[1], "x", 1); });
  QSocketNotifier quit(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&quit, &QSocketNotifier::activated, [&] {
    Print(QStringLiteral("polls %1").arg(rival.polls()));
    app.quit();
  });
  return app.exec();
}

#include "rival.moc"
