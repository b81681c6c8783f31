#pragma once
// The card of a call: "<the call's name without side>.json" beside its files, UTF-8 JSON, written when
// the recording starts and completed when it ends:
//   { "format": 1, "callId": 102, "conversation": "Alice +Bruno", "partner": "Alice",
//     "participants": ["Bruno"], "application": "", "start": "2026-12-25T16:42:51.120+01:00",
//     "end": null | "<same form>", "lengthMs": null | 61000, "mode": "ogg" | "mp3",
//     "files": { "mic": "<name>", "rec": "<name>", "call": "<name, once made>" },
//     "ended": null | "finished" | "stopped by hand" | "recorder ended" | "encoder failed" | "client lost",
//     "starred": false, "began": { "mic": null | <ms after start>, "rec": null | <ms> },
//     "follows": "<base name of the recording of this call that the call client's going away cut>" }
// File names are relative to the card's folder. Keys a writer does not know are kept.

#include "recording/recording_events.h"

#include <QJsonObject>
#include <QString>


namespace card {
inline constexpr int kFormat = 1;
}

// "<folder>/<name>.json" for the files "<folder>/<name>-mic.<ext>" and "-rec.<ext>".
QString CardPathOf(const RecordingFacts& facts);
// The base "<folder>/<name>" of the files: their path without "-mic.<ext>".
QString CallBaseOf(const RecordingFacts& facts);

// "2026-12-25T16:42:51.120+01:00": local time with its offset from UTC.
QString CardTime(const QDateTime& time);
QString EndedText(RecordingEnd how);

// The card's content for a recording; a recording that has not ended yet has null end, length and ended.
// Keys of `earlier` (the card as it is on disk) that the recording does not set are kept: "starred", a
// whole-call file, keys of later formats.
QJsonObject CardOf(const RecordingFacts& facts, bool ended, const QJsonObject& earlier = {});
