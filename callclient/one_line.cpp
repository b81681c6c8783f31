#include "one_line.h"

namespace {

bool BreaksALine(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

}  // namespace

QString LeftChars(const QString& text, qsizetype maxChars) {
  qsizetype units = 0;
  for (qsizetype chars = 0; units < text.size() && chars < maxChars; ++chars)
    units += text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate() ? 2 : 1;
  return text.left(units);
}

QString OneLine(const QString& text, Blanks blanks, qsizetype maxChars) {
  QString line;
  line.reserve(text.size());
  for (QChar c : text) {
    if (!(c == u' ' || BreaksALine(c.unicode())))
      line += c;
    else if (blanks == Blanks::AsWritten || (!line.isEmpty() && !line.endsWith(u' ')))
      line += u' ';
  }
  line = LeftChars(line, maxChars);
  return blanks == Blanks::Collapse ? line.trimmed() : line;
}
