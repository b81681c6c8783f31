#pragma once
// The bridge's calls: what the detector finds among the sound server's streams, told to the recorder as
// the protocol's calls, with each side's audio recorded from the server and sent where the recorder asked.

#include "call_detector.h"
#include "call_directory.h"
#include "record_stream.h"
#include "redirected_side.h"
#include "side_mix.h"
#include "sound_server.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class BridgeCalls : public QObject, public CallDirectory {
 public:
  using Notify = std::function<void(const QString&)>;

  BridgeCalls(SoundServer& server, AppFilter filter, AudioPacer& pacer);
  ~BridgeCalls() override;
  void setNotify(Notify notify) { notify_ = std::move(notify); }

  const CallFacts* findCall(qint32 id) const override;
  std::vector<qint32> activeCallIds() const override;
  void redirect(qint32 id, Side side, std::optional<quint16> port) override;
  void closeAllAudio();

 private:
  // One recording stream feeding a side's mix, under a key of its own in that mix.
  struct Feed {
    std::uint64_t key;
    std::unique_ptr<RecordStream> stream;
  };
  struct Call : CallFacts {
    Call(qint32 callId, AudioPacer& pacer);
    SideMix outMix;
    SideMix micMix;
    RedirectedSide out;
    RedirectedSide mic;
    std::vector<std::uint32_t> playback;     // as the detector found them
    std::optional<std::uint32_t> micSource;
    std::map<std::uint32_t, Feed> monitors;  // by sink input
    std::optional<Feed> microphone;
    std::vector<Feed> draining;  // of application streams that closed, until they delivered up to the close
    qint64 lastRestartMs = -(1LL << 40);  // when a feed that the server ended was last started again
    qint64 beganMs;
    std::optional<qint64> firstRedirectMs;  // when the recorder redirected the first side
    bool outRedirected = false;  // ever, by the recorder
    bool micRedirected = false;
  };
  // Whether a side that was never redirected is recorded for the recorder that comes a moment later.
  static bool sidesAwaited(const Call& call);

  void look();  // at the server's streams now
  void apply(const std::vector<CallChange>& changes);
  void notifyCall(qint32 id, const QString& change);
  void sweep();  // every call's feeds looked over
  void syncAudio(Call& call);
  Feed startFeed(Call& call, RecordStream::What what, std::uint32_t index, const QString& sourceName);
  void feedEnded(qint32 callId, std::uint64_t key);
  void drain(Call& call, Feed feed, SideMix& mix, std::int64_t closedAt);
  void dropDrained(qint32 callId, std::uint64_t key);

  SoundServer& server_;
  CallDetector detector_;
  AudioPacer& pacer_;
  Notify notify_;
  std::map<qint32, std::unique_ptr<Call>> active_;
  std::map<qint32, CallFacts> finished_;  // still answered for
  std::uint64_t nextFeedKey_ = 1;
  std::optional<std::int64_t> happenedAt_;  // while the server's news is applied: when it happened
  QTimer grace_;  // the next end of a call's grace
  QTimer sweep_;  // feeds of sides whose connection ended, streams to start again
  qint64 lastSweepMs_ = 0;
  bool sweepQueued_ = false;
};
