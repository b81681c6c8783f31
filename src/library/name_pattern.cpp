#include "library/name_pattern.h"

#include <QRegularExpression>

namespace {
constexpr char kSide[] = "{side}";
// What a name's last part gets after it: a counter ("-9999") and "-mic.ogg"; a file name holds 255 bytes.
constexpr int kMostLastPartBytes = 255 - 24;

// The longest prefix of at most `bytes` bytes that ends between two characters.
QByteArray CutUtf8(QByteArray utf8, int bytes) {
  if (utf8.size() <= bytes) return utf8;
  int end = bytes;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;  // a continuation byte
  utf8.truncate(end);
  return utf8;
}

QString WithoutLeadingDots(QString text) {
  while (text.startsWith(QLatin1Char('.'))) text.remove(0, 1);
  return text;
}

QString FieldValue(const QString& name, const NameFields& fields) {
  const QDateTime& start = fields.start;
  if (name == QLatin1String("yyyy")) return start.toString(QStringLiteral("yyyy"));
  if (name == QLatin1String("mm")) return start.toString(QStringLiteral("MM"));
  if (name == QLatin1String("dd")) return start.toString(QStringLiteral("dd"));
  if (name == QLatin1String("hh")) return start.toString(QStringLiteral("HH"));
  if (name == QLatin1String("nn")) return start.toString(QStringLiteral("mm"));
  if (name == QLatin1String("ss")) return start.toString(QStringLiteral("ss"));
  if (name == QLatin1String("id")) return QString::number(fields.callId);
  if (name == QLatin1String("conversation")) return fields.conversation;
  if (name == QLatin1String("partner")) return fields.partner;
  if (name == QLatin1String("participants")) return fields.participants.join(QStringLiteral(", "));
  if (name == QLatin1String("application")) return fields.application;
  return QLatin1Char('{') + name + QLatin1Char('}');  // not a field: the text as written
}
}  // namespace

QString SafeNameField(const QString& value) {
  QString text;
  text.reserve(value.size());
  for (const QChar c : value) {
    if (c == QLatin1Char('/'))
      text += QLatin1Char('-');
    else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
      text += QLatin1Char(' ');
    else
      text += c;
  }
  static const QRegularExpression dots(QStringLiteral("\\.{2,}"));
  text.replace(dots, QStringLiteral("."));
  return QString::fromUtf8(CutUtf8(WithoutLeadingDots(text).toUtf8(), names::kMostFieldBytes));
}

QString NameFromPattern(const QString& pattern, const NameFields& fields) {
  QString withoutSide = pattern.isEmpty() ? QString::fromLatin1(names::kDesignedPattern) : pattern;
  // The side ends the name as "-mic"/"-rec": its mark goes, with the separators before it when it was
  // the pattern's end.
  if (withoutSide.endsWith(QLatin1String(kSide))) {
    withoutSide.chop(int(sizeof kSide) - 1);
    while (!withoutSide.isEmpty() && QStringView(u" -_").contains(withoutSide.back())) withoutSide.chop(1);
  }
  withoutSide.remove(QLatin1String(kSide));

  static const QRegularExpression field(QStringLiteral("\\{([a-z]+)\\}"));
  QString filled;
  qsizetype at = 0;
  for (const QRegularExpressionMatch& match : field.globalMatch(withoutSide)) {
    filled += withoutSide.mid(at, match.capturedStart() - at);
    filled += SafeNameField(FieldValue(match.captured(1), fields));
    at = match.capturedEnd();
  }
  filled += withoutSide.mid(at);

  // The pattern's own text is made safe part by part: a name stays below its folder whatever it holds.
  QStringList parts;
  for (const QString& part : filled.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    QString safe = part;
    for (QChar& c : safe)
      if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
    safe = QString::fromUtf8(CutUtf8(WithoutLeadingDots(safe.trimmed()).toUtf8(), kMostLastPartBytes)).trimmed();
    if (!safe.isEmpty()) parts << safe;
  }
  if (parts.isEmpty() || filled.endsWith(QLatin1Char('/'))) parts << NameFromPattern(QString(), fields);
  return parts.join(QLatin1Char('/'));
}
