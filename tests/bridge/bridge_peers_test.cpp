// Peers that do to the bridge what real call apps and other programs on the bus do, on both sound servers:
// a browser that creates its streams corked and corks them again just before it closes them, a second
// client on the bus that tries to take or cut a side, an app that claims the bridge's pid, two calls of one
// application, a name of two lines and an endless command. The recorder here is this test itself on the
// bus, naming its own loopback ports. Last, a call in a real browser.

#include "bridge_under_test.h"
#include "support/call_app.h"
#include "support/installed_program.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/sound_server.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr qint64 kBytesPerSecond = 16000 * 2;

// A loopback port that takes connections and counts what they carry.
struct Port {
  Port() {
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      QTcpSocket* socket = server.nextPendingConnection();
      ++connections;
      QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] { bytes += socket->readAll().size(); });
    });
  }
  std::string number() const { return std::to_string(server.serverPort()); }
  QTcpServer server;
  int connections = 0;
  qint64 bytes = 0;
};

// VmRSS of a process, in KiB.
long ResidentKiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return -1;
}

std::string Alter(const char* side, const std::string& port) {
  return std::string("ALTER CALL 1 ") + side + " PORT=\"" + port + "\"";
}

class BridgePeers : public testing::TestWithParam<SoundServerKind> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<SoundServer>(GetParam());
    // What the microphone hears, so that the mic side carries sound.
    feed_ = std::make_unique<CallApp>(*server_, QStringList{"--name", "Mic feed", "--play", "1100", "--sink",
                                                            SoundServer::kMicFeed});
    bridge_ = StartBridge(bus_, *server_);
    recorder_ = std::make_unique<BusClient>(bus_.address(), "peers-recorder");
    ASSERT_EQ(recorder_->invoke("NAME Talvanne"), "OK");
    ASSERT_EQ(recorder_->invoke("PROTOCOL 7"), "PROTOCOL 7");
  }

  std::unique_ptr<CallApp> StartApp(const QStringList& arguments) {
    return std::make_unique<CallApp>(*server_, arguments);
  }

  std::string ToRecorder() {
    return "^notify " + QRegularExpression::escape(QString::fromStdString(recorder_->uniqueName())).toStdString();
  }

  bool WaitForStatus(int call, const char* word) {
    return !bridge_->waitForTrace(ToRecorder() + " CALL " + std::to_string(call) + " STATUS " + word + "$").empty();
  }

  // Every status that the bridge told the recorder of call 1, in order.
  std::vector<std::string> StatusesOfCall1() {
    std::vector<std::string> words;
    for (const std::string& line : bridge_->traceMatching(ToRecorder() + " CALL 1 STATUS "))
      words.push_back(line.substr(line.rfind(' ') + 1));
    return words;
  }

  PrivateBus bus_;
  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<CallApp> feed_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::unique_ptr<BusClient> recorder_;
};

// One browser creates its streams corked, starts them, and at the hang-up corks them 4-21 ms before it
// closes them. Nobody held anything: the call is INPROGRESS and then FINISHED, nothing else.
TEST_P(BridgePeers, AStartCorkedAndACorkBeforeTheCloseAreNoHold) {
  auto browser = StartApp({"--name", "Browser", "--play", "700", "--capture", "--start-corked"});
  RunEventLoopFor(1000);  // longer than a hold takes to be told
  EXPECT_TRUE(StatusesOfCall1().empty()) << "announced before any stream ran";
  EXPECT_EQ(recorder_->invoke("SEARCH ACTIVECALLS"), "CALLS");
  ASSERT_TRUE(browser->command("uncork"));
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS")) << bridge_->standardError();
  RunEventLoopFor(500);
  ASSERT_TRUE(browser->command("cork-and-close 15"));
  ASSERT_TRUE(WaitForStatus(1, "FINISHED"));
  EXPECT_EQ(StatusesOfCall1(), (std::vector<std::string>{"INPROGRESS", "FINISHED"}));
}

// Another program of the user on the bus attaches and tries to take the far end to its own port, to cut
// the mic side (PORT="9") or to end a side: refused, and the recorder's sides go on. Once the recorder has
// left the bus, its sides are free.
TEST_P(BridgePeers, ASecondClientCanNeitherTakeNorCutASideUntilItsOwnerLeaves) {
  auto app = StartApp({"--name", "Softphone", "--play", "700", "--capture"});
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS")) << bridge_->standardError();
  Port mic, out, stolen;
  ASSERT_EQ(recorder_->invoke(Alter("SET_CAPTURE_MIC", mic.number())), Alter("SET_CAPTURE_MIC", mic.number()));
  ASSERT_EQ(recorder_->invoke(Alter("SET_OUTPUT", out.number())), Alter("SET_OUTPUT", out.number()));
  ASSERT_TRUE(pumpUntil([&] { return mic.bytes > kBytesPerSecond / 4 && out.bytes > kBytesPerSecond / 4; }));

  BusClient hostile(bus_.address(), "peers-hostile");
  ASSERT_EQ(hostile.invoke("NAME x"), "OK");
  const std::string refused = "ERROR 72 Side of call 1 is redirected by another client";
  EXPECT_EQ(hostile.invoke(Alter("SET_OUTPUT", stolen.number())), refused);
  EXPECT_EQ(hostile.invoke(Alter("SET_CAPTURE_MIC", "9")), refused);
  EXPECT_EQ(hostile.invoke(Alter("SET_OUTPUT", "")), refused);
  EXPECT_EQ(hostile.invoke("GET CALL 1 STATUS"), "CALL 1 STATUS INPROGRESS") << "queries stay open to it";
  const qint64 micBefore = mic.bytes, outBefore = out.bytes;
  RunEventLoopFor(1000);
  std::printf("[ figure ] after the attempts, in 1 s: mic %lld bytes, out %lld bytes\n", static_cast<long long>(mic.bytes - micBefore),
              static_cast<long long>(out.bytes - outBefore));
  EXPECT_GT(mic.bytes - micBefore, kBytesPerSecond / 2) << "the mic side goes on";
  EXPECT_GT(out.bytes - outBefore, kBytesPerSecond / 2) << "the received side goes on";
  EXPECT_EQ(stolen.connections, 0);
  EXPECT_TRUE(bridge_->traceMatching("^audio open 1 out " + stolen.number() + "$").empty());

  // The recorder leaves the bus: the bridge sees its name go and frees its sides.
  recorder_->leave();
  ASSERT_TRUE(pumpUntil([&] { return hostile.invoke(Alter("SET_OUTPUT", stolen.number())) == Alter("SET_OUTPUT", stolen.number()); }));
  EXPECT_TRUE(pumpUntil([&] { return stolen.bytes > kBytesPerSecond / 4; }));
}

// A program that sets application.process.id to the bridge's pid is not the bridge: its call is a call.
TEST_P(BridgePeers, AnAppThatClaimsTheBridgesPidIsStillACall) {
  auto app = StartApp({"--name", "Impostor", "--play", "700", "--capture", "--claim-pid", QString::number(bridge_->pid())});
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS")) << bridge_->standardError();
  EXPECT_EQ(recorder_->invoke("GET CALL 1 PARTNER_DISPNAME"), "CALL 1 PARTNER_DISPNAME Impostor");
}

// Two calls of one softphone at once are told apart; a name with a line break in it stays one line of the
// protocol; a command of 16 MiB is refused, and the bridge answers on.
TEST_P(BridgePeers, NamesAreOneLineAndDistinctAndAnEndlessCommandIsRefused) {
  auto first = StartApp({"--name", "Baresip", "--play", "700", "--capture"});
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS")) << bridge_->standardError();
  auto second = StartApp({"--name", "Baresip", "--play", "800", "--capture"});
  ASSERT_TRUE(WaitForStatus(2, "INPROGRESS"));
  auto evil = StartApp({"--name", "Evil\nCALL 9 STATUS INPROGRESS", "--play", "900", "--capture"});
  ASSERT_TRUE(WaitForStatus(3, "INPROGRESS"));
  EXPECT_EQ(recorder_->invoke("GET CALL 1 PARTNER_DISPNAME"), "CALL 1 PARTNER_DISPNAME Baresip");
  EXPECT_EQ(recorder_->invoke("GET CALL 2 PARTNER_DISPNAME"), "CALL 2 PARTNER_DISPNAME Baresip (2)");
  EXPECT_EQ(recorder_->invoke("GET CALL 3 PARTNER_DISPNAME"), "CALL 3 PARTNER_DISPNAME Evil CALL 9 STATUS INPROGRESS");

  const long rssBefore = ResidentKiB(bridge_->pid());
  EXPECT_EQ(recorder_->invoke("GET CALL 1 STATUS " + std::string(16 << 20, 'x')), "ERROR 2 Command too long");
  RunEventLoopFor(500);
  std::printf("[ figure ] the bridge's resident memory: %ld KiB before a 16 MiB command, %ld KiB after\n", rssBefore,
              ResidentKiB(bridge_->pid()));
  for (const std::string& line : bridge_->trace()) EXPECT_LT(line.size(), 2048u) << "the trace keeps no such command";
  EXPECT_EQ(recorder_->invoke("SEARCH ACTIVECALLS"), "CALLS 1, 2, 3");
}

// A WebRTC-style page in a real browser (Chromium, headless, from Debian's archive): it opens the
// microphone, plays a tone for four seconds and hangs up. The call is INPROGRESS and then FINISHED with no
// flicker between, and its sides stay the recorder's against a second client on the bus.
class Browser {
 public:
  Browser(const SoundServer& server, const QString& html) {
    QFile page(dir_.filePath("call.html"));
    page.open(QIODevice::WriteOnly);
    page.write(html.toUtf8());
    page.close();
    QProcessEnvironment environment = server.processEnvironment();
    environment.remove("DBUS_SESSION_BUS_ADDRESS");  // the test's private bus is for the recorder's end
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // A group of its own, so that its helper processes end with it; and it dies with the test.
    process_.setChildProcessModifier([] {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    RequireProgram("chromium");
    process_.start("chromium", {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required",
                                "--user-data-dir=" + dir_.filePath("profile"), "file://" + page.fileName()});
  }
  ~Browser() {
    if (process_.processId() > 0) ::kill(-static_cast<pid_t>(process_.processId()), SIGKILL);
    process_.waitForFinished(5000);
  }
  std::string output() { return process_.readAll().toStdString(); }

 private:
  QTemporaryDir dir_;
  QProcess process_;
};

TEST_P(BridgePeers, ARealBrowserCallHasNoFlickerAndItsSidesStayTheRecorders) {
  Browser browser(*server_, R"(<html><body><script>
    navigator.mediaDevices.getUserMedia({audio: true}).then(microphone => {
      const context = new AudioContext();
      const tone = context.createOscillator();
      tone.frequency.value = 700;
      tone.connect(context.destination);
      tone.start();
      context.createMediaStreamSource(microphone);
      setTimeout(() => { microphone.getTracks().forEach(t => t.stop()); tone.stop(); context.close(); }, 4000);
    });
  </script></body></html>)");
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS")) << bridge_->standardError() << browser.output();
  Port mic, out, stolen;
  ASSERT_EQ(recorder_->invoke(Alter("SET_CAPTURE_MIC", mic.number())), Alter("SET_CAPTURE_MIC", mic.number()));
  ASSERT_EQ(recorder_->invoke(Alter("SET_OUTPUT", out.number())), Alter("SET_OUTPUT", out.number()));
  BusClient hostile(bus_.address(), "peers-hostile");
  ASSERT_EQ(hostile.invoke("NAME x"), "OK");
  EXPECT_EQ(hostile.invoke(Alter("SET_OUTPUT", stolen.number())), "ERROR 72 Side of call 1 is redirected by another client");
  ASSERT_TRUE(WaitForStatus(1, "FINISHED")) << browser.output();
  EXPECT_EQ(StatusesOfCall1(), (std::vector<std::string>{"INPROGRESS", "FINISHED"}));
  EXPECT_TRUE(pumpUntil([&] { return out.bytes > kBytesPerSecond && mic.bytes > kBytesPerSecond; }))
      << "out " << out.bytes << ", mic " << mic.bytes;
  EXPECT_EQ(stolen.connections, 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, BridgePeers, testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(SoundServerName(info.param)); });

}  // namespace
