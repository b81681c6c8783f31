#pragma once
// A call's transcript from its two sides' segments: each side under its label, merged by time, the far
// end's voice that leaked into the microphone dropped; and the two files people read it in, as bytes
// (creating the files is the library's: its name allocator gives the names).

#include "transcripts/transcriber_output.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace transcripts {

enum class Side { Microphone, Received };

struct Line {
  double start = 0;  // seconds from the call's start
  double end = 0;
  Side side = Side::Microphone;
  QString label;
  QString text;
  bool operator==(const Line&) const = default;
};

// A label as one line: control characters and runs of white space become one space, the ends are
// trimmed; `fallback` where nothing is left.
QString LabelOf(const QString& name, const QString& fallback);

// The words of a text as they are compared: case-folded, punctuation removed (an apostrophe inside a
// word kept: "man's").
QStringList SpokenWords(const QString& text);

// Whether a microphone segment is the received one heard again (speakers without a headset): it
// overlaps the received segment for at least half its own time, and at least 60 % of its words (after
// lower-casing and removing punctuation, each word counted as often as it occurs) are the received one's.
bool IsLeak(const Segment& microphone, const Segment& received);

// Both sides' segments under their labels, ordered by start (at one start, the earlier end first, then
// the microphone side), without the microphone segments that are leaks of the received ones they overlap,
// taken together.
std::vector<Line> MergeSides(const std::vector<Segment>& microphone, const std::vector<Segment>& received,
                             const QString& microphoneLabel, const QString& receivedLabel);

// "<name>-transcript.txt": "[00:01:23] You: what was said" lines, UTF-8.
QByteArray TranscriptText(const std::vector<Line>& lines);
// "<name>.vtt": WebVTT, one cue per line, its text in a <v Label> voice span.
QByteArray WebVtt(const std::vector<Line>& lines);

}  // namespace transcripts
