// The sound-server fixture that the bridge's tests stand on, checked against both servers: the devices
// route sound as the tests assume, the call application plays, holds and switches devices through them,
// and a server that is killed comes back with the same devices.

#include "support/call_app.h"
#include "support/sound_server.h"

#include <gtest/gtest.h>

namespace {

// The two pitches differ so that ToneShare can tell the call application's sound from the
// microphone feed's. They must match the "--play" arguments below, "700" and "1100".
constexpr double kAppHz = 700;
constexpr double kMicHz = 1100;

// GoogleTest builds a new fixture for each test and each server kind, so every run has a
// SoundServer of its own and a test that kills it leaves nothing behind for the next.
class SoundServerFixture : public testing::TestWithParam<SoundServerKind> {
 protected:
  DecodedAudio Record(const char* source) { return server_.record(source, 0.5); }
  SoundServer server_{GetParam()};
};

TEST_P(SoundServerFixture, ATonePlayedReachesItsSpeakerAndAFeedReachesItsMicrophone) {
  CallApp app(server_, {"--name", "Softphone", "--play", "700", "--capture"});
  // What is played into the kMicFeed sink is expected to come out of the kMicrophone source.
  CallApp feed(server_, {"--name", "Mic feed", "--play", "1100", "--sink", SoundServer::kMicFeed});
  const DecodedAudio speaker = Record("speaker.monitor");
  EXPECT_GT(ToneShare(speaker, kAppHz), 0.9);
  // Each recording is also checked for the other program's tone, so a route that mixed both
  // directions would fail here.
  EXPECT_LT(ToneShare(speaker, kMicHz), 0.01);
  const DecodedAudio microphone = Record(SoundServer::kMicrophone);
  EXPECT_GT(ToneShare(microphone, kMicHz), 0.9);
  EXPECT_LT(ToneShare(microphone, kAppHz), 0.01);
  EXPECT_LT(PeakLevel(Record(SoundServer::kSecondMicrophone)), 30) << "the second microphone hears its own feed only";
}

TEST_P(SoundServerFixture, TheCallAppHoldsAndMovesItsStreams) {
  CallApp app(server_, {"--name", "Softphone", "--play", "700", "--capture"});
  ASSERT_TRUE(app.command("cork"));
  EXPECT_LT(PeakLevel(Record("speaker.monitor")), 30) << "a held call plays nothing";
  ASSERT_TRUE(app.command("uncork"));
  // Uncorked first, as a held stream would be silent on either speaker. The old speaker must then
  // be quiet, which tells a move from a copy.
  ASSERT_TRUE(app.command("move-sink speaker2"));
  EXPECT_GT(ToneShare(Record("speaker2.monitor"), kAppHz), 0.9);
  EXPECT_LT(PeakLevel(Record("speaker.monitor")), 30);
  ASSERT_TRUE(app.command("move-source microphone2"));
  ASSERT_TRUE(app.command("stop-capture"));
  ASSERT_TRUE(app.command("start-capture"));
  // Commands that cannot be carried out must report failure and leave the application running.
  EXPECT_FALSE(app.command("move-sink no-such-sink"));
  EXPECT_FALSE(app.command("dance"));
  EXPECT_TRUE(app.running());
}

TEST_P(SoundServerFixture, AKilledServerEndsItsClientsAndComesBackWithTheSameDevices) {
  CallApp before(server_, {"--name", "Softphone", "--play", "700", "--capture"});
  server_.kill();
  // Starts as true, so the check below passes only if pactl() itself sets it to false.
  bool answered = true;
  server_.pactl({"info"}, &answered);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(before.waitForExit(10000)) << "a client of a killed server should see it go";
  server_.start();
  // Uses the second speaker and then the microphone feed, so devices beyond the first speaker are
  // shown to be back.
  CallApp after(server_, {"--name", "Softphone", "--play", "700", "--sink", SoundServer::kSecondSpeaker});
  EXPECT_GT(ToneShare(Record("speaker2.monitor"), kAppHz), 0.9);
  CallApp feed(server_, {"--name", "Mic feed", "--play", "1100", "--sink", SoundServer::kMicFeed});
  EXPECT_GT(ToneShare(Record(SoundServer::kMicrophone), kMicHz), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerFixture,
                         testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(SoundServerName(info.param)); });

}  // namespace
