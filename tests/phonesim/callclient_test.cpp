// The shared client end on its own: one-line display names, who may change a side, the length bound of a
// command, and the trace that counts repeated queries and keeps its file bounded.

#include "one_line.h"
#include "protocol.h"
#include "support/phonesim_process.h"
#include "trace.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises text cleaning, the protocol handler and the trace directly inside the test process,
// with no bus and no simulated client running. The protocol tests pass commands under made-up
// sender names to a handler that sees one fake call, then compare the replies and the redirections
// the fake has noted. The trace tests point the trace at a file in a temporary directory, feed it
// commands and replies, and read the file back. Since the handler and the trace both remember what
// came before, the order of the calls within a test decides the expected text.
struct LineCase {
  const char* label;
  QString text;
  QString line;
};

// Lets gtest print the label of a failing case instead of a dump of the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const LineCase& c) { return out << c.label; }

class OneLineNames : public testing::TestWithParam<LineCase> {};

// The result is cleaned a second time and must not change, so a name may pass through OneLine at
// more than one place without losing anything further.
TEST_P(OneLineNames, AreOneLineOfAtMost256Characters) {
  const QString line = OneLine(GetParam().text);
  EXPECT_EQ(line, GetParam().line);
  EXPECT_EQ(OneLine(line), line) << "made once is made";
}

const QString kEmoji = QString::fromUtf16(u"\U0001F600");  // two UTF-16 units, one character

// The limit counts characters and not UTF-16 units: 255 letters and one emoji make 257 units but
// 256 characters, so the pair stays whole. In NoBlankLeftAtTheCut the cut falls right after the
// blank, and that blank is then trimmed, which leaves 255. TabAndNul gives its length of 5 because
// the NUL would otherwise end the text early.
INSTANTIATE_TEST_SUITE_P(
    Texts, OneLineNames,
    testing::Values(
        LineCase{"Plain", "Baresip", "Baresip"},
        LineCase{"LineFeed", "Evil\nPARTNER_DISPNAME x", "Evil PARTNER_DISPNAME x"},
        LineCase{"CarriageReturnAndLineFeed", "a\r\nb", "a b"},
        LineCase{"TabAndNul", QString::fromUtf16(u"a\tb\0c", 5), "a b c"},
        LineCase{"Delete", QString::fromUtf16(u"a\u007fb"), "a b"},
        LineCase{"NextLineAndOtherC1", QString::fromUtf16(u"a\u0085b\u009bc"), "a b c"},
        LineCase{"LineAndParagraphSeparators", QString::fromUtf16(u"a\u2028b\u2029c"), "a b c"},
        LineCase{"RunsOfBlanksCollapse", " a  \n\n b   ", "a b"},
        LineCase{"OnlyControlCharacters", "\n\r\t", ""},
        LineCase{"OtherLettersStay", QString::fromUtf16(u"Chen Wei 陈伟 Åsa"), QString::fromUtf16(u"Chen Wei 陈伟 Åsa")},
        LineCase{"CutAt256", QString(300, u'x'), QString(256, u'x')},
        LineCase{"NoBlankLeftAtTheCut", QString(255, u'x') + " yyy", QString(255, u'x')},
        // 255 letters and then a character of two units: it fits whole, the next one does not.
        LineCase{"APairIsNeverSplit", QString(255, u'x') + kEmoji + kEmoji, QString(255, u'x') + kEmoji}),
    [](const auto& info) { return std::string(info.param.label); });

// The simulated client's names are the scenario's own: their blanks stay as written, line breaks do not.
TEST(OneLineNames, AsWrittenKeepsTheBlanksButNoLineBreak) {
  // The tab and the line separator become one blank each and are not merged, hence two blanks
  // before Berg; the blanks at both ends stay as well.
  EXPECT_EQ(OneLine(QString::fromUtf16(u" Anna  Maria\t\u2028Berg "), Blanks::AsWritten), " Anna  Maria  Berg ");
  // In the default mode a text of blanks would shrink to nothing; here it is kept, and the bound
  // of 256 still cuts it.
  EXPECT_EQ(OneLine(QString(300, u' '), Blanks::AsWritten).size(), 256);
}

// A directory of one call in progress that notes every redirection it is asked for.
class OneCall : public CallDirectory {
 public:
  OneCall() { call_.id = 7, call_.status = "INPROGRESS", call_.partner = "Alice"; }
  // The pointer leads to the member itself, so it holds as long as this object does; an id other
  // than 7 gives null.
  const CallFacts* findCall(qint32 id) const override { return id == call_.id ? &call_ : nullptr; }
  std::vector<qint32> activeCallIds() const override { return {call_.id}; }
  // Ignores the call id and writes a missing port as nothing after the equals sign: "mic=5001" is
  // a side sent to a port, "mic=" a side let go.
  void redirect(qint32, Side side, std::optional<quint16> port) override {
    redirections.push_back(SideName(side).toStdString() + "=" + (port ? std::to_string(*port) : ""));
  }
  std::vector<std::string> redirections;

 private:
  CallFacts call_;
};

TEST(SideOwner, OnlyTheSenderThatRedirectedASideChangesItUntilItLetsGoOrLeaves) {
  OneCall calls;
  ProtocolHandler protocol(calls);
  ASSERT_EQ(protocol.answer(":1.1", "NAME Talvanne"), "OK");
  ASSERT_EQ(protocol.answer(":1.2", "NAME x"), "OK");
  const QString taken = "ERROR 72 Side of call 7 is redirected by another client";
  EXPECT_EQ(protocol.answer(":1.1", R"(ALTER CALL 7 SET_OUTPUT PORT="5000")"), R"(ALTER CALL 7 SET_OUTPUT PORT="5000")");
  EXPECT_EQ(protocol.answer(":1.1", R"(ALTER CALL 7 SET_CAPTURE_MIC PORT="5001")"),
            R"(ALTER CALL 7 SET_CAPTURE_MIC PORT="5001")");
  // Another sender can neither take a side, nor point it elsewhere, nor end it.
  EXPECT_EQ(protocol.answer(":1.2", R"(ALTER CALL 7 SET_OUTPUT PORT="6000")"), taken);
  EXPECT_EQ(protocol.answer(":1.2", R"(ALTER CALL 7 SET_CAPTURE_MIC PORT="9")"), taken);
  EXPECT_EQ(protocol.answer(":1.2", R"(ALTER CALL 7 SET_OUTPUT PORT="")"), taken);
  EXPECT_EQ(protocol.answer(":1.2", "GET CALL 7 STATUS"), "CALL 7 STATUS INPROGRESS") << "queries stay open";
  // The owner may point its side elsewhere; PORT="" lets it go.
  EXPECT_EQ(protocol.answer(":1.1", R"(ALTER CALL 7 SET_OUTPUT PORT="5002")"), R"(ALTER CALL 7 SET_OUTPUT PORT="5002")");
  EXPECT_EQ(protocol.answer(":1.1", R"(ALTER CALL 7 SET_OUTPUT PORT="")"), R"(ALTER CALL 7 SET_OUTPUT PORT="")");
  EXPECT_EQ(protocol.answer(":1.2", R"(ALTER CALL 7 SET_OUTPUT PORT="6000")"), R"(ALTER CALL 7 SET_OUTPUT PORT="6000")");
  EXPECT_EQ(protocol.answer(":1.1", R"(ALTER CALL 7 SET_OUTPUT PORT="5000")"), taken) << "now the other one owns it";
  // The owner of the mic side leaves the bus: the side is free, and its audio goes nowhere meanwhile.
  EXPECT_EQ(protocol.answer(":1.2", R"(ALTER CALL 7 SET_CAPTURE_MIC PORT="6001")"), taken);
  // Forgetting the sender must also end its redirection, which is where the "mic=" in the list
  // below comes from; no command asks for it.
  protocol.forget(":1.1");
  // Attaching again under the same sender name must not bring the old ownership back, or the next
  // command of :1.2 would be refused.
  ASSERT_EQ(protocol.answer(":1.1", "NAME Talvanne"), "OK");
  EXPECT_EQ(protocol.answer(":1.2", R"(ALTER CALL 7 SET_CAPTURE_MIC PORT="6001")"),
            R"(ALTER CALL 7 SET_CAPTURE_MIC PORT="6001")");
  // The accepted commands and the departure leave seven entries. The output side has no second
  // "out=" because it belonged to :1.2 when :1.1 left.
  EXPECT_EQ(calls.redirections,
            (std::vector<std::string>{"out=5000", "mic=5001", "out=5002", "out=", "out=6000", "mic=", "mic=6001"}))
      << "a refused ALTER changed nothing";
}

TEST(CommandLength, ACommandOver64KiBIsRefusedWhetherAttachedOrNot) {
  OneCall calls;
  ProtocolHandler protocol(calls);
  const QString tooLong = "ERROR 2 Command too long";
  // The length is checked before access: a sender that has not attached gets the length error here
  // and not a denial, and the NAME inside the long command has no effect.
  EXPECT_EQ(protocol.answer(":1.1", "NAME " + QString(70000, u'x')), tooLong) << "not attached by it";
  EXPECT_FALSE(protocol.isAttached(":1.1"));
  ASSERT_EQ(protocol.answer(":1.1", "NAME Talvanne"), "OK");
  EXPECT_EQ(protocol.answer(":1.1", "GET CALL 7 STATUS " + QString(ProtocolHandler::kMaxCommandBytes, u'x')), tooLong);
  // The bound is in bytes: 30,000 three-byte characters are 90,000 bytes.
  EXPECT_EQ(protocol.answer(":1.1", "GET CALL 7 " + QString(30000, QChar(0x4e00))), tooLong);
  // "GET CALL 7 " takes 11 bytes, so the whole command is exactly at the limit. An error about the
  // property shows that it got past the length check and was parsed.
  const QString longest = "GET CALL 7 " + QString(ProtocolHandler::kMaxCommandBytes - 11, u'x');
  EXPECT_EQ(protocol.answer(":1.1", longest), "ERROR 7 Invalid property") << "64 KiB exactly is still read";
}

// Gives every test a trace file of its own in a fresh directory. A failed assertion in SetUp keeps
// the test body from running, so no test goes on without its file.
class TraceFile : public testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(trace::toFile(path_, &error)) << error.toStdString();
  }
  // Empty pieces are dropped, so the line break at the end of the file does not count as a line. A
  // file that cannot be opened gives an empty list and no failure of its own.
  std::vector<std::string> Lines(const QString& path) {
    QFile file(path);
    std::vector<std::string> lines;
    if (!file.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& line : file.readAll().split('\n'))
      if (!line.isEmpty()) lines.push_back(line.toStdString());
    return lines;
  }
  // Reports a question together with its answer, because whether a query is written or merely
  // counted depends on the reply as well as on the command.
  void Ask(const QString& command, const QString& reply) {
    trace::command(":1.5", command);
    trace::reply(":1.5", command, reply);
  }
  QTemporaryDir dir_;
  // Must stay below dir_, since members are initialized in the order of declaration and this one
  // asks dir_ for its path.
  QString path_ = dir_.filePath("trace.txt");
};

TEST_F(TraceFile, ARepeatedQueryWithTheSameReplyIsACountAndEveryChangeIsWritten) {
  // The first round is written in full and the other 49 raise a count for each of the two queries.
  // The rounds have to fit within one report interval to come out as a single count each.
  for (int i = 0; i < 50; ++i) {
    Ask("SEARCH ACTIVECALLS", "CALLS");
    Ask("GET CALL 1 STATUS", "ERROR 11 Invalid call id");
  }
  // A changed reply brings out the pending counts of both queries first, so the file keeps the
  // order in which things happened.
  Ask("SEARCH ACTIVECALLS", "CALLS 1");
  trace::command(":1.5", R"(ALTER CALL 1 SET_OUTPUT PORT="5000")");
  // This line must land between the command and its reply in the file, which shows that a changing
  // command is written at once and not held until it is answered.
  trace::line("audio open 1 out 5000");
  trace::reply(":1.5", R"(ALTER CALL 1 SET_OUTPUT PORT="5000")", R"(ALTER CALL 1 SET_OUTPUT PORT="5000")");
  trace::command(":1.5", R"(ALTER CALL 1 SET_OUTPUT PORT="5000")");
  trace::reply(":1.5", R"(ALTER CALL 1 SET_OUTPUT PORT="5000")", R"(ALTER CALL 1 SET_OUTPUT PORT="5000")");
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{
                              "command :1.5 SEARCH ACTIVECALLS",
                              "reply :1.5 CALLS",
                              "command :1.5 GET CALL 1 STATUS",
                              "reply :1.5 ERROR 11 Invalid call id",
                              "repeated :1.5 49 SEARCH ACTIVECALLS",
                              "repeated :1.5 49 GET CALL 1 STATUS",
                              "command :1.5 SEARCH ACTIVECALLS",
                              "reply :1.5 CALLS 1",
                              "command :1.5 ALTER CALL 1 SET_OUTPUT PORT=\"5000\"",
                              "audio open 1 out 5000",
                              "reply :1.5 ALTER CALL 1 SET_OUTPUT PORT=\"5000\"",
                              "command :1.5 ALTER CALL 1 SET_OUTPUT PORT=\"5000\"",
                              "reply :1.5 ALTER CALL 1 SET_OUTPUT PORT=\"5000\"",
                          }))
      << "a command that changes something is written every time";
}

TEST_F(TraceFile, ACountIsWrittenWithinASecondEvenWhenNothingElseHappens) {
  for (int i = 0; i < 4; ++i) Ask("SEARCH ACTIVECALLS", "CALLS");
  // The first question takes two lines, the command and its reply; the third line can come just
  // from the timer, which needs the event loop that pumpUntil runs.
  ASSERT_TRUE(pumpUntil([&] { return Lines(path_).size() == 3; }, 5000)) << Lines(path_).size();
  EXPECT_EQ(Lines(path_).back(), "repeated :1.5 3 SEARCH ACTIVECALLS");
  // Writing the count does not make the trace forget the reply: the same question again adds a
  // count of 1 and no new pair of lines.
  Ask("SEARCH ACTIVECALLS", "CALLS");
  ASSERT_TRUE(pumpUntil([&] { return Lines(path_).size() == 4; }, 5000));
  EXPECT_EQ(Lines(path_).back(), "repeated :1.5 1 SEARCH ACTIVECALLS");
}

TEST_F(TraceFile, AQueryAskedASecondOrMoreAfterItWasWrittenIsCountedAtOnce) {
  // A re-check every few seconds: its count is written as it comes, with no timer to wake the program.
  Ask("GET CALL 4 STATUS", "CALL 4 STATUS INPROGRESS");  // a query no other case asks: written
  for (const unsigned count : {1u, 2u}) {
    // A plain sleep runs no event loop, so a timer cannot fire here and the count has to be
    // written by the question itself. The extra 50 ms puts it safely past the interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(trace::kRepeatReportMs + 50));
    Ask("GET CALL 4 STATUS", "CALL 4 STATUS INPROGRESS");
    ASSERT_EQ(Lines(path_).size(), 2u + count) << "written without the event loop running";
    EXPECT_EQ(Lines(path_).back(), "repeated :1.5 1 GET CALL 4 STATUS");
  }
}

TEST_F(TraceFile, IsRotatedAt1MiBWithOneOldFileKeptAndNoLineLost) {
  // Changing replies, so that nothing is counted: 3 MiB of lines.
  const QString reply = "CALLS " + QString(200, u'1');
  int written = 0;
  // The loop reckons 230 bytes a line, slightly more than the 225 that a line with a five-digit
  // number and its line break really takes. That is still enough to rotate more than once, so the
  // oldest lines are gone at the end.
  for (qint64 bytes = 0; bytes < 3 * trace::kMaxFileBytes; bytes += 230, ++written)
    trace::line(QStringLiteral("notify :1.5 %1 %2").arg(written).arg(reply));
  EXPECT_LE(FileSize(path_.toStdString()), trace::kMaxFileBytes);
  EXPECT_LE(FileSize(path_.toStdString() + ".1"), trace::kMaxFileBytes);
  // The lower bound shows that the old file was nearly full when it was put aside, and not rotated
  // early.
  EXPECT_GT(FileSize(path_.toStdString() + ".1"), trace::kMaxFileBytes * 9 / 10);
  EXPECT_EQ(FileSize(path_.toStdString() + ".2"), -1);
  // The two files together end with the newest lines, in order, none cut.
  std::vector<std::string> lines = Lines(path_ + ".1");
  // The file put aside holds the older lines, so it goes first.
  for (const std::string& line : Lines(path_)) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  // The lines dropped with the oldest file are not counted anywhere, so the first surviving number
  // follows from the total: of 13,000 written with 9,000 left, it would be 4,000. A gap, a cut
  // line or a swap then breaks the sequence.
  const int first = written - int(lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i], "notify :1.5 " + std::to_string(first + int(i)) + " " + reply.toStdString()) << i;
}

TEST_F(TraceFile, ACommandTooLongToKeepIsWrittenShortenedWithItsLength) {
  const QString command = "NAME " + QString(100000, u'x');
  trace::command(":1.5", command);
  trace::reply(":1.5", command, "ERROR 2 Command too long");
  const auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 2u);
  // "NAME " and 251 letters make the 256 characters that are kept; the length in brackets is that
  // of the whole command, 5 + 100,000.
  EXPECT_EQ(lines[0], "command :1.5 NAME " + std::string(251, 'x') + "… (100005 characters)");
  EXPECT_EQ(lines[1], "reply :1.5 ERROR 2 Command too long");
}

}  // namespace
