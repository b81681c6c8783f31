// A call's status and name as a person means them: announced once a stream runs, ONHOLD only after a hold
// that lasts, no hold for the cork before a hang-up, and one-line names that tell two calls of one
// application apart.

#include "call_changes_text.h"
#include "call_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A process's call streams at one moment: pid 10 with playback 1 and capture 2, corked or running.
struct Moment {
  qint64 ms;
  enum Streams { Running, Corked, PlaybackOnly, None, Tick } streams;
  const char* changes;  // what update (or tick) returns, as "began 1 status 1 ended 1"
  const char* status;   // of call 1 afterwards, "" when there is none
};

std::vector<StreamFacts> StreamsAt(Moment::Streams streams) {
  StreamFacts play;
  play.index = 1;
  play.client = 101;
  play.processId = "10";
  play.applicationName = "Browser";
  StreamFacts capture = play;
  capture.kind = StreamFacts::Kind::Capture;
  capture.index = 2;
  play.corked = capture.corked = streams == Moment::Corked;
  if (streams == Moment::None) return {};
  if (streams == Moment::PlaybackOnly) return {play};
  return {play, capture};
}

struct StatusCase {
  const char* label;
  std::vector<Moment> moments;  // after a first look at no streams, unless the case starts at 0
};

std::ostream& operator<<(std::ostream& out, const StatusCase& c) { return out << c.label; }

class CallStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(CallStatus, FollowsTheStreamsAsAPersonMeansIt) {
  CallDetector detector{AppFilter()};
  for (const Moment& m : GetParam().moments) {
    const auto changes = m.streams == Moment::Tick ? detector.tick(m.ms) : detector.update(StreamsAt(m.streams), m.ms);
    EXPECT_EQ(Describe(changes), m.changes) << "at " << m.ms << " ms";
    const DetectedCall* call = detector.find(1);
    EXPECT_EQ(call ? call->status.toStdString() : "", m.status) << "at " << m.ms << " ms";
  }
}

constexpr qint64 kHold = CallDetector::kHoldAfterMs;
constexpr qint64 kGrace = CallDetector::kEndGraceMs;

INSTANTIATE_TEST_SUITE_P(
    Streams, CallStatus,
    testing::Values(
        // A browser creates its streams corked and starts them a moment later: no ONHOLD first.
        StatusCase{"CreatedCorkedBeginsWhenAStreamRuns",
                   {{0, Moment::None, "", ""},
                    {100, Moment::Corked, "", ""},
                    {100 + kHold + 50, Moment::Tick, "", ""},
                    {500, Moment::Running, "began 1", "INPROGRESS"}}},
        StatusCase{"CreatedCorkedAndClosedUnstartedIsNoCall",
                   {{0, Moment::None, "", ""},
                    {100, Moment::Corked, "", ""},
                    {1000, Moment::None, "", ""},
                    {5000, Moment::Tick, "", ""}}},
        // The browser corks its streams 4-21 ms before it closes them at the hang-up.
        StatusCase{"ACorkBeforeTheCloseIsNoHold",
                   {{0, Moment::Running, "began 1", "INPROGRESS"},
                    {1000, Moment::Corked, "", "INPROGRESS"},
                    {1015, Moment::PlaybackOnly, "", "INPROGRESS"},
                    {1015 + kHold, Moment::Tick, "", "INPROGRESS"},
                    {1015 + kGrace, Moment::Tick, "ended 1", ""}}},
        StatusCase{"ACorkThatEndsWithinTheBoundIsNoHold",
                   {{0, Moment::Running, "began 1", "INPROGRESS"},
                    {1000, Moment::Corked, "", "INPROGRESS"},
                    {1000 + kHold - 1, Moment::Running, "", "INPROGRESS"},
                    {1000 + 2 * kHold, Moment::Tick, "", "INPROGRESS"}}},
        StatusCase{"AHoldThatLastsIsOnHoldUntilAStreamRunsAgain",
                   {{0, Moment::Running, "began 1", "INPROGRESS"},
                    {1000, Moment::Corked, "", "INPROGRESS"},
                    {1000 + kHold, Moment::Tick, "status 1", "ONHOLD"},
                    {2000, Moment::Corked, "", "ONHOLD"},
                    {3000, Moment::Running, "status 1", "INPROGRESS"},
                    {3010, Moment::Corked, "", "INPROGRESS"},
                    {3010 + kHold, Moment::Tick, "status 1", "ONHOLD"}}},
        // Held before the bridge looked: the person held it, so it is announced as held.
        StatusCase{"HeldAtTheFirstLookBeginsOnHold", {{0, Moment::Corked, "began 1", "ONHOLD"}}}),
    [](const auto& info) { return std::string(info.param.label); });

StreamFacts Stream(StreamFacts::Kind kind, std::uint32_t index, const char* pid, const QString& name) {
  StreamFacts s;
  s.kind = kind;
  s.index = index;
  s.client = index + 100;
  s.processId = pid;
  s.applicationName = name;
  return s;
}

std::vector<StreamFacts> CallOf(std::uint32_t index, const char* pid, const QString& name) {
  return {Stream(StreamFacts::Kind::Playback, index, pid, name), Stream(StreamFacts::Kind::Capture, index + 1, pid, name)};
}

std::vector<StreamFacts> operator+(std::vector<StreamFacts> a, const std::vector<StreamFacts>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CallNames, TwoCallsOfOneApplicationAtOnceGetDistinctNamesThatStay) {
  CallDetector detector{AppFilter()};
  detector.update(CallOf(1, "10", "Baresip") + CallOf(3, "11", "Baresip"), 0);
  EXPECT_EQ(detector.find(1)->partner, "Baresip");
  EXPECT_EQ(detector.find(2)->partner, "Baresip (2)");
  // The first ends: the second keeps its name; a third one at once takes the free one.
  detector.update(CallOf(3, "11", "Baresip"), 100);
  EXPECT_EQ(Describe(detector.tick(100 + CallDetector::kEndGraceMs)), "ended 1");
  EXPECT_EQ(Describe(detector.update(CallOf(3, "11", "Baresip") + CallOf(5, "12", "Baresip"), 700)), "began 3");
  EXPECT_EQ(detector.find(2)->partner, "Baresip (2)");
  EXPECT_EQ(detector.find(3)->partner, "Baresip");
  EXPECT_EQ(Describe(detector.update(CallOf(3, "11", "Baresip") + CallOf(5, "12", "Baresip") + CallOf(7, "13", "Baresip"), 800)),
            "began 4");
  EXPECT_EQ(detector.find(4)->partner, "Baresip (3)");
}

TEST(CallNames, ANameIsOneLineOfBoundedLengthEvenWithItsNumber) {
  CallDetector detector{AppFilter()};
  const QString longName = QString(300, u'x');
  detector.update(CallOf(1, "10", QString::fromUtf16(u"Evil\nPARTNER\r\u0085Name\u2028")) + CallOf(3, "11", longName) + CallOf(5, "12", longName), 0);
  EXPECT_EQ(detector.find(1)->partner, "Evil PARTNER Name");
  EXPECT_EQ(detector.find(2)->partner, QString(256, u'x'));
  EXPECT_EQ(detector.find(3)->partner, QString(252, u'x') + " (2)");
  // A change of the name comes as a change of the partner, made one line too.
  EXPECT_EQ(Describe(detector.update(CallOf(1, "10", "Evil\tRenamed") + CallOf(3, "11", longName) + CallOf(5, "12", longName), 10)),
            "partner 1");
  EXPECT_EQ(detector.find(1)->partner, "Evil Renamed");
}

}  // namespace
