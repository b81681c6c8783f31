#pragma once
// Where a finished transcript goes: its two files beside the call's card, and the card's "transcript"
// entry. The names are the call's set's, which its name allocator kept free at the start; the card entry
// goes through the library's card store.
// Both do file work that may wait for the disk: they run away from the window's thread.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace transcripts {

// "<base>-transcript.txt" and "<base>.vtt" for the card "<base>.json".
QString TranscriptTextPath(const QString& cardPath);
QString WebVttPath(const QString& cardPath);

// Writes the file whole where its name is free, never over a file or through a link at its name (the files'
// one writer: a private temporary, synced, then linked to the name), 0600. Returns "" or why it was not made.
QString CreateTranscriptFile(const QString& path, const QByteArray& bytes);

// The card's "transcript": {"files": [...], "model", "language", "status", "speech_seconds"[, "error"]}; the
// rest of the card stays as it is.
void NoteTranscriptOnCard(QJsonObject& card, const QJsonObject& transcript);

}  // namespace transcripts
