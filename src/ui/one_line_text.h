#pragma once

#include <QString>

#include <string>

// A display name can hold any characters. A row of the check list or of the recordings list is one line
// of plain text, so the characters that would break that line or change how the rest of it reads are shown
// as visible symbols instead: C0 controls and DEL as their Unicode control pictures (a newline shows as U+240A); other
// control characters, the line and paragraph separators and the explicit direction controls
// (embeddings, overrides, isolates) as the replacement character U+FFFD. Everything else, markup and
// right-to-left text included, is shown as it is.
QString OneLineText(const std::string& text);
