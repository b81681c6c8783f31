#pragma once
// The trace: one line per event, written and flushed at once so that a test reading it sees each event as
// it happens. On standard output, or in a file of bounded size.

#include <QString>

namespace trace {

// A trace file that reaches this size is renamed to <path>.1 (replacing the one before) and begun anew.
constexpr qint64 kMaxFileBytes = 1024 * 1024;
// A query answered as before is counted, and its count written at the latest this long after it began.
constexpr int kRepeatReportMs = 1000;

// Writes one trace line. Control characters (a line break in a command, say) are shown as \xNN, the line
// and paragraph separators as \u2028 and \u2029, so that every event stays on one line.
void line(const QString& text);

// Writes the trace to this file from now on, appending to it; false with `error` set when it cannot be
// opened.
bool toFile(const QString& path, QString* error);

// A command that a sender sent, and the reply it got. A query (SEARCH, GET) is written with its reply, and
// one that gets the reply it got the last time that sender asked it is not written again, only counted:
// "repeated <sender> <count> <command>" says that it got the same reply that many more times; the count is
// written before the next other line, or kRepeatReportMs after the first of them, or at once for a query
// asked kRepeatReportMs or more after it was last written. Other commands are written
// before they are answered, so that what they cause comes between; one too long to keep is written
// shortened, with its length.
void command(const QString& sender, const QString& command);
void reply(const QString& sender, const QString& command, const QString& reply);

}  // namespace trace
