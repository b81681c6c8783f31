// One side of a bridged call, its mix read by its connection, in the wake-ups of a loaded bridge: the
// side's own fragments late, other streams' fragments in between. The connection sends from a moment
// before the recorder came (the backlog of a recorder that attached to a call in progress), and the mix
// takes a reader that has not asked for a while for a side on hold, so every wake-up must ask it.

#include "audio_sender.h"
#include "side_mix.h"
#include "support/phonesim_process.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t kFragment = SideMix::kRate / 10;  // the server's 100 ms
constexpr std::int64_t kPerMs = SideMix::kRate / 1000;

std::int16_t SampleAt(std::int64_t position) { return std::int16_t(1 + position % 30000); }

TEST(SideSender, ABacklogGoesOutWholeWhateverWakesTheBridge) {
  QTcpServer recorder;
  ASSERT_TRUE(recorder.listen(QHostAddress::LocalHost));
  QByteArray received;
  bool accepted = false;
  QObject::connect(&recorder, &QTcpServer::newConnection, [&] {
    accepted = true;
    QTcpSocket* connection = recorder.nextPendingConnection();
    QObject::connect(connection, &QTcpSocket::readyRead, [&received, connection] { received += connection->readAll(); });
  });

  // The recorder came 2.6 s into the call and redirected the other side first: this one is sent from 2 s
  // before the first redirect, which was 600 ms ago.
  SideMix mix(0);
  std::int64_t now = 0;
  const auto deliverUntil = [&](std::int64_t position) {
    for (; now + kFragment <= position; now += kFragment) {
      std::vector<std::int16_t> fragment(kFragment);
      for (std::int64_t i = 0; i < kFragment; ++i) fragment[std::size_t(i)] = SampleAt(now + i);
      mix.add(1, fragment, now + kFragment, now);
    }
  };
  deliverUntil(3200 * kPerMs);
  const std::int64_t from = 600 * kPerMs;
  mix.skipTo(from);

  std::int64_t clock = now;
  AudioPacer pacer(AudioPacer::FollowProducers{60'000});  // no fallback: the test wakes the sender itself
  AudioSender sender(7, Side::Out, recorder.serverPort(), [&](std::span<std::int16_t> block) {
    if (!mix.canTake(std::int64_t(block.size()), clock)) return false;
    mix.take(block, clock);
    return true;
  }, pacer);
  sender.setSending(true);
  ASSERT_TRUE(pumpUntil([&] { return accepted; }));
  RunEventLoopFor(50);  // the sender learns that it is connected

  // Wake-ups, in ms after the redirect: its own fragment at 0, others' at 10, 110 and 210, its own late at
  // 260; then its own every 100 ms with one of another stream's 40 ms after each.
  struct WakeUp {
    int ms;
    bool own;
  };
  std::vector<WakeUp> wakeUps{{0, true}, {10, false}, {110, false}, {210, false}, {260, true}};
  for (int ms = 300; ms <= 2500; ms += 100) wakeUps.insert(wakeUps.end(), {{ms + 60, true}, {ms + 100, false}});
  const qint64 base = pacer.nowNs();
  const std::int64_t redirectedAt = clock;
  for (const WakeUp& wakeUp : wakeUps) {
    clock = redirectedAt + wakeUp.ms * kPerMs;
    if (wakeUp.own) deliverUntil(clock);
    const qint64 ns = base + qint64(wakeUp.ms) * 1'000'000;
    wakeUp.own ? sender.inputCame(ns) : sender.pump(ns);
    RunEventLoopFor(1);
  }
  const std::int64_t expected = clock - SideMix::kDelay - from - 3 * kFragment;
  EXPECT_TRUE(pumpUntil([&] { return received.size() >= expected * 2; }, 5000))
      << received.size() / 2 << " samples of at least " << expected;
  std::int64_t firstWrong = -1;
  for (std::int64_t i = 0; i < received.size() / 2 && firstWrong < 0; ++i)
    if (qFromLittleEndian<std::int16_t>(received.constData() + 2 * i) != SampleAt(from + i)) firstWrong = i;
  EXPECT_EQ(firstWrong, -1) << "the side went on elsewhere from " << double(firstWrong) / SideMix::kRate << " s";
}

}  // namespace
