#include "call_detector.h"

#include "one_line.h"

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

QString ApplicationName(const ProcessStreams& process) {
  const StreamFacts* named = !process.playback.empty() ? process.playback.front() : process.capture.front();
  return OneLine(!named->applicationName.isEmpty() ? named->applicationName : named->binary);
}

std::vector<std::uint32_t> PlaybackIndices(const std::vector<const StreamFacts*>& playback) {
  std::vector<std::uint32_t> indices;
  for (const StreamFacts* s : playback) indices.push_back(s->index);
  return indices;
}

bool AllCorked(const ProcessStreams& process) {
  const auto corked = [](const StreamFacts* s) { return s->corked; };
  return std::all_of(process.playback.begin(), process.playback.end(), corked) &&
         std::all_of(process.capture.begin(), process.capture.end(), corked);
}

const QString kInProgress = QStringLiteral("INPROGRESS");
const QString kOnHold = QStringLiteral("ONHOLD");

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
      // In its grace the call keeps its status and plays nothing of its own; streams corked just before they
      // closed are no hold.
      call.corkedSinceMs.reset();
      call.playback = found != processes.end() ? PlaybackIndices(found->second.playback)
                                                : std::vector<std::uint32_t>();
      ++it;
      continue;
    }
    const ProcessStreams& process = found->second;
    call.endsAtMs.reset();
    call.playback = PlaybackIndices(process.playback);
    call.micSource = process.capture.front()->device;
    QString status = kInProgress;
    if (!AllCorked(process)) {
      call.corkedSinceMs.reset();
    } else if (call.status == kOnHold) {
      status = kOnHold;
    } else {
      if (!call.corkedSinceMs) call.corkedSinceMs = nowMs;
      if (nowMs - *call.corkedSinceMs >= kHoldAfterMs) {
        status = kOnHold;
        call.corkedSinceMs.reset();
      }
    }
    if (status != call.status) {
      call.status = status;
      changes.push_back({CallChange::Kind::Status, call.id});
    }
    if (!process.playback.empty()) {
      if (const QString application = ApplicationName(process); application != call.application) {
        call.application = application;
        call.partner = distinctName(application, call.id);
        changes.push_back({CallChange::Kind::Partner, call.id});
      }
    }
    processes.erase(found);  // it has its call
    ++it;
  }

  // Processes that are in a call now and had none. One whose streams were created corked begins once one
  // of them runs; one that is held when the streams are first seen was held before.
  const bool firstLook = !std::exchange(seenStreams_, true);
  for (const auto& [key, process] : processes) {
    if (!StartsCall(process) || !filter_.allows(process.names)) continue;
    const bool held = AllCorked(process);
    if (held && !firstLook) continue;
    DetectedCall call;
    call.id = nextId_++;
    call.process = key;
    call.status = held ? kOnHold : kInProgress;
    call.application = ApplicationName(process);
    call.partner = distinctName(call.application, call.id);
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
  seenStreams_ = false;
  return changes;
}

QString CallDetector::distinctName(const QString& application, qint32 forCall) const {
  const auto taken = [&](const QString& name) {
    return std::any_of(calls_.begin(), calls_.end(),
                       [&](const auto& entry) { return entry.first != forCall && entry.second.partner == name; });
  };
  if (!taken(application)) return application;
  for (int n = 2;; ++n) {
    const QString suffix = QStringLiteral(" (%1)").arg(n);
    const QString name = LeftChars(application, kMaxDisplayNameChars - suffix.size()) + suffix;
    if (!taken(name)) return name;
  }
}

const DetectedCall* CallDetector::find(qint32 id) const {
  const auto found = calls_.find(id);
  return found == calls_.end() ? nullptr : &found->second;
}

std::optional<qint64> CallDetector::nextDeadlineMs() const {
  std::optional<qint64> earliest;
  const auto consider = [&](std::optional<qint64> at) {
    if (at && (!earliest || *at < *earliest)) earliest = at;
  };
  for (const auto& [id, call] : calls_) {
    consider(call.endsAtMs);
    if (call.corkedSinceMs) consider(*call.corkedSinceMs + kHoldAfterMs);
  }
  return earliest;
}
