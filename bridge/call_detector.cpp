#include "call_detector.h"

#include <algorithm>

namespace {

// The streams of one process that count.
struct ProcessStreams {
  std::vector<const StreamFacts*> playback;  // oldest first
  std::vector<const StreamFacts*> capture;   // from real sources, oldest first
  QStringList names;                         // application and program names, for the filter
};

QString ProcessKey(const StreamFacts& stream) {
  if (!stream.processId.isEmpty()) return QStringLiteral("pid ") + stream.processId;
  return QStringLiteral("client %1").arg(*stream.client);
}

std::map<QString, ProcessStreams> GroupByProcess(const std::vector<StreamFacts>& streams) {
  std::vector<const StreamFacts*> counted;
  for (const StreamFacts& stream : streams)
    if (stream.client && !stream.own && !(stream.kind == StreamFacts::Kind::Capture && stream.fromMonitor))
      counted.push_back(&stream);
  std::sort(counted.begin(), counted.end(), [](const StreamFacts* a, const StreamFacts* b) {
    return a->kind != b->kind ? a->kind < b->kind : a->index < b->index;
  });
  std::map<QString, ProcessStreams> processes;
  for (const StreamFacts* stream : counted) {
    ProcessStreams& process = processes[ProcessKey(*stream)];
    (stream->kind == StreamFacts::Kind::Playback ? process.playback : process.capture).push_back(stream);
    for (const QString& name : {stream->applicationName, stream->binary})
      if (!name.isEmpty() && !process.names.contains(name)) process.names.append(name);
  }
  return processes;
}

bool StartsCall(const ProcessStreams& process) {
  if (process.capture.empty()) return false;
  if (!process.playback.empty()) return true;
  return std::any_of(process.capture.begin(), process.capture.end(),
                     [](const StreamFacts* s) { return s->role == u"phone"; });
}

QString PartnerName(const ProcessStreams& process) {
  const StreamFacts* named = !process.playback.empty() ? process.playback.front() : process.capture.front();
  return !named->applicationName.isEmpty() ? named->applicationName : named->binary;
}

std::vector<std::uint32_t> PlaybackIndices(const std::vector<const StreamFacts*>& playback) {
  std::vector<std::uint32_t> indices;
  for (const StreamFacts* s : playback) indices.push_back(s->index);
  return indices;
}

QString StatusOf(const ProcessStreams& process) {
  const auto corked = [](const StreamFacts* s) { return s->corked; };
  const bool allCorked = std::all_of(process.playback.begin(), process.playback.end(), corked) &&
                         std::all_of(process.capture.begin(), process.capture.end(), corked);
  return allCorked ? QStringLiteral("ONHOLD") : QStringLiteral("INPROGRESS");
}

}  // namespace

std::vector<CallChange> CallDetector::update(const std::vector<StreamFacts>& streams, qint64 nowMs) {
  streams_ = streams;
  std::map<QString, ProcessStreams> processes = GroupByProcess(streams_);
  std::vector<CallChange> changes;

  // The calls going on: their streams now, or their grace.
  for (auto it = calls_.begin(); it != calls_.end();) {
    DetectedCall& call = it->second;
    const auto found = processes.find(call.process);
    const bool capturing = found != processes.end() && !found->second.capture.empty() &&
                           filter_.allows(found->second.names);
    if (!capturing) {
      if (!call.endsAtMs) call.endsAtMs = nowMs + kEndGraceMs;
      if (*call.endsAtMs <= nowMs) {
        changes.push_back({CallChange::Kind::Ended, call.id});
        it = calls_.erase(it);
        continue;
      }
      // In its grace the call keeps its status and plays nothing of its own.
      call.playback = found != processes.end() ? PlaybackIndices(found->second.playback)
                                                : std::vector<std::uint32_t>();
      ++it;
      continue;
    }
    const ProcessStreams& process = found->second;
    call.endsAtMs.reset();
    call.playback = PlaybackIndices(process.playback);
    call.micSource = process.capture.front()->device;
    if (const QString status = StatusOf(process); status != call.status) {
      call.status = status;
      changes.push_back({CallChange::Kind::Status, call.id});
    }
    if (!process.playback.empty()) {
      if (const QString partner = PartnerName(process); partner != call.partner) {
        call.partner = partner;
        changes.push_back({CallChange::Kind::Partner, call.id});
      }
    }
    processes.erase(found);  // it has its call
    ++it;
  }

  // Processes that are in a call now and had none.
  for (const auto& [key, process] : processes) {
    if (!StartsCall(process) || !filter_.allows(process.names)) continue;
    DetectedCall call;
    call.id = nextId_++;
    call.process = key;
    call.status = StatusOf(process);
    call.partner = PartnerName(process);
    call.playback = PlaybackIndices(process.playback);
    call.micSource = process.capture.front()->device;
    changes.push_back({CallChange::Kind::Began, call.id});
    calls_.emplace(call.id, std::move(call));
  }
  return changes;
}

std::vector<CallChange> CallDetector::endAll() {
  std::vector<CallChange> changes;
  for (const auto& [id, call] : calls_) changes.push_back({CallChange::Kind::Ended, id});
  calls_.clear();
  streams_.clear();
  return changes;
}

const DetectedCall* CallDetector::find(qint32 id) const {
  const auto found = calls_.find(id);
  return found == calls_.end() ? nullptr : &found->second;
}

std::optional<qint64> CallDetector::nextDeadlineMs() const {
  std::optional<qint64> earliest;
  for (const auto& [id, call] : calls_)
    if (call.endsAtMs && (!earliest || *call.endsAtMs < *earliest)) earliest = call.endsAtMs;
  return earliest;
}
