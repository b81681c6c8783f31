// The simulated call client against plain bus clients and TCP listeners of the test: the protocol, access,
// notifications, the audio streams and the scenario language.

#include "support/audio_analysis.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <vector>

namespace {

// Runs the simulated client as a process of its own on a private bus and judges it from outside,
// by its replies, notifications, audio bytes, trace and standard error. The fixture writes a
// scenario file and starts the process, and a BusClient then attaches with NAME and sends
// commands. For audio, the port of an AudioReceiver goes into an ALTER command, and the client
// connects to it and streams. Scenario lines sent later travel apart from the bus calls, so a test
// waits for the effect of a line before it relies on it. Those waits go through pumpUntil, which
// also lets notifications and socket data come in.
constexpr int kGenerousMs = 15000;
// 16,000 samples a second of two bytes each, on one channel.
constexpr double kBytesPerSecond = 32000.0;

// A unique bus name such as ":1.5" contains a dot, which would match any character if it went into
// a trace pattern as it is.
std::string Escaped(const QString& text) {
  return QRegularExpression::escape(text).toStdString();
}

// A plain client of its own bus connection (so with its own unique name), which can call Invoke and
// takes Notify calls like a recorder does.
class BusClient : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.Skype.API.Client")

 public:
  // Qt hands out the same connection for the same connection name, so the counter is what gives
  // each client its own unique name on the bus. The object is registered before any command can be
  // sent, so that it is in place when the first notification comes.
  explicit BusClient(const std::string& address)
      : name_(QStringLiteral("client%1").arg(++count_)),
        connection_(QDBusConnection::connectToBus(QString::fromStdString(address), name_)) {
    connection_.registerObject(QStringLiteral("/com/Skype/Client"), this, QDBusConnection::ExportScriptableSlots);
  }
  ~BusClient() override { leave(); }

  // Blocks until the reply is there or the time is up. A bus failure comes back as text beginning
  // with "bus error: ", which matches no protocol reply and shows its cause in the message of the
  // failed check.
  QString invoke(const QString& command) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("com.Skype.API"), QStringLiteral("/com/Skype"),
                                                       QStringLiteral("com.Skype.API"), QStringLiteral("Invoke"));
    call << command;
    const QDBusMessage reply = connection_.call(call, QDBus::Block, kGenerousMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return QStringLiteral("bus error: ") + reply.errorMessage();
    return reply.arguments().value(0).toString();
  }
  // Invokes the command until it gets the expected reply (the scenario runs apart from the test).
  bool awaitReply(const QString& command, const QString& expected) {
    // The command goes out again on every try, so this suits queries and NAME, which may be
    // repeated without harm.
    return pumpUntil([&] { return invoke(command) == expected; }, kGenerousMs);
  }
  // A failed assertion marks the test as failed but returns from this method alone; the test body
  // goes on.
  void attach() { ASSERT_EQ(invoke(QStringLiteral("NAME Talvanne")), QStringLiteral("OK")); }
  // May be called twice: the destructor calls it again, and the check for a connection makes that
  // a no-op.
  void leave() {
    if (!connection_.isConnected()) return;
    connection_.unregisterObject(QStringLiteral("/com/Skype/Client"));
    QDBusConnection::disconnectFromBus(name_);
    // Qt closes a connection once the last QDBusConnection that refers to it is gone, so the
    // member has to be replaced too; dropping the name alone would leave the client on the bus.
    connection_ = QDBusConnection(QString());
  }
  QString uniqueName() const { return connection_.baseService(); }
  QDBusConnection& connection() { return connection_; }

  QStringList notifications;

 public slots:
  // Q_SCRIPTABLE is what puts this slot on the bus, as the object is registered with scriptable
  // slots alone. Calls are delivered by the event loop, so the list grows while a test pumps.
  Q_SCRIPTABLE void Notify(const QString& notification) { notifications << notification; }

 private:
  static inline int count_ = 0;
  QString name_;
  QDBusConnection connection_;
};

// A TCP listener on 127.0.0.1 that takes one connection and keeps what arrives.
class AudioReceiver {
 public:
  // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
  // clock starts here, before the port can be known to the client.
  AudioReceiver() {
    server_.listen(QHostAddress::LocalHost, 0);
    listening_.start();
  }
  quint16 port() const { return server_.serverPort(); }
  // Has to succeed before anything is read: until then there is no socket, and the reading methods
  // use it without a check.
  bool awaitConnection() {
    if (!pumpUntil([&] { return server_.hasPendingConnections(); }, kGenerousMs)) return false;
    socket_.reset(server_.nextPendingConnection());
    // The server is the parent of the sockets it hands out; cutting that tie leaves the unique_ptr
    // as the sole owner.
    socket_->setParent(nullptr);
    return true;
  }
  // Reads for the given time; returns the seconds since the receiver began to listen. Nothing can be sent
  // to it before then, so a test process that notices the connection late cannot make a stream look fast.
  double readFor(int ms) {
    // The condition is false on purpose, so the pump runs for the full time and reads whatever
    // comes on each round. With 0 ms this serves mainly to read the clock.
    pumpUntil([&] { return drain(), false; }, ms);
    return double(listening_.nsecsElapsed()) / 1e9;
  }
  bool readUntil(qsizetype bytes) {
    // More than the number asked for may have arrived by then, so callers cut the data or compare
    // with at least.
    return pumpUntil([&] { return drain(), data_.size() >= bytes; }, kGenerousMs);
  }
  // Reads once more after the socket is seen closed, since the last bytes can arrive together with
  // the close; the byte counts compared with the trace depend on them.
  bool readUntilClosed() {
    return pumpUntil([&] { return drain(), socket_->state() == QAbstractSocket::UnconnectedState; }, kGenerousMs)
           && (drain(), true);
  }
  bool closed() { return drain(), socket_->state() == QAbstractSocket::UnconnectedState; }
  // Keeps what has arrived so far and then drops the connection at once, without an orderly close,
  // so the sender meets an error.
  void hangUp() {
    drain();
    socket_->abort();
  }
  const QByteArray& data() const { return data_; }
  DecodedAudio audio() const {
    DecodedAudio audio;
    audio.sampleRate = 16000;
    audio.channels = 1;
    // A last odd byte is left out because half a sample has no value: 5 bytes give the samples at
    // 0 and 2 and nothing at 4.
    for (qsizetype i = 0; i + 1 < data_.size(); i += 2)
      audio.samples.push_back(qFromLittleEndian<qint16>(data_.constData() + i));
    return audio;
  }

 private:
  void drain() { data_ += socket_->readAll(); }
  QTcpServer server_;
  std::unique_ptr<QTcpSocket> socket_;
  QElapsedTimer listening_;
  QByteArray data_;
};

// The largest step between neighbouring samples; a tone whose phase jumped at block edges has steps far
// above that of a clean sine.
int LargestStep(const DecodedAudio& audio) {
  // Stays 0 for fewer than two samples, so a caller must also check that there is sound at all.
  int largest = 0;
  for (std::size_t i = 1; i < audio.samples.size(); ++i)
    largest = std::max(largest, std::abs(audio.samples[i] - audio.samples[i - 1]));
  return largest;
}

// Gives each test a bus and a directory of its own, so names, calls and trace lines cannot leak
// from one test into another. No client runs until start is called.
class PhonesimTest : public ::testing::Test {
 protected:
  // Starts the client with a scenario file holding the given lines (run before any command is answered).
  void start(const QStringList& scenario, const QStringList& options = {}) {
    const QString path = dir_.filePath(QStringLiteral("scenario.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write((scenario.join('\n') + '\n').toUtf8());
    // Closed before the process starts, so that the client finds the whole file and not a part
    // still in the buffer.
    file.close();
    phonesim_ = std::make_unique<PhonesimProcess>(bus_.address(), options + QStringList{path});
  }
  QString tempPath(const QString& name) const { return dir_.filePath(name); }

  // Sends a line and waits for the one notification it causes to the attached client.
  void changeStatus(BusClient& client, int id, const std::string& word) {
    // Counted before the line is sent, so a notification that comes quickly is not missed. The
    // wait ends at any new notification; the text is for the caller to check.
    const qsizetype before = client.notifications.size();
    phonesim_->send("status " + std::to_string(id) + " " + word);
    ASSERT_TRUE(pumpUntil([&] { return client.notifications.size() > before; }, kGenerousMs));
  }

  QTemporaryDir dir_;
  PrivateBus bus_;
  // Declared last and so destroyed first: the process ends while its bus and its scenario file are
  // still there.
  std::unique_ptr<PhonesimProcess> phonesim_;
};

TEST_F(PhonesimTest, AnswersOnlyAfterNameAndPerSender) {
  start({QStringLiteral("call 1 INPROGRESS Anna")});
  BusClient recorder(bus_.address());
  BusClient stranger(bus_.address());

  // Access is checked before the command is looked at, so an unknown command also gets 68 here and
  // not the 2 it gets once the sender is attached.
  EXPECT_TRUE(recorder.invoke(QStringLiteral("SEARCH ACTIVECALLS")).startsWith(QStringLiteral("ERROR 68 ")));
  EXPECT_TRUE(recorder.invoke(QStringLiteral("PROTOCOL 7")).startsWith(QStringLiteral("ERROR 68 ")));
  EXPECT_TRUE(recorder.invoke(QStringLiteral("NOSUCHCOMMAND")).startsWith(QStringLiteral("ERROR 68 ")));
  EXPECT_EQ(recorder.invoke(QStringLiteral("NAME Talvanne")), QStringLiteral("OK"));

  // The replies are compared by their beginning, which leaves the wording of the errors open. A
  // protocol above 7 is answered with 7, while a lower one is echoed: 9 gives 7 and 5 gives 5.
  const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"PROTOCOL 7", "PROTOCOL 7"},
      {"PROTOCOL 9", "PROTOCOL 7"},
      {"PROTOCOL 5", "PROTOCOL 5"},
      {"PROTOCOL", "ERROR 71 "},
      {"PROTOCOL seven", "ERROR 71 "},
      {"NOSUCHCOMMAND 1", "ERROR 2 "},
      {"SEARCH FRIENDS", "ERROR 2 "},
      {"SEARCH ACTIVECALLS", "CALLS 1"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(recorder.invoke(QString::fromLatin1(c.command)).startsWith(QString::fromLatin1(c.reply)))
        << c.command << " -> " << recorder.invoke(QString::fromLatin1(c.command)).toStdString();

  // Access belongs to the connection that named itself, not to every process on the bus.
  EXPECT_TRUE(stranger.invoke(QStringLiteral("SEARCH ACTIVECALLS")).startsWith(QStringLiteral("ERROR 68 ")));

  const std::string who = Escaped(recorder.uniqueName());
  // The trace reaches the test on another way than the bus reply, so it has to be waited for even
  // though the reply is already here.
  EXPECT_FALSE(phonesim_->waitForTrace("^command " + who + " NAME Talvanne$").empty());
  EXPECT_FALSE(phonesim_->waitForTrace("^reply " + who + " OK$").empty());
  EXPECT_FALSE(phonesim_->waitForTrace("^reply " + who + " PROTOCOL 7$").empty());
}

TEST_F(PhonesimTest, ActiveCallsAreTheLiveStatusesInCreationOrder) {
  // The last entry is a made-up word: the client takes it as a status, but the call does not count
  // as active.
  const struct {
    const char* status;
    bool active;
  } statuses[] = {
      {"UNPLACED", false},  {"ROUTING", true},    {"EARLYMEDIA", true},     {"FAILED", false},
      {"RINGING", true},    {"INPROGRESS", true}, {"ONHOLD", true},         {"FINISHED", false},
      {"MISSED", false},    {"REFUSED", false},   {"BUSY", false},          {"CANCELLED", false},
      {"LOCALHOLD", true},  {"REMOTEHOLD", true}, {"VM_RECORDING", false},  {"TRANSFERRING", true},
      {"TRANSFERRED", false}, {"SOMETHINGELSE", false},
  };
  // Ids descend, so that creation order and numeric order differ.
  QStringList scenario;
  QStringList expected;
  int id = 1000;
  for (const auto& s : statuses) {
    scenario << QStringLiteral("call %1 %2 Partner %1").arg(id).arg(QString::fromLatin1(s.status));
    if (s.active) expected << QString::number(id);
    id -= 7;
  }
  start(scenario);
  BusClient recorder(bus_.address());
  recorder.attach();
  EXPECT_EQ(recorder.invoke(QStringLiteral("SEARCH ACTIVECALLS")),
            QStringLiteral("CALLS ") + expected.join(QStringLiteral(", ")));

  // A call that ends leaves the list; one that starts ringing joins it in its old place.
  phonesim_->send("status 1000 FINISHED");
  // Call 1000 began as UNPLACED and was not listed. Ringing now, it must stand first, because it
  // was created first.
  phonesim_->send("status 1000 RINGING");
  phonesim_->send("status 993 FINISHED");
  // ROUTING is the second entry of the table, so its call has the id 1000 - 7 = 993, and it led
  // the list until it finished.
  ASSERT_EQ(expected.takeFirst(), QStringLiteral("993"));
  expected.prepend(QStringLiteral("1000"));
  // The three status lines travel on standard input, so the query is repeated until all of them
  // have taken effect.
  EXPECT_TRUE(recorder.awaitReply(QStringLiteral("SEARCH ACTIVECALLS"),
                                  QStringLiteral("CALLS ") + expected.join(QStringLiteral(", "))))
      << recorder.invoke(QStringLiteral("SEARCH ACTIVECALLS")).toStdString();
}

TEST_F(PhonesimTest, NoActiveCallsIsCallsAlone) {
  start({QStringLiteral("call 3 FINISHED Anna")});
  BusClient recorder(bus_.address());
  recorder.attach();
  // Comparing the whole reply also catches a blank left behind where the ids would stand.
  EXPECT_EQ(recorder.invoke(QStringLiteral("SEARCH ACTIVECALLS")), QStringLiteral("CALLS"));
}

TEST_F(PhonesimTest, GetAndAlterRepliesAndTheirErrors) {
  // The bar at the end adds a second participant with an empty name, and the doubled blank in the
  // name must survive. The negative id is valid too.
  start({QStringLiteral("call 5 INPROGRESS Anna  Maria | Bob Stone |"), QStringLiteral("call -6 RINGING"),
         QStringLiteral("call 7 RINGING Carl")});
  BusClient recorder(bus_.address());
  recorder.attach();
  // The number shows which part was wrong: 11 for the call id, 7 for the property or action, 71
  // for the value. Participants count from 1, so of the two in call 5 neither 0 nor 3 exists. A
  // port must stand in quotes and fit the port range, so 70000, 0 and a bare 12 are refused.
  const struct {
    const char* command;
    const char* reply;  // a regular expression for the whole reply
  } cases[] = {
      {"GET CALL 5 STATUS", "CALL 5 STATUS INPROGRESS"},
      {"GET CALL 5 PARTNER_DISPNAME", "CALL 5 PARTNER_DISPNAME Anna  Maria"},
      {"GET CALL 5 CONF_PARTICIPANTS_COUNT", "CALL 5 CONF_PARTICIPANTS_COUNT 2"},
      {"GET CALL 5 CONF_PARTICIPANT 1", R"(CALL 5 CONF_PARTICIPANT 1 \S+ \S+ \S+ Bob Stone)"},
      {"GET CALL 5 CONF_PARTICIPANT 2", R"(CALL 5 CONF_PARTICIPANT 2 \S+ \S+ \S+ )"},
      {"GET CALL 5 CONF_PARTICIPANT 3", "ERROR 71 .+"},
      {"GET CALL 5 CONF_PARTICIPANT 0", "ERROR 71 .+"},
      {"GET CALL -6 PARTNER_DISPNAME", "CALL -6 PARTNER_DISPNAME "},
      {"GET CALL -6 CONF_PARTICIPANTS_COUNT", "CALL -6 CONF_PARTICIPANTS_COUNT 0"},
      {"GET CALL 7 CONF_PARTICIPANT 1", "ERROR 71 .+"},
      {"GET CALL 8 STATUS", "ERROR 11 .+"},
      {"GET CALL five STATUS", "ERROR 11 .+"},
      {"GET CALL 4294967301 STATUS", "ERROR 11 .+"},  // 5 + 2^32: not taken as call 5
      {"GET CALL 5 DURATION", "ERROR 7 .+"},
      {"GET CALL 5", "ERROR 7 .+"},
      {"GET CALL 5 STATUS NOW", "ERROR 7 .+"},
      {"ALTER CALL 7 SET_CAPTURE_MIC PORT=\"\"", "ALTER CALL 7 SET_CAPTURE_MIC PORT=\"\""},
      {"ALTER CALL 7 SET_OUTPUT PORT=\"1\"", "ALTER CALL 7 SET_OUTPUT PORT=\"1\""},
      {"ALTER CALL 7 SET_OUTPUT PORT=\"\"", "ALTER CALL 7 SET_OUTPUT PORT=\"\""},
      {"ALTER CALL 7 SET_OUTPUT PORT=\"70000\"", "ERROR 71 .+"},
      {"ALTER CALL 7 SET_OUTPUT PORT=\"0\"", "ERROR 71 .+"},
      {"ALTER CALL 7 SET_OUTPUT PORT=12", "ERROR 71 .+"},
      {"ALTER CALL 7 SET_OUTPUT PORT=\"x\"", "ERROR 71 .+"},
      {"ALTER CALL 7 SET_SPEAKER PORT=\"1\"", "ERROR 7 .+"},
      {"ALTER CALL 9 SET_OUTPUT PORT=\"1\"", "ERROR 11 .+"},
  };
  for (const auto& c : cases) {
    const QString reply = recorder.invoke(QString::fromLatin1(c.command));
    // Anchoring makes the pattern cover the whole reply; otherwise any text after a correct
    // beginning would pass unseen.
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(c.reply)))
                    .match(reply)
                    .hasMatch())
        << c.command << " -> \"" << reply.toStdString() << "\"";
  }
}

TEST_F(PhonesimTest, NotifiesAttachedClientsOnlyAndForgetsOneThatLeaves) {
  start({QStringLiteral("call 5 RINGING Anna")});
  // Held by pointer so that it can leave the bus in the middle of the test while the other clients
  // stay.
  auto recorder = std::make_unique<BusClient>(bus_.address());
  BusClient bystander(bus_.address());
  recorder->attach();
  const QString recorderName = recorder->uniqueName();

  changeStatus(*recorder, 5, "INPROGRESS");
  EXPECT_EQ(recorder->notifications, QStringList{QStringLiteral("CALL 5 STATUS INPROGRESS")});
  EXPECT_FALSE(phonesim_->waitForTrace("^notify " + Escaped(recorderName) + " CALL 5 STATUS INPROGRESS$").empty());

  // A client that did not name itself gets nothing, even with the object in place.
  BusClient latecomer(bus_.address());
  latecomer.attach();
  changeStatus(latecomer, 5, "FINISHED");
  EXPECT_TRUE(bystander.notifications.isEmpty());
  // An empty list alone could mean that a notification is still on its way; the trace shows that
  // none was sent.
  EXPECT_TRUE(phonesim_->traceMatching("^notify " + Escaped(bystander.uniqueName())).empty());

  // Once the recorder's connection has left the bus, it is no longer notified.
  EXPECT_EQ(recorder->notifications.size(), 2);
  // Taken while the recorder is still on the bus. If the number is the same after one more round
  // of notifications, nothing was sent to the name that left.
  const auto notifiedBefore = phonesim_->traceMatching("^notify " + Escaped(recorderName)).size();
  recorder.reset();
  // The bystander asks the bus itself whether the name is gone, so the test does not depend on how
  // fast the connection closes.
  ASSERT_TRUE(pumpUntil([&] {
    return !bystander.connection().interface()->isServiceRegistered(recorderName).value();
  }, kGenerousMs));
  BusClient witness(bus_.address());  // its call reaches the client after the departure does
  witness.attach();
  changeStatus(witness, 5, "RINGING");
  EXPECT_EQ(phonesim_->traceMatching("^notify " + Escaped(recorderName)).size(), notifiedBefore);
  EXPECT_EQ(phonesim_->traceMatching("^notify .* CALL 5 STATUS RINGING$").size(), 2u);  // latecomer, witness
}

TEST_F(PhonesimTest, NewCallsAndChangedNamesAreNotifiedAndAnsweredAnew) {
  start({QStringLiteral("call 5 RINGING Anna")});
  BusClient recorder(bus_.address());
  recorder.attach();
  // Waits for one new notification and compares the newest. An extra one would not show here,
  // which is why the total is checked at the end.
  const auto sendAndAwait = [&](const std::string& line, const QString& notification) {
    const qsizetype before = recorder.notifications.size();
    phonesim_->send(line);
    ASSERT_TRUE(pumpUntil([&] { return recorder.notifications.size() > before; }, kGenerousMs)) << line;
    EXPECT_EQ(recorder.notifications.last(), notification) << line;
  };
  sendAndAwait("call 6 INPROGRESS Bo | Cy", QStringLiteral("CALL 6 STATUS INPROGRESS"));
  sendAndAwait("partner 6 Bo Berg", QStringLiteral("CALL 6 PARTNER_DISPNAME Bo Berg"));
  // The text after the last bar is empty but still counts, so this makes three participants and
  // the third has no name.
  sendAndAwait("participants 6 Cy | Di | ", QStringLiteral("CALL 6 CONF_PARTICIPANTS_COUNT 3"));
  EXPECT_EQ(recorder.invoke(QStringLiteral("GET CALL 6 PARTNER_DISPNAME")), QStringLiteral("CALL 6 PARTNER_DISPNAME Bo Berg"));
  EXPECT_EQ(recorder.invoke(QStringLiteral("GET CALL 6 CONF_PARTICIPANT 2")),
            QStringLiteral("CALL 6 CONF_PARTICIPANT 2 participant2 INCOMING_P2P INPROGRESS Di"));
  EXPECT_EQ(recorder.invoke(QStringLiteral("GET CALL 6 CONF_PARTICIPANT 3")),
            QStringLiteral("CALL 6 CONF_PARTICIPANT 3 participant3 INCOMING_P2P INPROGRESS "));
  // With nothing after the id the list becomes empty; it does not turn into one participant
  // without a name.
  sendAndAwait("participants 6", QStringLiteral("CALL 6 CONF_PARTICIPANTS_COUNT 0"));
  sendAndAwait("partner 5", QStringLiteral("CALL 5 PARTNER_DISPNAME "));
  EXPECT_EQ(recorder.invoke(QStringLiteral("GET CALL 5 PARTNER_DISPNAME")), QStringLiteral("CALL 5 PARTNER_DISPNAME "));
  // One notification for each of the five lines: a new call reports its status alone, without
  // separate ones for its name and participants.
  EXPECT_EQ(recorder.notifications.size(), 5);
}

TEST_F(PhonesimTest, RefusingDeniesNameAndEveryCommand) {
  start({QStringLiteral("refuse on"), QStringLiteral("call 1 RINGING Anna")});
  BusClient recorder(bus_.address());
  EXPECT_TRUE(recorder.invoke(QStringLiteral("NAME Talvanne")).startsWith(QStringLiteral("ERROR 68 ")));
  EXPECT_TRUE(recorder.invoke(QStringLiteral("PROTOCOL 7")).startsWith(QStringLiteral("ERROR 68 ")));

  phonesim_->send("refuse off");
  // NAME is repeated until the line on standard input has been carried out; the first tries may
  // still be denied.
  EXPECT_TRUE(recorder.awaitReply(QStringLiteral("NAME Talvanne"), QStringLiteral("OK")));
  EXPECT_EQ(recorder.invoke(QStringLiteral("SEARCH ACTIVECALLS")), QStringLiteral("CALLS 1"));

  // Asking again while the client refuses ends the access it had, notifications included.
  phonesim_->send("refuse on");
  EXPECT_TRUE(recorder.awaitReply(QStringLiteral("NAME Talvanne"), QStringLiteral("ERROR 68 Access denied")));
  EXPECT_TRUE(recorder.invoke(QStringLiteral("SEARCH ACTIVECALLS")).startsWith(QStringLiteral("ERROR 68 ")));
  BusClient witness(bus_.address());
  phonesim_->send("refuse off");
  // Attaching the witness also proves that refusing is over. The recorder does not send NAME
  // again, so it must stay without access.
  ASSERT_TRUE(witness.awaitReply(QStringLiteral("NAME Talvanne"), QStringLiteral("OK")));
  changeStatus(witness, 1, "INPROGRESS");
  // The witness has had its notification by now, so one to the recorder would have been sent in
  // the same round.
  EXPECT_TRUE(recorder.notifications.isEmpty());
}

// One side streamed at real time and then stopped in one of the ways a stream ends.
struct StreamCase {
  const char* side;          // as in the trace
  const char* alterAction;   // the ALTER that redirects it
  const char* stop;          // "port" (PORT=""), or a scenario line
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.side << ", stopped by " << c.stop; }

// WithParamInterface adds the parameter to the existing fixture, so these tests share its start
// and its helpers.
class RealTimeStreamTest : public PhonesimTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(RealTimeStreamTest, StreamsTheToneAtRealTimeAndCountsEveryByte) {
  const StreamCase& c = GetParam();
  const QString side = QString::fromLatin1(c.side);
  // The tone is set before the side is redirected, so the stream carries it from the first byte
  // and the whole recording can be analysed as one sine.
  start({QStringLiteral("call 1 INPROGRESS Anna"), QStringLiteral("audio 1 %1 tone 440 0.5").arg(side)});
  BusClient recorder(bus_.address());
  recorder.attach();
  AudioReceiver receiver;
  const QString alter = QStringLiteral("ALTER CALL 1 %1 PORT=\"%2\"").arg(QString::fromLatin1(c.alterAction))
                            .arg(receiver.port());
  // A successful ALTER is answered with the command itself, so one string serves as question and
  // expected reply.
  ASSERT_EQ(recorder.invoke(alter), alter);
  ASSERT_TRUE(receiver.awaitConnection());
  EXPECT_FALSE(phonesim_->waitForTrace("^audio open 1 " + std::string(c.side) + " " +
                                       std::to_string(receiver.port()) + "$").empty());

  const double seconds = receiver.readFor(3000);
  // The time includes the wait for the connection, so this is somewhat below the true speed of the
  // stream.
  const double rate = receiver.data().size() / seconds;
  std::printf("[ figure ] %s at speed 1: %.0f bytes/s over %.2f s (real time is 32000)\n", c.side, rate, seconds);
  // Never faster than real time: the clock started before the port was even named, so the margin (half
  // a second and a block) only covers a client that catches up after being held back on a loaded machine.
  EXPECT_LE(receiver.data().size(), kBytesPerSecond * (seconds + 0.5) + 640);
  // A quarter of real time is low enough for a heavily loaded machine, yet a stream that stalls
  // early still fails.
  EXPECT_GE(rate, kBytesPerSecond / 4);

  if (std::string(c.stop) == "port") {
    const QString end = QStringLiteral("ALTER CALL 1 %1 PORT=\"\"").arg(QString::fromLatin1(c.alterAction));
    ASSERT_EQ(recorder.invoke(end), end);
  } else {
    phonesim_->send(c.stop);
  }
  ASSERT_TRUE(receiver.readUntilClosed());
  const std::string close = phonesim_->waitForTrace("^audio close 1 " + std::string(c.side) + " ");
  // The count in the trace must equal what arrived here, so bytes lost at the close or counted
  // without being sent both show.
  EXPECT_EQ(close, "audio close 1 " + std::string(c.side) + " " + std::to_string(receiver.port()) + " " +
                       std::to_string(receiver.data().size()));

  const DecodedAudio audio = receiver.audio();
  EXPECT_NEAR(DominantFrequency(audio), 440.0, 5.0);
  EXPECT_NEAR(PeakLevel(audio), 0.5 * 32767, 0.01 * 32767);
  // A sine is steepest where it crosses zero; from one sample to the next it moves there by at
  // most 2 pi * 440 / 16000 of its amplitude, here about 0.173 * 16,383.5 = 2,831. The limit below
  // adds 5 percent and 2 for rounding.
  const double cleanStep = 2 * std::numbers::pi * 440 / 16000 * 0.5 * 32767;
  EXPECT_LE(LargestStep(audio), cleanStep * 1.05 + 2);  // the phase runs on across blocks
}

// Each side ends in a different way, the mic by an empty port and the output by the end of the
// call, so the two runs cover both ways.
INSTANTIATE_TEST_SUITE_P(Sides, RealTimeStreamTest,
                         ::testing::Values(StreamCase{"mic", "SET_CAPTURE_MIC", "port"},
                                           StreamCase{"out", "SET_OUTPUT", "status 1 FINISHED"}),
                         [](const auto& info) { return std::string(info.param.side); });

TEST_F(PhonesimTest, HoldSendsNothingAndKeepsTheConnection) {
  start({QStringLiteral("call 1 INPROGRESS Anna"), QStringLiteral("audio 1 mic tone 300")},
        {QStringLiteral("--speed"), QStringLiteral("4")});
  BusClient recorder(bus_.address());
  recorder.attach();
  AudioReceiver receiver;
  recorder.invoke(QStringLiteral("ALTER CALL 1 SET_CAPTURE_MIC PORT=\"%1\"").arg(receiver.port()));
  ASSERT_TRUE(receiver.awaitConnection());
  // At four times real time, 128,000 bytes a second, this takes about 0.16 s and shows that the
  // stream was running before the hold.
  ASSERT_TRUE(receiver.readUntil(20000));

  changeStatus(recorder, 1, "ONHOLD");
  receiver.readFor(500);  // what was on its way arrives
  const qsizetype onHold = receiver.data().size();
  // A stream that ignored the hold would bring 192,000 bytes in this time, so an unchanged size is
  // no accident of timing.
  receiver.readFor(1500);
  EXPECT_EQ(receiver.data().size(), onHold);
  EXPECT_FALSE(receiver.closed());

  changeStatus(recorder, 1, "INPROGRESS");
  // The bytes come in on the same socket, so the stream has gone on without a new connection; the
  // single open line in the trace confirms it.
  EXPECT_TRUE(receiver.readUntil(onHold + 20000));
  changeStatus(recorder, 1, "FINISHED");
  ASSERT_TRUE(receiver.readUntilClosed());
  EXPECT_EQ(phonesim_->traceMatching("^audio open ").size(), 1u);
  // The number of bytes covers the time before and after the hold together, as it was one
  // connection throughout.
  EXPECT_EQ(phonesim_->waitForTrace("^audio close "),
            "audio close 1 mic " + std::to_string(receiver.port()) + " " + std::to_string(receiver.data().size()));
}

TEST_F(PhonesimTest, FullSpeedStreamsFasterThanRealTimeAndQuitClosesIt) {
  start({QStringLiteral("call 1 INPROGRESS Anna"), QStringLiteral("audio 1 out tone 1000 0.25")},
        {QStringLiteral("--speed"), QStringLiteral("max")});
  BusClient recorder(bus_.address());
  recorder.attach();
  AudioReceiver receiver;
  recorder.invoke(QStringLiteral("ALTER CALL 1 SET_OUTPUT PORT=\"%1\"").arg(receiver.port()));
  ASSERT_TRUE(receiver.awaitConnection());
  // Two minutes of audio: at real time this would take far longer than the wait allows.
  const qsizetype twoMinutes = 120 * 32000;
  ASSERT_TRUE(receiver.readUntil(twoMinutes));
  const double seconds = receiver.readFor(0);
  std::printf("[ figure ] speed max: %.1f MB/s, %.0f times real time\n", receiver.data().size() / seconds / 1e6,
              receiver.data().size() / seconds / kBytesPerSecond);

  phonesim_->send("quit");
  // Reading to the end comes before the wait for the exit, so the number of bytes is final when it
  // is compared with the trace.
  ASSERT_TRUE(receiver.readUntilClosed());
  ASSERT_TRUE(phonesim_->waitForExit(kGenerousMs));
  EXPECT_EQ(phonesim_->exitCode(), 0);
  const auto& trace = phonesim_->trace();
  ASSERT_GE(trace.size(), 2u);
  // The stream must be closed and counted before the program says that it quits, so its close is
  // the last line but one.
  EXPECT_EQ(trace[trace.size() - 2],
            "audio close 1 out " + std::to_string(receiver.port()) + " " + std::to_string(receiver.data().size()));
  EXPECT_EQ(trace.back(), "quit");
  // The recorder asks the bus: the client's name must be free again once the process is gone.
  EXPECT_FALSE(recorder.connection().interface()->isServiceRegistered(QStringLiteral("com.Skype.API")).value());
  const DecodedAudio audio = receiver.audio();
  EXPECT_NEAR(DominantFrequency(audio), 1000.0, 5.0);
}

TEST_F(PhonesimTest, PlaysAWavFileOverAndOver) {
  // Half a second of a rising ramp: every sample differs, so the stream shows exactly where it loops.
  const int count = 8000;
  QByteArray pcm;
  for (int i = 0; i < count; ++i) {
    char bytes[2];
    // The values run from -16,000 to 7,999 * 4 - 16,000 = 15,996 and so fit in 16 bits without
    // wrapping.
    qToLittleEndian<qint16>(static_cast<qint16>(i * 4 - 16000), bytes);
    pcm.append(bytes, 2);
  }
  // The length in the RIFF header stays 0, so the file plays only if the client finds its way by
  // the chunks and not by that field.
  QByteArray wav = "RIFF" + QByteArray(4, '\0') + "WAVEfmt ";
  const auto le32 = [](quint32 v) { char b[4]; qToLittleEndian(v, b); return QByteArray(b, 4); };
  const auto le16 = [](quint16 v) { char b[2]; qToLittleEndian(v, b); return QByteArray(b, 2); };
  // The format chunk in its fixed order: length 16, PCM, one channel, 16,000 samples a second,
  // 32,000 bytes a second, 2 bytes a frame, 16 bits a sample.
  wav += le32(16) + le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16);
  wav += "LIST" + le32(4) + "INFO";  // a chunk to skip
  wav += "data" + le32(quint32(pcm.size())) + pcm;
  // The blanks in the name check that the rest of the scenario line is taken as one path and not
  // split into words.
  const QString path = tempPath(QStringLiteral("ramp with blanks.wav"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(wav);
  file.close();

  start({QStringLiteral("call 1 INPROGRESS Anna"), QStringLiteral("audio 1 mic wav ") + path},
        {QStringLiteral("--speed"), QStringLiteral("max")});
  BusClient recorder(bus_.address());
  recorder.attach();
  AudioReceiver receiver;
  recorder.invoke(QStringLiteral("ALTER CALL 1 SET_CAPTURE_MIC PORT=\"%1\"").arg(receiver.port()));
  ASSERT_TRUE(receiver.awaitConnection());
  // Three rounds of 16,000 bytes and 100 more, so the fourth has begun as well.
  ASSERT_TRUE(receiver.readUntil(3 * pcm.size() + 100));
  // Exact equality shows that the file starts at its first sample and repeats with no gap, no lost
  // sample and nothing of the other chunks mixed in.
  EXPECT_EQ(receiver.data().left(3 * pcm.size()), pcm + pcm + pcm);
}

TEST_F(PhonesimTest, ScenarioWaitHoldsBackTheLinesAfterIt) {
  start({QStringLiteral("call 1 RINGING Anna"), QStringLiteral("wait 5"), QStringLiteral("call 2 RINGING Bob")});
  BusClient recorder(bus_.address());
  recorder.attach();
  // Sent while the file is still waiting: lines from standard input queue behind those of the file
  // and do not overtake them.
  phonesim_->send("call 3 RINGING Carl");
  // A line split across writes waits for its end.
  phonesim_->sendRaw("call 4 RIN");
  // Asked during the five seconds, so neither the lines after the wait nor the one just sent may
  // have run.
  EXPECT_EQ(recorder.invoke(QStringLiteral("SEARCH ACTIVECALLS")), QStringLiteral("CALLS 1"));
  phonesim_->sendRaw("GING Dora\n");
  // The order of the list is the order of creation: the rest of the file first, then the lines
  // from standard input.
  EXPECT_TRUE(recorder.awaitReply(QStringLiteral("SEARCH ACTIVECALLS"), QStringLiteral("CALLS 1, 2, 3, 4")))
      << recorder.invoke(QStringLiteral("SEARCH ACTIVECALLS")).toStdString();
  EXPECT_EQ(recorder.invoke(QStringLiteral("GET CALL 4 PARTNER_DISPNAME")), QStringLiteral("CALL 4 PARTNER_DISPNAME Dora"));
  // Had the first half of the split line been taken as a line of its own, the leftover half would
  // have given a message here.
  EXPECT_EQ(phonesim_->standardError(), "");
}

TEST_F(PhonesimTest, QuitInTheScenarioFileEndsTheProgram) {
  start({QStringLiteral("call 1 RINGING Anna"), QStringLiteral("quit"), QStringLiteral("call 2 RINGING Bob")});
  // No client attaches and nothing is sent, so the line in the file alone must end the program.
  ASSERT_TRUE(phonesim_->waitForExit(kGenerousMs));
  EXPECT_EQ(phonesim_->exitCode(), 0);
  EXPECT_EQ(phonesim_->trace().back(), "quit");
}

TEST_F(PhonesimTest, BadScenarioLinesGiveOneMessageEachAndChangeNothing) {
  QDir().mkpath(tempPath(QStringLiteral("a directory")));
  // The file is closed when the lambda returns, so its bytes are on disk before the client is told
  // the path.
  const auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(tempPath(name));
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return tempPath(name).toStdString();
  };
  const std::string textFile = write(QStringLiteral("notes.wav"), "just some words\n");
  const std::string emptyWav = write(QStringLiteral("empty.wav"), QByteArray());
  // sox makes real files of the formats the client must refuse.
  std::vector<int> soxExitCodes;
  // Collects the exit codes, so that a missing or failing sox is reported as such and not as a
  // client that refused the wrong thing.
  const auto sox = [&](const QString& name, const QStringList& format) {
    const QString path = tempPath(name);
    soxExitCodes.push_back(QProcess::execute(
        QStringLiteral("sox"), QStringList{QStringLiteral("-n")} + format +
                                   QStringList{path, QStringLiteral("synth"), QStringLiteral("0.2"),
                                               QStringLiteral("sine"), QStringLiteral("440")}));
    return path.toStdString();
  };
  // Each of the four files departs from 16,000 samples a second, mono, 16-bit PCM in one respect:
  // channels, rate, sample size or encoding.
  const std::string stereo = sox(QStringLiteral("stereo.wav"), {"-r", "16000", "-c", "2", "-b", "16"});
  const std::string cdRate = sox(QStringLiteral("cd.wav"), {"-r", "44100", "-c", "1", "-b", "16"});
  const std::string eightBit = sox(QStringLiteral("8bit.wav"), {"-r", "16000", "-c", "1", "-b", "8"});
  const std::string floats = sox(QStringLiteral("float.wav"), {"-r", "16000", "-c", "1", "-e", "floating-point"});
  ASSERT_EQ(soxExitCodes, std::vector<int>(4, 0)) << "sox could not make every file the client must refuse";

  start({QStringLiteral("call 1 INPROGRESS Anna | Bob"), QStringLiteral("call 2 RINGING Carl")});
  BusClient recorder(bus_.address());
  recorder.attach();
  AudioReceiver receiver;
  // The stream is opened without any audio line and so carries silence; a bad line that changed
  // the sound after all would be heard in it.
  recorder.invoke(QStringLiteral("ALTER CALL 1 SET_CAPTURE_MIC PORT=\"%1\"").arg(receiver.port()));
  ASSERT_TRUE(receiver.awaitConnection());

  // Words are case-sensitive, and 4294967297 is 2^32 + 1, which would become call 1 if it were cut
  // to 32 bits. A tone of 9000 lies above 8000, half the sample rate. The last entries are bytes
  // that are not UTF-8, a control character and an overlong line; the literal with \x01 is split
  // because the B would otherwise be read as part of the hex number.
  const std::vector<std::string> badLines = {
      "frobnicate 1",
      "CALL 9 RINGING Upper",
      "call",
      "call abc INPROGRESS Dora",
      "call 4294967297 INPROGRESS Dora",
      "call 1 RINGING Someone Else",
      "call 9",
      "status 1",
      "status 1 FINISHED now",
      "status 42 FINISHED",
      "status x FINISHED",
      "partner",
      "partner x Dora",
      "partner 42 Dora",
      "participants 1.5 Dora",
      "participants 42 Dora | Eve",
      "audio 1 left tone 440",
      "audio 1 mic tone",
      "audio 1 mic tone abc",
      "audio 1 mic tone 9000",
      "audio 1 mic tone -5",
      "audio 1 mic tone 440 1.5",
      "audio 1 mic tone 440 0.5 loud",
      "audio 1 mic noise",
      "audio 1 mic silence now",
      "audio 1 mic wav",
      "audio 1 mic wav /no/such/file.wav",
      "audio 1 mic wav " + textFile,
      "audio 1 mic wav " + emptyWav,
      "audio 1 mic wav " + stereo,
      "audio 1 mic wav " + cdRate,
      "audio 1 mic wav " + eightBit,
      "audio 1 mic wav " + floats,
      "audio 1 mic wav " + tempPath(QStringLiteral("a directory")).toStdString(),
      "audio 42 mic silence",
      "wait",
      "wait -1",
      "wait soon",
      "wait nan",
      "reply-delay",
      "reply-delay -1",
      "reply-delay 11",
      "refuse maybe",
      "refuse",
      "quit now",
      "call 9 RINGING \xff\xfe",
      "call 9 RINGING A\x01" "B",
      std::string(70000, 'x'),
  };
  std::size_t messages = 0;
  for (const std::string& line : badLines) {
    phonesim_->send(line);
    ++messages;
    // Lines go out one at a time, so a line that gives no message is named in the failure and not
    // hidden by those after it.
    ASSERT_TRUE(pumpUntil([&] {
      const std::string err = phonesim_->standardError();
      return std::size_t(std::count(err.begin(), err.end(), '\n')) >= messages;
    }, kGenerousMs)) << line.substr(0, 80) << " gave no message";
  }
  const QStringList lines = QString::fromStdString(phonesim_->standardError()).split('\n', Qt::SkipEmptyParts);
  // The wait above accepts more messages than lines; this catches a line that complained twice.
  ASSERT_EQ(lines.size(), qsizetype(badLines.size())) << phonesim_->standardError();
  // The line number rises by one for each bad line, the overlong one included, so refused input
  // must still be counted.
  for (qsizetype i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].startsWith(QStringLiteral("talvanne-phonesim: standard input, line %1: ").arg(i + 1)))
        << lines[i].toStdString();

  // Nothing changed: the same calls with the same details, and the stream still carries silence.
  EXPECT_EQ(recorder.invoke(QStringLiteral("SEARCH ACTIVECALLS")), QStringLiteral("CALLS 1, 2"));
  EXPECT_EQ(recorder.invoke(QStringLiteral("GET CALL 1 STATUS")), QStringLiteral("CALL 1 STATUS INPROGRESS"));
  EXPECT_EQ(recorder.invoke(QStringLiteral("GET CALL 1 PARTNER_DISPNAME")), QStringLiteral("CALL 1 PARTNER_DISPNAME Anna"));
  EXPECT_EQ(recorder.invoke(QStringLiteral("GET CALL 1 CONF_PARTICIPANTS_COUNT")),
            QStringLiteral("CALL 1 CONF_PARTICIPANTS_COUNT 1"));
  EXPECT_EQ(recorder.invoke(QStringLiteral("GET CALL 9 STATUS")).left(9), QStringLiteral("ERROR 11 "));
  // NAME is accepted again, which shows that "refuse maybe" did not switch refusing on.
  EXPECT_EQ(recorder.invoke(QStringLiteral("NAME Talvanne")), QStringLiteral("OK"));
  EXPECT_TRUE(recorder.notifications.isEmpty());
  const qsizetype before = receiver.data().size();
  // Another 6,400 bytes, 0.2 s of sound, show that the stream is still running; the peak then
  // covers everything since the connection opened.
  ASSERT_TRUE(receiver.readUntil(before + 6400));
  EXPECT_EQ(PeakLevel(receiver.audio()), 0);

  // And it goes on taking good lines.
  phonesim_->send("call 3 RINGING Dora");
  EXPECT_TRUE(recorder.awaitReply(QStringLiteral("SEARCH ACTIVECALLS"), QStringLiteral("CALLS 1, 2, 3")));
}

TEST_F(PhonesimTest, RedirectionToAPortNobodyListensOnIsTracedAsAnError) {
  start({QStringLiteral("call 1 INPROGRESS Anna")});
  BusClient recorder(bus_.address());
  recorder.attach();
  quint16 closedPort;
  {
    // Listening on port 0 finds a free port, and leaving the block closes it again, so the number
    // is one on which nobody listens.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    closedPort = probe.serverPort();
  }
  recorder.invoke(QStringLiteral("ALTER CALL 1 SET_OUTPUT PORT=\"%1\"").arg(closedPort));
  const std::string error = phonesim_->waitForTrace("^audio error 1 out ");
  EXPECT_TRUE(QString::fromStdString(error).startsWith(QStringLiteral("audio error 1 out %1 ").arg(closedPort)))
      << error;
  // The reason given by the system must reach the trace, not merely the fact that it failed.
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  // The connection was never made, so there is nothing to open and nothing to close.
  EXPECT_TRUE(phonesim_->traceMatching("^audio (open|close) ").empty());
}

TEST_F(PhonesimTest, APeerThatHangsUpEndsTheConnectionWithAnError) {
  start({QStringLiteral("call 1 INPROGRESS Anna")});
  BusClient recorder(bus_.address());
  recorder.attach();
  AudioReceiver receiver;
  recorder.invoke(QStringLiteral("ALTER CALL 1 SET_CAPTURE_MIC PORT=\"%1\"").arg(receiver.port()));
  ASSERT_TRUE(receiver.awaitConnection());
  // A tenth of a second of audio, so the connection is in full use when it breaks.
  ASSERT_TRUE(receiver.readUntil(3200));
  receiver.hangUp();
  const std::string error = phonesim_->waitForTrace("^audio error 1 mic ", kGenerousMs);
  // A search from the back limited to position 0 matches at the start alone, so this checks how
  // the line begins.
  EXPECT_EQ(error.rfind("audio error 1 mic " + std::to_string(receiver.port()) + " ", 0), 0u) << error;
  const std::string close = phonesim_->waitForTrace("^audio close 1 mic ", kGenerousMs);
  ASSERT_FALSE(close.empty());
  // The client counts what it has sent, and some of that may not have been read when the
  // connection was dropped, so its number can be higher but not lower.
  EXPECT_GE(std::stoll(close.substr(close.rfind(' ') + 1)), receiver.data().size());
  // The client goes on answering, and the status can change as before.
  phonesim_->send("status 1 FINISHED");
  EXPECT_TRUE(recorder.awaitReply(QStringLiteral("GET CALL 1 STATUS"), QStringLiteral("CALL 1 STATUS FINISHED")));
  // One open and one close: the end of the call must not close the broken stream a second time.
  EXPECT_EQ(phonesim_->traceMatching("^audio (open|close) ").size(), 2u);
}

// Start-up failures end the program with a message, before it claims anything.
TEST(PhonesimStartTest, RefusesToStartWithoutABusOrANameOrWithBadArguments) {
  PrivateBus bus;
  // Holds the name on this bus for the whole test, so that a second client must fail with "already
  // owned".
  PhonesimProcess owner(bus.address());
  const struct {
    const char* what;
    std::string address;
    QStringList arguments;
    const char* message;
  } cases[] = {
      {"bus address that leads nowhere", "unix:path=/nonexistent/bus", {}, "cannot connect to the session bus"},
      {"name already owned", bus.address(), {}, "already owned"},
      {"speed that is no number", bus.address(), {"--speed", "fast"}, "--speed"},
      {"speed of zero", bus.address(), {"--speed", "0"}, "--speed"},
      {"missing scenario file", bus.address(), {"/no/such/scenario"}, "/no/such/scenario"},
      {"unknown option", bus.address(), {"--loud"}, "--loud"},
  };
  // In every case but the first the name is taken too, so the exit code alone would prove little;
  // the message tells a refused argument from a taken name.
  for (const auto& c : cases) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The client finds its bus through this variable, so a case can send it to another address
    // without touching the bus of the test.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(c.address));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TALVANNE_BIN_DIR "/talvanne-phonesim"), c.arguments);
    ASSERT_TRUE(process.waitForFinished(kGenerousMs)) << c.what;
    EXPECT_NE(process.exitCode(), 0) << c.what;
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_TRUE(err.contains(QString::fromLatin1(c.message))) << c.what << ": " << err.toStdString();
    // A client that does not start must leave standard output empty, so that nobody mistakes it
    // for one that ran.
    EXPECT_TRUE(process.readAllStandardOutput().isEmpty()) << c.what;
  }
}

}  // namespace

#include "phonesim_test.moc"

// Its bus gone (the session ended), the simulated client ends by itself, as the desktop bridge, which
// shares its bus code, does: told by the bus library, not by a look every so often.
TEST(PhonesimOnItsBus, EndsWhenTheBusEnds) {
  // Held by pointer so that the bus can end while the client is still running.
  auto bus = std::make_unique<PrivateBus>();
  PhonesimProcess phonesim(bus->address());
  QElapsedTimer since;
  since.start();
  bus.reset();
  ASSERT_TRUE(phonesim.waitForExit()) << "it outlived its bus";
  // The time goes into the test report and is not checked, so a slow machine does not fail here;
  // the limit is that of waitForExit.
  RecordProperty("EndedAfterMs", static_cast<int>(since.elapsed()));
  // The message tells this ending from a crash, which would satisfy the wait for the exit just as
  // well.
  EXPECT_NE(phonesim.standardError().find("the connection to the session bus was lost"), std::string::npos)
      << phonesim.standardError();
}
