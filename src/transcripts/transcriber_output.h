#pragma once
// Reading what talvanne-transcriber writes on its standard output: one JSON object a line, read as the
// bytes come (a line may arrive in pieces, several lines in one read).
//   {"start": 1.52, "end": 4.1, "text": "..."}                                    a segment, seconds
//   {"done": true, "language": "en", "speech_seconds": 12.3, "model": "base"}     the last line
//   {"downloaded": 1048576, "total": 151061672}                                   model download progress
// A line that is none of these is rejected with a reason; the lines after it are read as before.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <variant>
#include <vector>

namespace transcripts {

struct Segment {
  double start = 0;  // seconds from the side's first byte; start <= end
  double end = 0;
  QString text;
  bool operator==(const Segment&) const = default;
};

struct Done {
  QString language;  // "" when nothing was said to tell it by
  double speechSeconds = 0;
  QString model;
  bool operator==(const Done&) const = default;
};

struct Progress {
  std::int64_t downloaded = 0;
  std::int64_t total = 0;  // 0: not known
  bool operator==(const Progress&) const = default;
};

struct BadLine {
  QString reason;  // names what is wrong, for the log; quotes at most the line's beginning
  bool operator==(const BadLine&) const = default;
};

using OutputLine = std::variant<Segment, Done, Progress, BadLine>;

// One line, without its newline.
OutputLine ParseOutputLine(QByteArrayView line);

// Splits the output into lines as it arrives. A line longer than kMaxLineBytes is rejected (one BadLine)
// and skipped up to its newline, so that a runaway program costs bounded memory.
class OutputReader {
 public:
  static constexpr qsizetype kMaxLineBytes = 64 * 1024;

  // The lines that `bytes` completes, in order.
  std::vector<OutputLine> feed(QByteArrayView bytes);
  // At end of output: the last line if it had no newline.
  std::vector<OutputLine> finish();

 private:
  QByteArray partial_;
  bool skippingLongLine_ = false;
};

}  // namespace transcripts
