#pragma once
// Texts that a client sends in its one-line protocol (display names): whatever an application or a
// scenario calls itself, the value stays one line of a bounded size.

#include <QString>

// The longest display name a client sends, in characters (code points).
constexpr qsizetype kMaxDisplayNameChars = 256;

// Runs of blanks become one, or stay as written (the simulated client's scenario names are the tester's
// own, and a recorder must take a name with a double blank in it).
enum class Blanks { Collapse, AsWritten };

// Control characters (C0, DEL, C1) and the line and paragraph separators become blanks, runs of blanks
// become one, blanks at either end go, and the result keeps at most `maxChars` characters without splitting
// one.
QString OneLine(const QString& text, Blanks blanks = Blanks::Collapse, qsizetype maxChars = kMaxDisplayNameChars);

// The first `maxChars` characters (code points) of a text, never half of a surrogate pair.
QString LeftChars(const QString& text, qsizetype maxChars);
