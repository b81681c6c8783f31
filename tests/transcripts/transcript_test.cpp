// The transcript's pure pieces: reading the transcriber's output lines, merging the two sides under their
// labels without the far end's leak into the microphone, and the .txt and .vtt bytes.
#include "transcripts/transcript.h"
#include "transcripts/transcriber_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transcripts {

// Gives fixed input to the transcript's functions and compares the results exactly. Bytes from the
// transcriber become OutputLine values through ParseOutputLine, or through OutputReader when they
// arrive in pieces; IsLeak and MergeSides turn the segments of both sides into labelled lines;
// TranscriptText and WebVtt write those lines out. Most rules stand in tables whose case names
// become test names. This PrintTo shows a line's content when a comparison fails, and it stays
// outside the unnamed namespace because the lookup by argument type that GoogleTest relies on
// would not find it there.
void PrintTo(const OutputLine& line, std::ostream* out) {
  if (const auto* s = std::get_if<Segment>(&line)) *out << "Segment{" << s->start << ", " << s->end << ", " << s->text.toStdString() << "}";
  if (const auto* d = std::get_if<Done>(&line)) *out << "Done{" << d->language.toStdString() << ", " << d->speechSeconds << "}";
  if (const auto* p = std::get_if<Progress>(&line)) *out << "Progress{" << p->downloaded << "/" << p->total << "}";
  if (const auto* b = std::get_if<BadLine>(&line)) *out << "BadLine{" << b->reason.toStdString() << "}";
}

namespace {

struct ParseCase {
  std::string name;
  // A std::string rather than a C string, so that a line can contain a NUL byte.
  std::string line;
  OutputLine expected;  // for a BadLine, only that it is one counts
};
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseOutputLineTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseOutputLineTable, ReadsOrRejects) {
  const ParseCase& c = GetParam();
  // The view is built from pointer and size, so a NUL inside the line does not end it early.
  const OutputLine got = ParseOutputLine(QByteArrayView(c.line.data(), qsizetype(c.line.size())));
  // For a rejected line the wording of the reason is left open, but there has to be one.
  if (std::holds_alternative<BadLine>(c.expected)) {
    ASSERT_TRUE(std::holds_alternative<BadLine>(got)) << c.line;
    EXPECT_FALSE(std::get<BadLine>(got).reason.isEmpty());
  } else {
    EXPECT_EQ(got, c.expected) << c.line;
  }
}

const BadLine kBad;
// Times must be JSON numbers that fit a double, not negative, with the end not before the start;
// equal ones are fine. Byte counts must be whole. A total of 0 means unknown, so 5 of 0 is
// accepted while 11 of 10 is refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseOutputLineTable,
    testing::Values(
        ParseCase{"segment", R"({"start": 1.5, "end": 4.25, "text": "Glue the sheet."})", Segment{1.5, 4.25, "Glue the sheet."}},
        ParseCase{"segment_unicode", R"({"start": 0, "end": 0, "text": "Grüße \u00e0 tous"})", Segment{0, 0, u"Grüße à tous"_qs}},
        ParseCase{"done", R"({"done": true, "language": "en", "speech_seconds": 12.5, "model": "base"})", Done{"en", 12.5, "base"}},
        ParseCase{"progress", R"({"downloaded": 1048576, "total": 151061672})", Progress{1048576, 151061672}},
        ParseCase{"progress_total_unknown", R"({"downloaded": 5, "total": 0})", Progress{5, 0}},
        ParseCase{"empty", "", kBad}, ParseCase{"not_json", "Traceback (most recent call last):", kBad},
        ParseCase{"truncated", R"({"start": 1.5, "end": 4.2)", kBad}, ParseCase{"array", "[1, 2]", kBad},
        ParseCase{"ends_before_start", R"({"start": 5, "end": 4, "text": "x"})", kBad},
        ParseCase{"negative_start", R"({"start": -1, "end": 4, "text": "x"})", kBad},
        ParseCase{"time_as_string", R"({"start": "1", "end": 4, "text": "x"})", kBad},
        ParseCase{"huge_number", R"({"start": 1e999, "end": 1e999, "text": "x"})", kBad},
        ParseCase{"text_missing", R"({"start": 1, "end": 4})", kBad},
        ParseCase{"text_not_string", R"({"start": 1, "end": 4, "text": 7})", kBad},
        ParseCase{"done_false", R"({"done": false, "language": "en", "speech_seconds": 1, "model": "base"})", kBad},
        ParseCase{"done_without_model", R"({"done": true, "language": "en", "speech_seconds": 1})", kBad},
        ParseCase{"progress_fraction", R"({"downloaded": 1.5, "total": 10})", kBad},
        ParseCase{"progress_over_total", R"({"downloaded": 11, "total": 10})", kBad},
        ParseCase{"nul_inside", std::string("{\"start\": 1, \"end\": 2, \"text\": \"a\0b\"}", 35), kBad}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Five newline-separated pieces, one of them blank, give four results. The blank one yields
// nothing, although ParseOutputLine itself rejects an empty line, and the last one has no newline,
// so it comes out of finish.
TEST(OutputReader, JoinsPiecesAndSplitsLines) {
  OutputReader reader;
  const QByteArray all = R"({"start": 0, "end": 1, "text": "one"})"
                         "\n\n"
                         R"({"start": 1, "end": 2, "text": "two"})"
                         "\nnonsense\n"
                         R"({"done": true, "language": "en", "speech_seconds": 2, "model": "tiny"})";
  std::vector<OutputLine> lines;
  for (qsizetype i = 0; i < all.size(); i += 7) {  // pieces that cut lines anywhere
    // The last piece can be shorter than 7 bytes; sliced must not reach past the end.
    for (OutputLine& l : reader.feed(QByteArrayView(all).sliced(i, std::min<qsizetype>(7, all.size() - i))))
      lines.push_back(l);
  }
  for (OutputLine& l : reader.finish()) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], OutputLine(Segment{0, 1, "one"}));
  EXPECT_EQ(lines[1], OutputLine(Segment{1, 2, "two"}));
  EXPECT_TRUE(std::holds_alternative<BadLine>(lines[2]));
  EXPECT_EQ(lines[3], OutputLine(Done{"en", 2, "tiny"}));
}

TEST(OutputReader, RejectsAnOverlongLineOnceAndReadsOn) {
  OutputReader reader;
  // Eight pieces of a quarter of the limit make one line of about twice the limit, with no newline
  // in it.
  const QByteArray flood(OutputReader::kMaxLineBytes / 4, 'x');
  std::vector<OutputLine> lines;
  for (int i = 0; i < 8; ++i) {
    for (OutputLine& l : reader.feed(flood)) lines.push_back(l);
  }
  // The leading newline ends the overlong line; only after it does the reader take input as a new
  // line again.
  for (OutputLine& l : reader.feed("\n{\"start\": 3, \"end\": 4, \"text\": \"after\"}\n")) lines.push_back(l);
  // One BadLine for the whole flood, not one for each piece beyond the limit.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<BadLine>(lines[0]));
  // The reason must stay short instead of quoting the flood.
  EXPECT_LE(std::get<BadLine>(lines[0]).reason.size(), 200);
  EXPECT_EQ(lines[1], OutputLine(Segment{3, 4, "after"}));
}

struct LeakCase {
  std::string name;
  Segment microphone;
  Segment received;
  bool leak;
};
void PrintTo(const LeakCase& c, std::ostream* out) { *out << c.name; }
class LeakTable : public testing::TestWithParam<LeakCase> {};

// Each case is checked twice, by IsLeak alone and through MergeSides with one segment on each
// side, so the two cannot drift apart.
TEST_P(LeakTable, DropsOnlyTheFarEndHeardAgain) {
  const LeakCase& c = GetParam();
  EXPECT_EQ(IsLeak(c.microphone, c.received), c.leak);
  const std::vector<Line> merged = MergeSides({c.microphone}, {c.received}, "You", "Alice");
  // A leak removes the microphone's line and leaves one; otherwise both stay.
  EXPECT_EQ(merged.size(), c.leak ? 1u : 2u);
  // With at most two lines, looking at the first and the last covers them all.
  EXPECT_EQ(merged.back().side == Side::Received || merged.front().side == Side::Received, true);  // kept always
}

// Both shares are measured against the microphone's segment. At the bounds, 0-4 and 2-9 overlap
// for 2 of its 4 s, and 3 of its 5 words are shared; a start of 2.1 leaves 1.9 s, 47.5 %, which is
// too little. For "no no no yes" against "no yes" just one "no" and the "yes" count: 2 of 4 words,
// 50 %. A segment without words is no leak, even when the times match fully.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeakTable,
    testing::Values(
        LeakCase{"same_words_same_time", {10.2, 12.9, "The birch canoe slid."}, {10, 13, "The birch canoe slid on the planks."}, true},
        // Punctuation and case do not count: 4 of 5 words shared is 80 %.
        LeakCase{"case_and_punctuation", {1, 3, "THE birch, canoe... slid? oh"}, {1, 3, "the Birch canoe slid"}, true},
        // Exactly 60 % (3 of 5) and exactly half the time overlapping are enough.
        LeakCase{"at_both_bounds", {0, 4, "a b c x y"}, {2, 9, "a b c"}, true},
        LeakCase{"words_below_60_percent", {0, 4, "a b x y z"}, {0, 4, "a b c"}, false},
        LeakCase{"overlap_below_half", {0, 4, "a b c"}, {2.1, 9, "a b c"}, false},
        LeakCase{"same_words_other_time", {20, 22, "yes of course"}, {10, 12, "yes of course"}, false},
        // A word said twice on the mic side is shared only as often as the far end said it.
        LeakCase{"repeats_count_once", {0, 2, "no no no yes"}, {0, 2, "no yes"}, false},
        LeakCase{"nothing_said", {0, 2, "..."}, {0, 2, "Hello there."}, false}),
    [](const testing::TestParamInfo<LeakCase>& info) { return info.param.name; });

// The microphone's transcriber heard the far end's two sentences as one stretch: neither alone covers half
// of it nor 60 % of its words, both together do.
TEST(MergeSides, DropsALeakThatSpansSeveralReceivedSegments) {
  // The first microphone segment lasts 5.8 s. The received ones cover 2.5 s (43 %) and 2.6 s (45
  // %) of it, together 5.1 s (88 %), and each shares at most 7 of its 14 words. The second one,
  // from 7 s on, overlaps nothing and must stay.
  const std::vector<Line> merged =
      MergeSides({{0.4, 6.2, "Rice is often served in round bowls, the juice of lemon's makes fine punch."},
                  {7, 9, "The birch canoe slid."}},
                 {{0.5, 3, "Rice is often served in round bowls."}, {3.4, 6, "The juice of lemons makes fine punch."}},
                 "You", "Alice");
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].side, Side::Received);
  EXPECT_EQ(merged[1].side, Side::Received);
  EXPECT_EQ(merged[2].text, "The birch canoe slid.");
}

TEST(MergeSides, OrdersBothSidesByTimeUnderTheirLabels) {
  // The microphone's segments are given out of order on purpose of the check: the merge has to
  // sort them, not just interleave two lists. At the shared start of 9 s the microphone's line,
  // which also ends earlier, comes first.
  const std::vector<Line> merged = MergeSides({{5, 6, "second"}, {0.5, 2, "first"}, {9, 10, "same start"}},
                                              {{3, 4, "reply"}, {9, 11, "longer"}}, "Mira", "Alice Lindqvist");
  const std::vector<Line> expected = {
      {0.5, 2, Side::Microphone, "Mira", "first"},     {3, 4, Side::Received, "Alice Lindqvist", "reply"},
      {5, 6, Side::Microphone, "Mira", "second"},      {9, 10, Side::Microphone, "Mira", "same start"},
      {9, 11, Side::Received, "Alice Lindqvist", "longer"}};
  EXPECT_EQ(merged, expected);
}

// Runs of white space become one space and the ends are trimmed, so a label cannot break a
// transcript line in two. A label of nothing but control characters and white space counts as
// empty and gives the fallback.
TEST(LabelOf, OneLineOrTheFallback) {
  EXPECT_EQ(LabelOf("  Alice\n  Lindqvist\t", "Call"), "Alice Lindqvist");
  EXPECT_EQ(LabelOf(u"\u0007 \r\n"_qs, "You"), "You");
  EXPECT_EQ(LabelOf("", "You"), "You");
}

TEST(TranscriptText, OneLinePerSegmentWithItsTime) {
  // Seconds are cut, not rounded: 83.9 gives 00:01:23. 3725 s is 1 h 2 min 5 s, and 360000 s shows
  // that the hours grow to three digits instead of wrapping. The "%1" in label and text must
  // survive, which chained QString::arg calls would not guarantee.
  const std::vector<Line> lines = {{83.9, 85, Side::Microphone, "You", "Hello,\nAlice."},
                                   {3725, 3726, Side::Received, "Alice %1", "Hi %1 \u00e9t\u00e9"},
                                   {360000, 360001, Side::Received, "Bob", "late"}};
  // Compared as bytes, which also fixes the encoding: each é is the UTF-8 pair c3 a9, and a
  // newline inside a text becomes a space.
  EXPECT_EQ(TranscriptText(lines),
            QByteArray("[00:01:23] You: Hello, Alice.\n"
                       "[01:02:05] Alice %1: Hi %1 \xc3\xa9t\xc3\xa9\n"
                       "[100:00:00] Bob: late\n"));
}

TEST(WebVtt, CuesWithVoiceSpansAndEscapedLabels) {
  const std::vector<Line> lines = {
      {1.5, 4.25, Side::Microphone, "You", "Glue the sheet."},
      // A label or text that would end the voice span, start a tag or read as the cue's timing line.
      {61.0004, 61.0004, Side::Received, "A<b>&c --> d", "1 < 2 --> 3 & 4\n\nnext"}};
  // 61.0004 s rounds to 61.000 for both start and end; WebVTT wants the end after the start, so
  // the end is moved on by 1 ms. The blank line inside the text becomes a space, because it would
  // otherwise end the cue.
  EXPECT_EQ(WebVtt(lines), QByteArray("WEBVTT\n"
                                      "\n00:00:01.500 --> 00:00:04.250\n<v You>Glue the sheet.</v>\n"
                                      "\n00:01:01.000 --> 00:01:01.001\n"
                                      "<v A&lt;b&gt;&amp;c --&gt; d>1 &lt; 2 --&gt; 3 &amp; 4 next</v>\n"));
}

}  // namespace
}  // namespace transcripts
