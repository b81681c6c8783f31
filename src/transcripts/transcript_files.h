#pragma once
// Where a finished transcript goes: its two files beside the call's card, and the card's "transcript"
// entry. Each is one function, so that the call's one name allocator and card store can take them over.
// Both do file work that may wait for the disk: they run away from the window's thread.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace transcripts {

// "<base>-transcript.txt" and "<base>.vtt" for the card "<base>.json".
QString TranscriptTextPath(const QString& cardPath);
QString WebVttPath(const QString& cardPath);

// Creates the file new (never over a file or through a link: O_CREAT|O_EXCL|O_NOFOLLOW), 0600, with
// `bytes`, synced. Returns "" or why it was not made; a file made part-way is removed again.
QString CreateTranscriptFile(const QString& path, const QByteArray& bytes);

// The card's "transcript": {"files": [...], "model", "language", "status", "speech_seconds"[, "error"]}; the
// rest of the card stays as it is.
void NoteTranscriptOnCard(QJsonObject& card, const QJsonObject& transcript);

}  // namespace transcripts
