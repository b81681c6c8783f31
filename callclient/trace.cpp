#include "trace.h"

#include "one_line.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace trace {

namespace {

// A command longer than this is traced shortened: its start and its size.
constexpr qsizetype kMaxTracedCommandChars = 1024;
constexpr qsizetype kShortenedCommandChars = 256;
// So many queries are remembered at most; past it they are forgotten (their counts written first).
constexpr std::size_t kMaxRememberedQueries = 256;

struct Query {
  QString reply;       // the reply last traced for it
  qint64 repeats = 0;  // the same reply since, not written yet
  std::size_t order = 0;
  std::chrono::steady_clock::time_point writtenAt;  // when its reply or its last count was written
};

struct Trace {
  std::FILE* out = stdout;
  QByteArray path;  // empty: standard output, never rotated
  qint64 fileBytes = 0;
  std::map<std::pair<QString, QString>, Query> queries;  // by sender and command
  std::size_t nextOrder = 0;
  QTimer* repeatReport = nullptr;
};

Trace& State() {
  static Trace state;
  return state;
}

QString Shown(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
      shown += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    else if (u == 0x2028 || u == 0x2029)
      shown += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
    else
      shown += c;
  }
  return shown;
}

void Rotate(Trace& state) {
  std::fclose(state.out);
  std::rename(state.path.constData(), (state.path + ".1").constData());
  state.out = std::fopen(state.path.constData(), "w");
  if (!state.out) state.out = stdout;  // the folder went away: better on standard output than lost
  state.fileBytes = 0;
}

void Write(const QString& text) {
  Trace& state = State();
  const QByteArray bytes = Shown(text).toUtf8() + '\n';
  if (!state.path.isEmpty() && state.out != stdout && state.fileBytes > 0 &&
      state.fileBytes + bytes.size() > kMaxFileBytes)
    Rotate(state);
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), state.out);
  std::fflush(state.out);
  state.fileBytes += bytes.size();
}

// The counts not written yet, oldest query first.
void WriteRepeats() {
  Trace& state = State();
  std::vector<std::pair<std::size_t, QString>> lines;
  for (auto& [key, query] : state.queries) {
    if (query.repeats == 0) continue;
    lines.emplace_back(query.order, QStringLiteral("repeated %1 %2 %3").arg(key.first).arg(query.repeats).arg(key.second));
    query.repeats = 0;
    query.writtenAt = std::chrono::steady_clock::now();
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& [order, text] : lines) Write(text);
  if (state.repeatReport) state.repeatReport->stop();
}

QString Shortened(const QString& command) {
  if (command.size() <= kMaxTracedCommandChars) return command;
  return QStringLiteral("%1… (%2 characters)").arg(LeftChars(command, kShortenedCommandChars)).arg(command.size());
}

bool IsQuery(const QString& command) {
  return command.size() <= kMaxTracedCommandChars && (command.startsWith(u"SEARCH ") || command.startsWith(u"GET "));
}

// True when this query got the same reply as the last time: then it is only counted.
bool Counted(const QString& sender, const QString& command, const QString& reply) {
  Trace& state = State();
  const auto key = std::make_pair(sender, command);
  auto found = state.queries.find(key);
  if (found != state.queries.end() && found->second.reply == reply) {
    if (++found->second.repeats == 1) {
      // A query asked seldom (a re-check every few seconds) is written at once: a timer for its count would
      // wake the program once more each time.
      if (std::chrono::steady_clock::now() - found->second.writtenAt >= std::chrono::milliseconds(kRepeatReportMs)) {
        WriteRepeats();
        return true;
      }
      if (!state.repeatReport && QCoreApplication::instance()) {
        state.repeatReport = new QTimer(QCoreApplication::instance());
        state.repeatReport->setSingleShot(true);
        state.repeatReport->setInterval(kRepeatReportMs);
        QObject::connect(state.repeatReport, &QTimer::timeout, [] { WriteRepeats(); });
      }
      if (state.repeatReport && !state.repeatReport->isActive()) state.repeatReport->start();
    }
    return true;
  }
  WriteRepeats();
  if (found == state.queries.end()) {
    if (state.queries.size() >= kMaxRememberedQueries) state.queries.clear();
    found = state.queries.emplace(key, Query{}).first;
  }
  found->second.reply = reply;
  found->second.order = state.nextOrder++;
  found->second.writtenAt = std::chrono::steady_clock::now();
  return false;
}

}  // namespace

void line(const QString& text) {
  WriteRepeats();
  Write(text);
}

bool toFile(const QString& path, QString* error) {
  Trace& state = State();
  const QByteArray name = path.toLocal8Bit();
  std::FILE* file = std::fopen(name.constData(), "a");
  if (!file) {
    *error = QStringLiteral("cannot write the trace to %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  WriteRepeats();
  if (state.out != stdout) std::fclose(state.out);
  state.out = file;
  state.path = name;
  state.fileBytes = std::ftell(file);
  return true;
}

void command(const QString& sender, const QString& command) {
  if (IsQuery(command)) return;  // written with its reply, unless it is only counted
  line(QStringLiteral("command %1 %2").arg(sender, Shortened(command)));
}

void reply(const QString& sender, const QString& command, const QString& reply) {
  if (IsQuery(command)) {
    if (Counted(sender, command, reply)) return;
    line(QStringLiteral("command %1 %2").arg(sender, command));
  }
  line(QStringLiteral("reply %1 %2").arg(sender, reply));
}

}  // namespace trace
