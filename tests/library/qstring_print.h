#pragma once
// Qt strings as text in the tests' failure messages.
#include <QString>
#include <ostream>
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
