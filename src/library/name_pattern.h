#pragma once
// A recording's name from the person's pattern: fields of the call put into a path below the recordings
// folder, each made safe for a file name, with '/' in the pattern (only there) for sub-folders.
//
// Fields: {yyyy} {mm} {dd} {hh} {nn} {ss} (the start, local time), {id}, {conversation}, {partner},
// {participants}, {application}, {side}. The side always ends the name, as "-mic" or "-rec": the pattern's
// {side} (with the separator before it) marks it, a pattern without one gets it all the same, so the two
// files of a call are always distinct.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace names {
// The designed names: "20250314093015-102-mic.ogg".
inline constexpr char kDesignedPattern[] = "{yyyy}{mm}{dd}{hh}{nn}{ss}-{id}-{side}";
// A field holds at most this many bytes of UTF-8 in a name.
inline constexpr int kMostFieldBytes = 120;
}  // namespace names

struct NameFields {
  QDateTime start;
  std::int32_t callId = 0;
  QString conversation;
  QString partner;
  QStringList participants;
  QString application;
};

// A field's text as part of a file name: no '/', no control characters, no leading dot, no run of dots,
// at most kMostFieldBytes bytes of UTF-8, cut between characters.
QString SafeNameField(const QString& value);

// The path of a recording relative to its folder, without the side and the extension: "2025-03/Alice
// 20250314-0930". Never absolute, never with an empty, "." or ".." part; an empty pattern is the designed
// one, and a pattern that leaves the name itself empty gives the designed name in its folder.
QString NameFromPattern(const QString& pattern, const NameFields& fields);
