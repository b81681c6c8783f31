#include "ui/one_line_text.h"

QString OneLineText(const std::string& label) {
  QString text = QString::fromStdString(label);
  for (QChar& c : text) {
    const char16_t code = c.unicode();
    if (code < 0x20)
      c = QChar(char16_t(0x2400 + code));
    else if (code == 0x7F)
      c = QChar(char16_t(0x2421));
    else if (c.category() == QChar::Other_Control || code == 0x2028 || code == 0x2029 ||
             (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))
      c = QChar(char16_t(0xFFFD));
  }
  return text;
}
