#include "transcripts/transcriber_output.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

namespace transcripts {
namespace {

BadLine Bad(const QString& why, QByteArrayView line) {
  constexpr qsizetype kQuoted = 80;
  QString quoted = QString::fromUtf8(line.first(std::min(line.size(), kQuoted)));
  for (QChar& c : quoted) {
    if (!c.isPrint()) c = u'?';
  }
  if (line.size() > kQuoted) quoted += u"…";
  return BadLine{QStringLiteral("%1: \"%2\"").arg(why, quoted)};
}

bool IsSeconds(const QJsonValue& v) {
  return v.isDouble() && std::isfinite(v.toDouble()) && v.toDouble() >= 0;
}

// A whole number of bytes: JSON numbers are doubles, exact up to 2^53.
bool IsByteCount(const QJsonValue& v) {
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  return d >= 0 && d <= 9007199254740992.0 && std::floor(d) == d;
}

}  // namespace

OutputLine ParseOutputLine(QByteArrayView line) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
  if (error.error != QJsonParseError::NoError) return Bad(QStringLiteral("not JSON (%1)").arg(error.errorString()), line);
  if (!document.isObject()) return Bad(QStringLiteral("not a JSON object"), line);
  const QJsonObject o = document.object();

  if (o.contains(u"done")) {
    if (o.value(u"done") != QJsonValue(true)) return Bad(QStringLiteral("\"done\" is not true"), line);
    if (!o.value(u"language").isString() || !o.value(u"model").isString() || !IsSeconds(o.value(u"speech_seconds")))
      return Bad(QStringLiteral("an end line needs language, model and speech_seconds"), line);
    return Done{o.value(u"language").toString(), o.value(u"speech_seconds").toDouble(), o.value(u"model").toString()};
  }
  if (o.contains(u"downloaded")) {
    if (!IsByteCount(o.value(u"downloaded")) || !IsByteCount(o.value(u"total")))
      return Bad(QStringLiteral("a progress line needs whole byte counts downloaded and total"), line);
    const auto downloaded = static_cast<std::int64_t>(o.value(u"downloaded").toDouble());
    const auto total = static_cast<std::int64_t>(o.value(u"total").toDouble());
    if (total != 0 && downloaded > total) return Bad(QStringLiteral("more downloaded than the total"), line);
    return Progress{downloaded, total};
  }
  if (!IsSeconds(o.value(u"start")) || !IsSeconds(o.value(u"end")) || !o.value(u"text").isString())
    return Bad(QStringLiteral("a segment needs start and end (seconds, not negative) and text"), line);
  const double start = o.value(u"start").toDouble();
  const double end = o.value(u"end").toDouble();
  if (end < start) return Bad(QStringLiteral("a segment that ends before it starts"), line);
  return Segment{start, end, o.value(u"text").toString()};
}

std::vector<OutputLine> OutputReader::feed(QByteArrayView bytes) {
  std::vector<OutputLine> lines;
  while (!bytes.empty()) {
    const qsizetype newline = bytes.indexOf('\n');
    const QByteArrayView piece = newline < 0 ? bytes : bytes.first(newline);
    bytes = newline < 0 ? QByteArrayView() : bytes.sliced(newline + 1);
    if (!skippingLongLine_) {
      if (partial_.size() + piece.size() > kMaxLineBytes) {
        partial_.append(piece.first(std::min(piece.size(), qsizetype(80))));
        lines.push_back(Bad(QStringLiteral("a line longer than %1 bytes").arg(kMaxLineBytes), partial_));
        partial_.clear();
        skippingLongLine_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (newline < 0) break;
    if (!skippingLongLine_ && !partial_.trimmed().isEmpty()) lines.push_back(ParseOutputLine(partial_));
    partial_.clear();
    skippingLongLine_ = false;
  }
  return lines;
}

std::vector<OutputLine> OutputReader::finish() {
  std::vector<OutputLine> lines;
  if (!skippingLongLine_ && !partial_.trimmed().isEmpty()) lines.push_back(ParseOutputLine(partial_));
  partial_.clear();
  skippingLongLine_ = false;
  return lines;
}

}  // namespace transcripts
