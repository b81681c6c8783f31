#include "transcripts/transcript.h"

#include <QHash>

#include <algorithm>
#include <cmath>

namespace transcripts {
namespace {

// One line of text: a segment's text may hold line breaks, which would end a line of either file.
QString OneLine(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) out += (c.isSpace() || c.category() == QChar::Other_Control) ? u' ' : c;
  return out.simplified();
}

// "01:02:03", or "01:02:03.456" with milliseconds; hours take as many digits as they need.
QString Clock(double seconds, bool withMilliseconds) {
  const auto ms = static_cast<long long>(std::llround(std::max(0.0, seconds) * 1000));
  const long long whole = withMilliseconds ? ms / 1000 : static_cast<long long>(std::floor(std::max(0.0, seconds)));
  QString text = QStringLiteral("%1:%2:%3")
                     .arg(whole / 3600, 2, 10, QChar(u'0'))
                     .arg(whole / 60 % 60, 2, 10, QChar(u'0'))
                     .arg(whole % 60, 2, 10, QChar(u'0'));
  if (withMilliseconds) text += QStringLiteral(".%1").arg(ms % 1000, 3, 10, QChar(u'0'));
  return text;
}

// WebVTT's cue text: '&', '<' and '>' as character references (so no "-->" and no tag is read from it).
QString VttEscaped(const QString& text) {
  QString out = text;
  out.replace(u'&', QStringLiteral("&amp;")).replace(u'<', QStringLiteral("&lt;")).replace(u'>', QStringLiteral("&gt;"));
  return out;
}

}  // namespace

QStringList SpokenWords(const QString& text) {
  QString cleaned;
  cleaned.reserve(text.size());
  for (const QChar c : text.toCaseFolded()) cleaned += (c.isLetterOrNumber() || c == u'\'') ? c : u' ';
  QStringList words;
  for (QString& w : cleaned.split(u' ', Qt::SkipEmptyParts)) {
    while (w.startsWith(u'\'')) w.remove(0, 1);  // quotes, not the apostrophe of "man's"
    while (w.endsWith(u'\'')) w.chop(1);
    if (!w.isEmpty()) words.append(w);
  }
  return words;
}

QString LabelOf(const QString& name, const QString& fallback) {
  const QString label = OneLine(name);
  return label.isEmpty() ? fallback : label;
}

bool IsLeak(const Segment& microphone, const Segment& received) {
  const double overlap = std::min(microphone.end, received.end) - std::max(microphone.start, received.start);
  const double length = microphone.end - microphone.start;
  if (overlap < 0 || overlap < length / 2) return false;
  const QStringList micWords = SpokenWords(microphone.text);
  if (micWords.isEmpty()) return false;  // nothing said that could be the far end's
  QHash<QString, int> receivedWords;
  for (const QString& w : SpokenWords(received.text)) ++receivedWords[w];
  int shared = 0;
  for (const QString& w : micWords) {
    auto it = receivedWords.find(w);
    if (it != receivedWords.end() && it.value() > 0) {
      --it.value();
      ++shared;
    }
  }
  return shared * 10 >= micWords.size() * 6;
}

namespace {
// The received segments that a microphone segment overlaps, as one: the microphone's transcriber may hear
// as one stretch what the received side's heard as several.
Segment OverlappedReceived(const Segment& microphone, const std::vector<Segment>& received) {
  Segment joined{microphone.end, microphone.start, {}};
  for (const Segment& r : received) {
    if (r.end <= microphone.start || r.start >= microphone.end) continue;
    joined.start = std::min(joined.start, r.start);
    joined.end = std::max(joined.end, r.end);
    joined.text += r.text + u' ';
  }
  return joined;
}
}  // namespace

std::vector<Line> MergeSides(const std::vector<Segment>& microphone, const std::vector<Segment>& received,
                             const QString& microphoneLabel, const QString& receivedLabel) {
  std::vector<Line> lines;
  lines.reserve(microphone.size() + received.size());
  for (const Segment& m : microphone) {
    if (!IsLeak(m, OverlappedReceived(m, received))) lines.push_back(Line{m.start, m.end, Side::Microphone, microphoneLabel, m.text});
  }
  for (const Segment& r : received) lines.push_back(Line{r.start, r.end, Side::Received, receivedLabel, r.text});
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.side == Side::Microphone && b.side == Side::Received;
  });
  return lines;
}

QByteArray TranscriptText(const std::vector<Line>& lines) {
  QString out;
  for (const Line& line : lines) {
    out += QStringLiteral("[%1] %2: %3\n").arg(Clock(line.start, false), OneLine(line.label), OneLine(line.text));
  }
  return out.toUtf8();
}

QByteArray WebVtt(const std::vector<Line>& lines) {
  QString out = QStringLiteral("WEBVTT\n");
  for (const Line& line : lines) {
    // A cue must end after it starts; a segment of no length gets a millisecond.
    const double end = std::max(line.end, line.start + 0.001);
    out += QStringLiteral("\n%1 --> %2\n<v %3>%4</v>\n")
               .arg(Clock(line.start, true), Clock(end, true), VttEscaped(OneLine(line.label)),
                    VttEscaped(OneLine(line.text)));
  }
  return out.toUtf8();
}

}  // namespace transcripts
