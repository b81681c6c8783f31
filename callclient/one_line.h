#pragma once
// Texts that a client sends in its one-line protocol (display names): whatever an application or a
// scenario calls itself, the value stays one line of a bounded size.

#include <QString>

// The longest display name a client sends, in characters (code points).
constexpr qsizetype kMaxDisplayNameChars = 256;

// Control characters (C0, DEL, C1) and the line and paragraph separators become blanks, runs of blanks
// become one, blanks at either end go, and the result keeps at most `maxChars` characters without splitting
// one.
QString OneLine(const QString& text, qsizetype maxChars = kMaxDisplayNameChars);

// The first `maxChars` characters (code points) of a text, never half of a surrogate pair.
QString LeftChars(const QString& text, qsizetype maxChars);
