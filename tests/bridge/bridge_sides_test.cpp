// What happens to the two sides of a bridged call when the recorder misbehaves or the call is held: a port
// nobody listens on, a recorder that hangs up, PORT="", a hold. The recorder here is this test itself on
// the bus (it attaches and names its own loopback ports), so that it can do what the real one never does.

#include "bridge_under_test.h"
#include "support/call_app.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/sound_server.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr qint64 kBytesPerSecond = 16000 * 2;

// A loopback port that takes one connection and counts what it carries, and in how many pieces it came.
struct Port {
  Port() {
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      socket = server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, [this] {
        const qint64 read = socket->readAll().size();
        bytes += read;
        pieces += read > 0;
      });
      QObject::connect(socket, &QTcpSocket::disconnected, [this] { ended = true; });
    });
  }
  quint16 number() const { return server.serverPort(); }
  QTcpServer server;
  QTcpSocket* socket = nullptr;
  qint64 bytes = 0;
  int pieces = 0;
  bool ended = false;
};

class BridgeSides : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<SoundServer>(SoundServerKind::PipeWire);
    feed_ = std::make_unique<CallApp>(*server_, QStringList{"--name", "Mic feed", "--play", "1100", "--sink",
                                                            SoundServer::kMicFeed});
    bridge_ = StartBridge(bus_, *server_);
    recorder_ = std::make_unique<BusClient>(bus_.address(), "bridge-sides-test");
    ASSERT_EQ(Invoke("NAME Talvanne"), "OK");
    ASSERT_EQ(Invoke("PROTOCOL 7"), "PROTOCOL 7");
    me_ = recorder_->uniqueName();
    app_ = std::make_unique<CallApp>(*server_, QStringList{"--name", "Softphone", "--play", "700", "--capture"});
    ASSERT_TRUE(WaitForStatus("INPROGRESS")) << bridge_->standardError();
  }

  std::string Invoke(const std::string& command) { return recorder_->invoke(command); }

  std::string Redirect(const char* side, const std::string& port, int call = 1) {
    const std::string command = "ALTER CALL " + std::to_string(call) + " " + side + " PORT=\"" + port + "\"";
    EXPECT_EQ(Invoke(command), command);
    return command;
  }

  bool WaitForStatus(const char* word, int call = 1) {
    return !bridge_->waitForTrace("^notify " + me_ + " CALL " + std::to_string(call) + " STATUS " + word + "$").empty();
  }

  // The bytes of the traced close of call 1's side on that port, or -1.
  long long ClosedBytes(const char* side, quint16 port) {
    const std::string line =
        bridge_->waitForTrace("^audio close 1 " + std::string(side) + " " + std::to_string(port) + " ");
    return line.empty() ? -1 : std::stoll(line.substr(line.rfind(' ') + 1));
  }

  // How many recording streams the bridge has on the server.
  int BridgeRecordStreams() const {
    const std::string streams = server_->pactl({"list", "source-outputs"});
    int count = 0;
    for (std::size_t at = 0; (at = streams.find("application.name = \"Talvanne bridge\"", at)) != std::string::npos; ++at)
      ++count;
    return count;
  }

  PrivateBus bus_;
  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<CallApp> feed_, app_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::unique_ptr<BusClient> recorder_;
  std::string me_;
};

TEST_F(BridgeSides, APortNobodyTakesOrARecorderThatHangsUpStopsOnlyThatSide) {
  // A port that nobody listens on any more.
  quint16 deadPort;
  {
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
    deadPort = gone.serverPort();
  }
  Redirect("SET_OUTPUT", std::to_string(deadPort));
  EXPECT_FALSE(bridge_->waitForTrace("^audio error 1 out " + std::to_string(deadPort) + " ").empty());

  Port mic;
  Redirect("SET_CAPTURE_MIC", std::to_string(mic.number()));
  ASSERT_TRUE(pumpUntil([&] { return mic.bytes >= kBytesPerSecond / 2; }));
  // The recorder hangs up the microphone side in the middle.
  mic.socket->abort();
  EXPECT_FALSE(bridge_->waitForTrace("^audio error 1 mic " + std::to_string(mic.number()) + " ").empty());
  EXPECT_GE(ClosedBytes("mic", mic.number()), kBytesPerSecond / 2);

  // The bridge goes on: the call is still there, and the received side, named again, streams.
  EXPECT_EQ(Invoke("SEARCH ACTIVECALLS"), "CALLS 1");
  Port out;
  Redirect("SET_OUTPUT", std::to_string(out.number()));
  ASSERT_TRUE(pumpUntil([&] { return out.bytes >= kBytesPerSecond; })) << "the received side did not stream again";
  ASSERT_TRUE(app_->command("stop-capture"));
  ASSERT_TRUE(WaitForStatus("FINISHED"));
  ASSERT_TRUE(pumpUntil([&] { return out.ended; })) << "FINISHED closes the side";
  EXPECT_EQ(out.bytes, ClosedBytes("out", out.number())) << "the recorder got every byte the bridge traced";
  EXPECT_FALSE(bridge_->waitForExit(0));
}

// A recorder that attaches to a call long going on and takes one side only: the other side is recorded for
// the moment its redirect would take, then no longer.
TEST_F(BridgeSides, ASideNobodyTakesIsRecordedOnlyForAWhileAfterTheOtherWasTaken) {
  EXPECT_TRUE(pumpUntil([&] { return BridgeRecordStreams() == 0; })) << "the call's first seconds passed";
  Port mic;
  Redirect("SET_CAPTURE_MIC", std::to_string(mic.number()));
  EXPECT_TRUE(pumpUntil([&] { return BridgeRecordStreams() == 2; })) << "the microphone and the far end's playback";
  EXPECT_TRUE(pumpUntil([&] { return BridgeRecordStreams() == 1; })) << "the far end's playback, still recorded";
  RunEventLoopFor(1000);
  EXPECT_EQ(BridgeRecordStreams(), 1);
  EXPECT_GE(mic.bytes, kBytesPerSecond * 2) << "the microphone's side streams on";
}

TEST_F(BridgeSides, AnEmptyPortEndsThatSideAndTheOtherGoesOn) {
  Port mic, out;
  Redirect("SET_CAPTURE_MIC", std::to_string(mic.number()));
  Redirect("SET_OUTPUT", std::to_string(out.number()));
  ASSERT_TRUE(pumpUntil([&] { return out.bytes > kBytesPerSecond / 2 && mic.bytes > kBytesPerSecond / 2; }));
  Redirect("SET_OUTPUT", "");
  ASSERT_TRUE(pumpUntil([&] { return out.ended; }));
  EXPECT_EQ(out.bytes, ClosedBytes("out", out.number()));
  const qint64 micBefore = mic.bytes;
  RunEventLoopFor(1000);
  EXPECT_GT(mic.bytes - micBefore, kBytesPerSecond * 8 / 10) << "the microphone side streams on";
}

// Each side goes out as its own stream's fragments come (100 ms each), not again whenever another stream's
// fragment comes: every write wakes the recorder and its encoder. A side with no stream of its own (a call
// app that plays nothing) still goes out at the call's pace.
TEST_F(BridgeSides, EachSideGoesOutWithItsOwnFragmentsAndASideWithoutAStreamStillStreams) {
  CallApp listener(*server_, {"--name", "Listener", "--capture", "--role", "phone"});
  ASSERT_TRUE(WaitForStatus("INPROGRESS", 2));
  Port mic, out, silent;
  Redirect("SET_CAPTURE_MIC", std::to_string(mic.number()));
  Redirect("SET_OUTPUT", std::to_string(out.number()));
  Redirect("SET_OUTPUT", std::to_string(silent.number()), 2);
  RunEventLoopFor(1000);
  const Port* ports[] = {&mic, &out, &silent};
  struct Count {
    qint64 bytes;
    int pieces;
  };
  std::vector<Count> before;
  for (const Port* port : ports) before.push_back({port->bytes, port->pieces});
  constexpr int kSeconds = 3;
  RunEventLoopFor(kSeconds * 1000);
  const char* names[] = {"microphone", "received", "received without a stream"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GT(ports[i]->bytes - before[i].bytes, kBytesPerSecond * kSeconds * 8 / 10) << names[i];
    EXPECT_LE(ports[i]->pieces - before[i].pieces, kSeconds * 13) << names[i] << ": about ten fragments a second";
  }
}

// Held: the bridge says ONHOLD and sends nothing; back in progress both sides stream again, and they stay
// as long as each other.
TEST_F(BridgeSides, AHoldSendsNothingAndBothSidesStayAligned) {
  Port mic, out;
  Redirect("SET_CAPTURE_MIC", std::to_string(mic.number()));
  Redirect("SET_OUTPUT", std::to_string(out.number()));
  RunEventLoopFor(1000);
  ASSERT_TRUE(app_->command("cork"));
  ASSERT_TRUE(WaitForStatus("ONHOLD"));
  RunEventLoopFor(300);  // what was on its way
  const qint64 micHeld = mic.bytes, outHeld = out.bytes;
  RunEventLoopFor(1000);
  EXPECT_EQ(mic.bytes, micHeld) << "nothing is sent on hold";
  EXPECT_EQ(out.bytes, outHeld) << "nothing is sent on hold";
  ASSERT_TRUE(app_->command("uncork"));
  ASSERT_TRUE(WaitForStatus("INPROGRESS"));
  RunEventLoopFor(1000);
  EXPECT_GT(out.bytes - outHeld, kBytesPerSecond * 8 / 10);
  ASSERT_TRUE(app_->command("stop-capture"));
  ASSERT_TRUE(WaitForStatus("FINISHED"));
  ASSERT_TRUE(pumpUntil([&] { return mic.ended && out.ended; }));
  EXPECT_NEAR(double(mic.bytes), double(out.bytes), 0.1 * kBytesPerSecond) << "the sides stay aligned";
  EXPECT_EQ(mic.socket->state(), QAbstractSocket::UnconnectedState);
}

}  // namespace
