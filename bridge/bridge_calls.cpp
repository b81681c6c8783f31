#include "bridge_calls.h"

#include "protocol.h"

#include <chrono>

namespace {

// The calls' feeds are looked over this often while sound comes, in a wake-up that read a fragment anyway;
// the timer does it only when nothing comes for a while longer.
constexpr qint64 kSweepIntervalMs = 250;
constexpr int kQuietSweepIntervalMs = 400;
// A feed that the server ended (PulseAudio ends a monitor when its stream moves) starts again at once; one
// that ended again within a second waits this long, so that a stream the server ends at once cannot spin.
constexpr int kRestartDelayMs = 100;
constexpr qint64 kQuickRestartIntervalMs = 1000;
// A feed of an application stream that closed is read on until it delivered up to the close: the server
// hands out what it captured a fragment (0.1 s) and its delivery later. Within the end's grace, so that
// the microphone's last words are in before the call ends.
constexpr int kDrainMs = 300;
static_assert(kDrainMs < CallDetector::kEndGraceMs);

// How far a source's timing may run ahead of its capture: a monitor source's says when its sink plays.
constexpr std::int64_t kSourceLead = SideMix::kRate * 25 / 1000;

// The bridge's clock, in samples of the protocol's rate.
std::int64_t ClockPosition() { return SideMix::PositionAt(std::chrono::steady_clock::now().time_since_epoch()); }

// A position of the clock as a time of the steady clock.
ServerPace::Time TimeAt(std::int64_t position) {
  return std::chrono::duration_cast<ServerPace::Time>(std::chrono::nanoseconds(position * (1'000'000'000 / SideMix::kRate)));
}

qint64 NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A side's connection reads its mix as it fills: every block that is ready.
AudioSender::Producer ReaderOf(SideMix& mix) {
  return [&mix](std::span<std::int16_t> block) {
    const std::int64_t now = ClockPosition();
    if (!mix.canTake(std::int64_t(block.size()), now)) return false;
    mix.take(block, now);
    return true;
  };
}

}  // namespace

BridgeCalls::Call::Call(qint32 callId, AudioPacer& pacer)
    : outMix(ClockPosition()),
      micMix(ClockPosition()),
      out(callId, Side::Out, ReaderOf(outMix), pacer),
      mic(callId, Side::Mic, ReaderOf(micMix), pacer),
      beganMs(NowMs()) {
  id = callId;
}

BridgeCalls::BridgeCalls(SoundServer& server, AppFilter filter, AudioPacer& pacer)
    : server_(server), detector_(std::move(filter)), pacer_(pacer) {
  grace_.setSingleShot(true);
  grace_.setTimerType(Qt::PreciseTimer);
  connect(&grace_, &QTimer::timeout, this, [this] { apply(detector_.tick(NowMs())); });
  // Only while there are calls: with none the bridge sleeps until the server or the bus says something.
  sweep_.setInterval(kQuietSweepIntervalMs);
  connect(&sweep_, &QTimer::timeout, this, &BridgeCalls::sweep);
  connect(&server_, &SoundServer::streamsChanged, this, &BridgeCalls::look);
  connect(&server_, &SoundServer::lost, this, [this] { apply(detector_.endAll()); });
}

BridgeCalls::~BridgeCalls() { closeAllAudio(); }

const CallFacts* BridgeCalls::findCall(qint32 id) const {
  if (const auto found = active_.find(id); found != active_.end()) return found->second.get();
  if (const auto found = finished_.find(id); found != finished_.end()) return &found->second;
  return nullptr;
}

std::vector<qint32> BridgeCalls::activeCallIds() const {
  std::vector<qint32> ids;
  for (const auto& [id, call] : active_) ids.push_back(id);
  return ids;
}

void BridgeCalls::redirect(qint32 id, Side side, std::optional<quint16> port) {
  const auto found = active_.find(id);
  if (found == active_.end()) return;  // a finished call has no audio any more
  Call& call = *found->second;
  if (!call.firstRedirectMs) {
    // Both sides start at one place, which the side redirected a moment after the first one still has.
    // While the sides are recorded for a recorder to come, that place is a while back; once they no longer
    // are (a call that went on long before the recorder attached), it is now: the files do not begin with
    // the silence of the time that nobody recorded.
    const std::int64_t now = ClockPosition();
    const std::int64_t from = sidesAwaited(call) ? now - SideMix::kMaxDelay + SideMix::kRate : now;
    call.outMix.skipTo(from);
    call.micMix.skipTo(from);
    call.firstRedirectMs = NowMs();
  }
  (side == Side::Mic ? call.mic : call.out).redirect(port, call.status);
  (side == Side::Mic ? call.micRedirected : call.outRedirected) = true;
  syncAudio(call);
}

void BridgeCalls::closeAllAudio() {
  for (auto& [id, call] : active_) {
    call->out.close();
    call->mic.close();
    call->monitors.clear();
    call->microphone.reset();
    call->draining.clear();
  }
}

void BridgeCalls::look() {
  // What the server said may have come a while before it was read: streams that closed, closed then.
  const ServerPace::Time at = server_.happenedAt();
  happenedAt_ = SideMix::PositionAt(at);
  apply(detector_.update(server_.streams(), std::chrono::duration_cast<std::chrono::milliseconds>(at).count()));
  happenedAt_.reset();
}

void BridgeCalls::notifyCall(qint32 id, const QString& change) {
  if (notify_) notify_(CallNotification(id, change));
}

void BridgeCalls::apply(const std::vector<CallChange>& changes) {
  for (const CallChange& change : changes) {
    const DetectedCall* detected = detector_.find(change.id);
    switch (change.kind) {
      case CallChange::Kind::Began: {
        auto call = std::make_unique<Call>(change.id, pacer_);
        call->status = detected->status;
        call->partner = detected->partner;
        active_.emplace(change.id, std::move(call));
        notifyCall(change.id, QStringLiteral("STATUS ") + detected->status);
        break;
      }
      case CallChange::Kind::Status: {
        Call& call = *active_.at(change.id);
        if (detected->status == u"ONHOLD") {
          // Both sides up to where a reader that waits for nobody is, before they pause: a side that
          // waited for a stream that was corked before the hold would otherwise be shorter by the wait,
          // and the files out of step from then on.
          const std::int64_t at = ClockPosition() - SideMix::kDelay;
          call.outMix.flushTo(at);
          call.micMix.flushTo(at);
          pacer_.pump();
        }
        call.status = detected->status;
        call.out.follow(call.status);
        call.mic.follow(call.status);
        notifyCall(change.id, QStringLiteral("STATUS ") + call.status);
        break;
      }
      case CallChange::Kind::Partner:
        active_.at(change.id)->partner = detected->partner;
        notifyCall(change.id, QStringLiteral("PARTNER_DISPNAME ") + detected->partner);
        break;
      case CallChange::Kind::Ended: {
        const auto found = active_.find(change.id);
        std::unique_ptr<Call> call = std::move(found->second);
        active_.erase(found);
        // What the delay still holds goes out, both sides up to the same end, before they close.
        const std::int64_t end = ClockPosition();
        call->outMix.finish(end);
        call->micMix.finish(end);
        pacer_.pump();
        call->status = QStringLiteral("FINISHED");
        call->out.follow(call->status);
        call->mic.follow(call->status);
        finished_.emplace(change.id, static_cast<const CallFacts&>(*call));
        notifyCall(change.id, QStringLiteral("STATUS FINISHED"));
        break;
      }
    }
  }
  for (auto& [id, call] : active_) {
    const DetectedCall* detected = detector_.find(id);
    call->playback = detected->playback;
    // In the grace after its last capture stream closed, the call records no microphone: what is said
    // after the hang-up is not the call's. A capture stream opened again in the grace records again.
    call->micSource = detected->endsAtMs ? std::nullopt : detected->micSource;
    syncAudio(*call);
  }
  if (active_.empty()) sweep_.stop();
  else if (!sweep_.isActive()) sweep_.start();
  if (const auto deadline = detector_.nextDeadlineMs())
    grace_.start(int(std::max<qint64>(0, *deadline - NowMs())));
  else
    grace_.stop();
}

BridgeCalls::Feed BridgeCalls::startFeed(Call& call, RecordStream::What what, std::uint32_t index,
                                         const QString& sourceName) {
  const std::uint64_t key = nextFeedKey_++;
  SideMix& mix = what == RecordStream::What::PlaybackOf ? call.outMix : call.micMix;
  const qint32 callId = call.id;
  // The stream is the call's own: it ends with the call.
  auto stream = std::make_unique<RecordStream>(
      server_.context(), what, index, sourceName,
      [this, &call, &mix, key, source = what == RecordStream::What::Source](std::span<const std::int16_t> samples,
                                                                            std::int64_t age, bool timed) {
        const std::int64_t now = ClockPosition();
        // What the server says after a source's piece happened after it was captured: after its first sample,
        // less what a monitor source's timing runs ahead (it says when its sink plays, up to 25 ms later).
        server_.handed(std::int64_t(samples.size()),
                       source ? std::optional(TimeAt(now - age - kSourceLead)) : std::nullopt);
        mix.add(key, samples, now, now - age, !timed);
        if (mix.delivered(key)) QTimer::singleShot(0, this, [this, callId = call.id, key] { dropDrained(callId, key); });
        // Sent as it comes: this side's connection writes with its own fragments; every other side reads
        // its mix at least as often as the pacer's fallback, in the same wake-up, and writes with its own.
        (source ? call.mic : call.out).inputCame();
        pacer_.pumpIfStale();
        // Not inside the server's callback: a sweep may end this very stream.
        if (NowMs() - lastSweepMs_ >= kSweepIntervalMs && !sweepQueued_) {
          sweepQueued_ = true;
          QTimer::singleShot(0, this, &BridgeCalls::sweep);
        }
      },
      [this, callId, key] { feedEnded(callId, key); },
      [this](int open, int untimed) { server_.countStreams(open, untimed); });
  return Feed{key, std::move(stream)};
}

void BridgeCalls::feedEnded(qint32 callId, std::uint64_t key) {
  const auto found = active_.find(callId);
  if (found == active_.end()) return;
  // Not inside the server's callback for that stream: it is dropped once that has returned, then started
  // again, unless its application stream closed already.
  if (std::any_of(found->second->draining.begin(), found->second->draining.end(),
                  [key](const Feed& feed) { return feed.key == key; })) {
    QTimer::singleShot(0, this, [this, callId, key] { dropDrained(callId, key); });
    return;
  }
  const qint64 now = NowMs();
  qint64& lastRestart = found->second->lastRestartMs;
  const int delay = now - lastRestart < kQuickRestartIntervalMs ? kRestartDelayMs : 0;
  lastRestart = now;
  QTimer::singleShot(delay, this, [this, callId, key] {
    const auto found = active_.find(callId);
    if (found == active_.end()) return;
    Call& call = *found->second;
    std::erase_if(call.monitors, [key](const auto& entry) { return entry.second.key == key; });
    if (call.microphone && call.microphone->key == key) call.microphone.reset();
    call.outMix.forget(key);
    call.micMix.forget(key);
    syncAudio(call);
  });
}

void BridgeCalls::drain(Call& call, Feed feed, SideMix& mix, std::int64_t closedAt) {
  mix.closeInput(feed.key, closedAt);
  if (mix.delivered(feed.key) || !feed.stream->ok()) {
    mix.forget(feed.key);
    return;
  }
  const std::uint64_t key = feed.key;
  call.draining.push_back(std::move(feed));
  QTimer::singleShot(kDrainMs, this, [this, callId = call.id, key] { dropDrained(callId, key); });
}

void BridgeCalls::dropDrained(qint32 callId, std::uint64_t key) {
  const auto found = active_.find(callId);
  if (found == active_.end()) return;
  Call& call = *found->second;
  if (std::erase_if(call.draining, [key](const Feed& feed) { return feed.key == key; }) == 0) return;
  call.outMix.forget(key);
  call.micMix.forget(key);
}

void BridgeCalls::sweep() {
  sweepQueued_ = false;
  lastSweepMs_ = NowMs();
  if (sweep_.isActive()) sweep_.start();  // counted from now
  for (auto& [id, call] : active_) syncAudio(*call);
}

bool BridgeCalls::sidesAwaited(const Call& call) {
  // For as long as a side's mix keeps what it records: from the call's start (the recorder connects a
  // moment later) and from the first redirect (the other side follows a moment later).
  const auto recent = [](qint64 ms) { return NowMs() - ms < SideMix::kMaxDelay * 1000 / SideMix::kRate; };
  return recent(call.beganMs) || (call.firstRedirectMs && recent(*call.firstRedirectMs));
}

void BridgeCalls::syncAudio(Call& call) {
  const bool connected = server_.context() != nullptr;
  const bool awaited = sidesAwaited(call);
  // What the process plays: one monitor per playback stream while that side has its connection.
  const bool recordOut = connected && (call.out.sending() || (awaited && !call.outRedirected));
  for (auto it = call.monitors.begin(); it != call.monitors.end();) {
    const bool wanted = recordOut && std::find(call.playback.begin(), call.playback.end(), it->first) !=
                                         call.playback.end();
    if (wanted && it->second.stream->ok()) {
      ++it;
      continue;
    }
    // Its playback stream closed: what it played until then is kept. Nothing comes after the close, so
    // closing it late loses nothing.
    if (recordOut) drain(call, std::move(it->second), call.outMix, ClockPosition());
    else call.outMix.forget(it->second.key);
    it = call.monitors.erase(it);
  }
  if (recordOut)
    for (const std::uint32_t input : call.playback)
      if (!call.monitors.contains(input))
        call.monitors.emplace(input, startFeed(call, RecordStream::What::PlaybackOf, input, QString()));

  // The source that its capture stream reads, followed when it moves.
  const bool micRecorded = connected && (call.mic.sending() || (awaited && !call.micRedirected));
  const bool recordMic = micRecorded && call.micSource;
  if (call.microphone &&
      (!recordMic || call.microphone->stream->index() != *call.micSource || !call.microphone->stream->ok())) {
    // The capture stream closed or moved: what the source gave until then is kept, and nothing of what it
    // gave after, though the server's news of the close was read a moment later.
    if (micRecorded) drain(call, std::move(*call.microphone), call.micMix, happenedAt_.value_or(ClockPosition()));
    else call.micMix.forget(call.microphone->key);
    call.microphone.reset();
  }
  if (recordMic && !call.microphone) {
    const QString name = server_.sourceName(*call.micSource);
    if (!name.isEmpty()) call.microphone = startFeed(call, RecordStream::What::Source, *call.micSource, name);
  }
}
