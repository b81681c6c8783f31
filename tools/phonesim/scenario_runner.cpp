/*
 * Feeds scenario lines to the simulated phone in order. Bytes from the file and from standard
 * input are cut into lines and put on one queue, and a loop takes them off one at a time, decodes,
 * parses and carries them out. A running wait timer halts that loop and its timeout resumes it,
 * while reading goes on. The file must be loaded before start() for its lines to come first. A bad
 * line is reported on standard error and skipped, and stopping is final.
 */
#include "scenario_runner.h"

#include "audio_source.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qsizetype kMaxLineBytes = 64 * 1024;
constexpr qint64 kMaxScenarioFileBytes = qint64(64) * 1024 * 1024;

void Complain(const QString& message) {
  std::fprintf(stderr, "talvanne-phonesim: %s\n", message.toLocal8Bit().constData());
  std::fflush(stderr);
}

// The line as text, or nothing with `error` set when it is not valid UTF-8 or holds a control character.
std::optional<QString> DecodeLine(const QByteArray& bytes, QString* error) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // Decoding happens on this conversion to QString, so hasError() tells something only after it.
  // The stateless flag makes a character cut off at the line's end an error instead of leaving it
  // for a next call.
  QString text = utf8.decode(bytes);
  if (utf8.hasError()) {
    *error = QStringLiteral("the line is not valid UTF-8");
    return std::nullopt;
  }
  for (QChar c : text)
    if ((c.unicode() < 0x20 && c != u'\t') || c.unicode() == 0x7f) {
      *error = QStringLiteral("the line holds a control character");
      return std::nullopt;
    }
  return text;
}

// Joins the lambdas into one visitor. There is no catch-all handler, so a new command type does
// not compile until execute() handles it.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

void ScenarioRunner::LineReader::feed(const QByteArray& bytes, const std::function<void(Line)>& take) {
  qsizetype start = 0;
  while (start < bytes.size()) {
    const qsizetype end = bytes.indexOf('\n', start);
    const QByteArray piece = bytes.mid(start, end < 0 ? -1 : end - start);
    if (!discarding_) partial_ += piece;
    // Once a line is too long, its bytes are dropped up to the next line break, so `partial_`
    // stops growing and the complaint comes once.
    if (partial_.size() > kMaxLineBytes) {
      if (!discarding_)
        Complain(QStringLiteral("%1, line %2: the line is longer than %3 bytes; it is ignored")
                     .arg(origin_, QString::number(lineNumber_ + 1), QString::number(kMaxLineBytes)));
      discarding_ = true;
      partial_.clear();
    }
    if (end < 0) return;
    // Dropped lines are counted as well, which keeps later numbers in step with the input.
    ++lineNumber_;
    if (!discarding_) {
      if (partial_.endsWith('\r')) partial_.chop(1);
      take(Line{origin_, lineNumber_, partial_});
    }
    partial_.clear();
    discarding_ = false;
    start = end + 1;
  }
}

void ScenarioRunner::LineReader::finish(const std::function<void(Line)>& take) {
  if (partial_.isEmpty() || discarding_) return;
  feed("\n", take);  // a last line without its line break still counts
}

ScenarioRunner::ScenarioRunner(Phone& phone, ProtocolHandler& protocol, BusService& bus)
    : phone_(phone), protocol_(protocol), bus_(bus) {
  waitTimer_.setSingleShot(true);
  // The default coarse timer may be 5 percent off, which is half a second on a ten-second wait.
  waitTimer_.setTimerType(Qt::PreciseTimer);
  connect(&waitTimer_, &QTimer::timeout, this, &ScenarioRunner::runPending);
}

ScenarioRunner::~ScenarioRunner() = default;

bool ScenarioRunner::loadFile(const QString& path, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot read the scenario %1: %2").arg(path, file.errorString());
    return false;
  }
  // One byte beyond the limit is enough to tell a file that is too large from one that just fits,
  // without reading the rest.
  const QByteArray bytes = file.read(kMaxScenarioFileBytes + 1);
  if (bytes.size() > kMaxScenarioFileBytes) {
    *error = QStringLiteral("the scenario %1 is larger than 64 MiB").arg(path);
    return false;
  }
  LineReader reader(path);
  const auto take = [this](Line line) { queue(std::move(line)); };
  reader.feed(bytes, take);
  reader.finish(take);
  return true;
}

void ScenarioRunner::start() {
  // Goes as far as the first `wait` or `quit`; lines read from standard input during a wait line
  // up behind the rest of the file.
  runPending();
  // Standard input may be closed or absent altogether; then there is only the file.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0 || stopped_) return;
  standardInput_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
  connect(standardInput_.get(), &QSocketNotifier::activated, this, &ScenarioRunner::readStandardInput);
}

void ScenarioRunner::stop() {
  stopped_ = true;
  standardInput_.reset();
  waitTimer_.stop();
  pending_.clear();
}

void ScenarioRunner::readStandardInput() {
  // One read per notification never blocks: the descriptor is readable. Standard input itself is left
  // blocking, since its file description may be shared with the terminal or the parent.
  char buffer[16 * 1024];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  const auto take = [this](Line line) { queue(std::move(line)); };
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    Complain(QStringLiteral("cannot read standard input: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    standardInput_.reset();
  } else if (n == 0) {
    standardInputLines_.finish(take);
    standardInput_.reset();  // the end of input ends only the reading
  } else {
    standardInputLines_.feed(QByteArray(buffer, n), take);
  }
  runPending();
}

void ScenarioRunner::runPending() {
  // `wait 0` also ends the loop, because the timer stays active until the event loop delivers its
  // timeout.
  while (!stopped_ && !waitTimer_.isActive() && !pending_.empty()) {
    // Taken off the queue before it runs, since `quit` clears the queue while the line is still in
    // use.
    const Line line = std::move(pending_.front());
    pending_.pop_front();
    runLine(line);
  }
}

void ScenarioRunner::runLine(const Line& line) {
  QString problem;
  if (const auto text = DecodeLine(line.text, &problem)) problem = execute(scenario::Parse(*text));
  if (!problem.isEmpty())
    Complain(QStringLiteral("%1, line %2: %3; the line is ignored")
                 .arg(line.origin, QString::number(line.number), problem));
}

void ScenarioRunner::notifyCall(qint32 id, const QString& change) {
  bus_.notifyAttached(CallNotification(id, change));
}

QString ScenarioRunner::execute(const scenario::Command& command) {
  using namespace scenario;
  QString error;
  std::visit(Overloaded{
                 [](const Nothing&) {},
                 [&](const Invalid& c) { error = c.reason; },
                 [&](const NewCall& c) {
                   if (phone_.addCall(c.id, c.status, c.partner, c.participants, &error))
                     notifyCall(c.id, QStringLiteral("STATUS ") + c.status);
                 },
                 [&](const SetStatus& c) {
                   if (phone_.setStatus(c.id, c.status, &error)) notifyCall(c.id, QStringLiteral("STATUS ") + c.status);
                 },
                 [&](const SetPartner& c) {
                   // The notification carries the name as the phone stored it, already brought to
                   // one line, not the scenario's own text.
                   if (phone_.setPartner(c.id, c.partner, &error))
                     notifyCall(c.id, QStringLiteral("PARTNER_DISPNAME ") + phone_.findCall(c.id)->partner);
                 },
                 [&](const SetParticipants& c) {
                   if (phone_.setParticipants(c.id, c.participants, &error))
                     notifyCall(c.id, QStringLiteral("CONF_PARTICIPANTS_COUNT %1").arg(c.participants.size()));
                 },
                 [&](const SetTone& c) {
                   phone_.setSource(c.id, c.side, std::make_unique<ToneSource>(c.hz, c.level), &error);
                 },
                 [&](const SetSilence& c) {
                   phone_.setSource(c.id, c.side, std::make_unique<SilenceSource>(), &error);
                 },
                 [&](const SetWav& c) {
                   // Checked first so that a wrong id is reported without loading the file.
                   if (!phone_.find(c.id)) {
                     error = QStringLiteral("there is no call %1").arg(c.id);
                   } else if (auto samples = LoadWav(c.path, &error)) {
                     phone_.setSource(c.id, c.side, std::make_unique<WavSource>(std::move(samples)), &error);
                   }
                 },
                 [&](const Wait& c) { waitTimer_.start(static_cast<int>(std::llround(c.seconds * 1000.0))); },
                 [&](const ReplyDelay& c) { bus_.setReplyDelay(static_cast<int>(std::llround(c.seconds * 1000.0))); },
                 [&](const Refuse& c) { protocol_.setRefusing(c.on); },
                 [&](const Notify& c) { bus_.notifyAttached(c.text); },
                 [&](const Quit&) {
                   // Empties the queue first, so no line after `quit` runs even when the signal is
                   // handled later.
                   stop();
                   emit quitRequested();
                 },
             },
             command);
  return error;
}
