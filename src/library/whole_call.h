#pragma once
// The whole call in one stereo file: the microphone side on the left, the received side on the right,
// each placed where its first bytes reached the recorder, as long as the longer side, encoded in the
// recording's own mode. Both sides are decoded by the real decoders (oggdec, lame --decode) and the
// stereo is encoded by the mode's own encoder, as child processes without a shell, each reading and writing
// only descriptors the recorder opened itself (never through a link). Blocking: it runs on a worker thread
// of its own, never on the window's.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

struct WholeCallJob {
  QString micFile;
  QString recFile;
  std::int64_t micFirstBytesMs = -1;  // -1: that side got no bytes, its channel stays silent
  std::int64_t recFirstBytesMs = -1;
  QString extension;                  // "ogg" or "mp3"
  std::int64_t lengthMs = 0;          // the call's length, for the progress only
  QString outputFile;                 // "<name>-call.<ext>", never replaced when it exists
  QString folder;                     // the recordings folder: files below it are reached without a link
};

// Makes the file; returns "" or why it could not. `progress` gets fractions below 1 as it goes; `cancel`
// set ends the processes at once and leaves no file.
QString MakeWholeCall(const WholeCallJob& job, const std::function<void(double fraction)>& progress,
                      const std::atomic<bool>& cancel);
