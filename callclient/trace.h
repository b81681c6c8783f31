#pragma once
// The trace on standard output: one line per event, written and flushed at once so that a test reading
// the pipe sees each event as it happens.

#include <QString>

namespace trace {

// Writes one trace line. Control characters (a line break in a command, say) are shown as \xNN, so that
// every event stays on one line.
void line(const QString& text);

}  // namespace trace
