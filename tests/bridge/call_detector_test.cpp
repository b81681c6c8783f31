// Which streams make a call, and how the call's status, partner, devices and end follow them.

#include "call_changes_text.h"
#include "call_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = StreamFacts::Kind;

StreamFacts Play(std::uint32_t index, const char* pid, const char* name, std::uint32_t sink = 1) {
  StreamFacts s;
  s.kind = Kind::Playback;
  s.index = index;
  s.device = sink;
  s.client = index + 100;
  s.processId = pid;
  s.applicationName = name;
  s.binary = QStringLiteral("bin-%1").arg(name).toLower();
  return s;
}

StreamFacts Capture(std::uint32_t index, const char* pid, const char* name, std::uint32_t source = 7) {
  StreamFacts s = Play(index, pid, name);
  s.kind = Kind::Capture;
  s.device = source;
  return s;
}

template <class Change>
StreamFacts With(StreamFacts s, Change change) {
  change(s);
  return s;
}

struct CountCase {
  const char* label;
  std::vector<StreamFacts> streams;
  std::vector<std::string> partners;  // the calls found, by partner, in id order
};

std::ostream& operator<<(std::ostream& out, const CountCase& c) { return out << c.label; }

class WhatIsACall : public testing::TestWithParam<CountCase> {};

TEST_P(WhatIsACall, FindsTheseCalls) {
  AppFilter filter;
  filter.addIgnored({QStringLiteral("Denied")});
  CallDetector detector(filter);
  detector.update(GetParam().streams, 0);
  std::vector<std::string> partners;
  for (const auto& [id, call] : detector.calls()) partners.push_back(call.partner.toStdString());
  EXPECT_EQ(partners, GetParam().partners);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, WhatIsACall,
    testing::Values(
        CountCase{"PlayAndCapture", {Play(1, "10", "Softphone"), Capture(2, "10", "Softphone")}, {"Softphone"}},
        CountCase{"CaptureAlone", {Capture(2, "10", "Recorder")}, {}},
        CountCase{"PlayAlone", {Play(1, "10", "Music")}, {}},
        CountCase{"CaptureWithPhoneRole",
                  {With(Capture(2, "10", "Sip"), [](StreamFacts& s) { s.role = "phone"; })},
                  {"Sip"}},
        CountCase{"CaptureFromAMonitor",
                  {Play(1, "10", "Screen"), With(Capture(2, "10", "Screen"), [](StreamFacts& s) { s.fromMonitor = true; })},
                  {}},
        CountCase{"PhoneRoleFromAMonitor",
                  {With(Capture(2, "10", "Meter"), [](StreamFacts& s) { s.fromMonitor = true, s.role = "phone"; })},
                  {}},
        CountCase{"TheBridgesOwn",
                  {With(Play(1, "10", "Me"), [](StreamFacts& s) { s.own = true; }),
                   With(Capture(2, "10", "Me"), [](StreamFacts& s) { s.own = true; })},
                  {}},
        CountCase{"WithoutAClient",
                  {Play(1, "10", "Loopback"), With(Capture(2, "10", "Loopback"), [](StreamFacts& s) { s.client.reset(); })},
                  {}},
        CountCase{"PlayAndCaptureInTwoProcesses", {Play(1, "10", "Music"), Capture(2, "11", "Recorder")}, {}},
        // A browser: playback and capture come from two clients of one process with different names.
        CountCase{"OneProcessTwoClientNames",
                  {Play(1, "10", "Chromium"), Capture(2, "10", "Chromium input")},
                  {"Chromium"}},
        CountCase{"TwoProcessesInCalls",
                  {Play(1, "10", "Softphone"), Capture(2, "10", "Softphone"), Play(3, "11", "Meeting"),
                   Capture(4, "11", "Meeting")},
                  {"Softphone", "Meeting"}},
        CountCase{"DeniedByName", {Play(1, "10", "Denied"), Capture(2, "10", "Denied")}, {}},
        CountCase{"DeniedInAnyCase", {Play(1, "10", "DENIED"), Capture(2, "10", "Denied")}, {}},
        CountCase{"ThePartnerIsTheOldestPlaybackStream",
                  {Play(5, "10", "Second tab"), Play(3, "10", "First tab"), Capture(2, "10", "Capture")},
                  {"First tab"}},
        CountCase{"ANamelessAppIsNamedByItsProgram",
                  {With(Play(1, "10", ""), [](StreamFacts& s) { s.binary = "linphone"; }), Capture(2, "10", "")},
                  {"linphone"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CallDetector, OnlyCountsTheNamedApplicationsByAppOrProgramName) {
  AppFilter filter;
  filter.setOnly({QStringLiteral("BIN-MEETING")});
  CallDetector detector(filter);
  detector.update({Play(1, "10", "Softphone"), Capture(2, "10", "Softphone"), Play(3, "11", "Meeting"),
                   Capture(4, "11", "Meeting")},
                  0);
  ASSERT_EQ(detector.calls().size(), 1u);
  EXPECT_EQ(detector.calls().begin()->second.partner, "Meeting");
}

TEST(CallDetector, HoldsWhileEveryStreamIsCorkedAndIsIdempotent) {
  CallDetector detector{AppFilter()};
  const auto corked = [](StreamFacts& s) { s.corked = true; };
  EXPECT_EQ(Describe(detector.update({Play(1, "10", "App"), Capture(2, "10", "App")}, 0)), "began 1");
  EXPECT_EQ(detector.find(1)->status, "INPROGRESS");
  // The same streams again, as PipeWire reports several changes of one stream: nothing changes.
  EXPECT_EQ(Describe(detector.update({Play(1, "10", "App"), Capture(2, "10", "App")}, 10)), "");
  EXPECT_EQ(Describe(detector.update({With(Play(1, "10", "App"), corked), Capture(2, "10", "App")}, 20)), "");
  EXPECT_EQ(Describe(detector.update({With(Play(1, "10", "App"), corked), With(Capture(2, "10", "App"), corked)}, 30)),
            "");
  EXPECT_EQ(detector.nextDeadlineMs(), 30 + CallDetector::kHoldAfterMs);
  EXPECT_EQ(Describe(detector.tick(30 + CallDetector::kHoldAfterMs - 1)), "");
  EXPECT_EQ(Describe(detector.tick(30 + CallDetector::kHoldAfterMs)), "status 1");
  EXPECT_EQ(detector.find(1)->status, "ONHOLD");
  EXPECT_EQ(Describe(detector.update({Play(1, "10", "App"), With(Capture(2, "10", "App"), corked)}, 400)), "status 1");
  EXPECT_EQ(detector.find(1)->status, "INPROGRESS");
}

TEST(CallDetector, ACallAlreadyHeldAtTheStartBeginsOnHold) {
  CallDetector detector{AppFilter()};
  const auto corked = [](StreamFacts& s) { s.corked = true; };
  EXPECT_EQ(Describe(detector.update({With(Play(1, "10", "App"), corked), With(Capture(2, "10", "App"), corked)}, 0)),
            "began 1");
  EXPECT_EQ(detector.find(1)->status, "ONHOLD");
}

TEST(CallDetector, EndsHalfASecondAfterTheLastCaptureStreamUnlessOneComesBack) {
  CallDetector detector{AppFilter()};
  detector.update({Play(1, "10", "App"), Capture(2, "10", "App", 7)}, 1000);
  // The microphone is reopened on another source within the grace: the same call, on the new source.
  EXPECT_EQ(Describe(detector.update({Play(1, "10", "App")}, 2000)), "");
  EXPECT_EQ(detector.nextDeadlineMs(), 2000 + CallDetector::kEndGraceMs);
  EXPECT_EQ(Describe(detector.tick(2499)), "");
  EXPECT_EQ(Describe(detector.update({Play(1, "10", "App"), Capture(3, "10", "App", 8)}, 2400)), "");
  EXPECT_EQ(detector.find(1)->micSource, 8u);
  EXPECT_FALSE(detector.nextDeadlineMs());
  // Closed for good: it ends when the grace runs out, not before.
  EXPECT_EQ(Describe(detector.update({Play(1, "10", "App")}, 3000)), "");
  EXPECT_EQ(Describe(detector.tick(3499)), "");
  EXPECT_EQ(Describe(detector.tick(3500)), "ended 1");
  EXPECT_TRUE(detector.calls().empty());
  // The playback stream that outlives the call makes no call; the next capture does, with the next id.
  EXPECT_EQ(Describe(detector.tick(4000)), "");
  EXPECT_EQ(Describe(detector.update({Play(1, "10", "App"), Capture(4, "10", "App")}, 5000)), "began 2");
}

TEST(CallDetector, ACallGoesOnWhileItCapturesEvenWithoutPlaybackAndFollowsItsStreams) {
  CallDetector detector{AppFilter()};
  detector.update({Play(1, "10", "App", 1), Capture(2, "10", "App", 7)}, 0);
  EXPECT_EQ(detector.find(1)->playback, std::vector<std::uint32_t>{1});
  EXPECT_EQ(Describe(detector.update({Capture(2, "10", "App", 9)}, 10)), "");
  EXPECT_EQ(detector.find(1)->micSource, 9u) << "the capture stream moved";
  EXPECT_TRUE(detector.find(1)->playback.empty());
  EXPECT_EQ(Describe(detector.update({Capture(2, "10", "App", 9), Play(6, "10", "App"), Play(5, "10", "App")}, 20)),
            "");
  EXPECT_EQ(detector.find(1)->playback, (std::vector<std::uint32_t>{5, 6})) << "streams opened later are followed";
}

TEST(CallDetector, APhoneCallThatStartsPlayingIsNamedByItsPlaybackStream) {
  CallDetector detector{AppFilter()};
  const auto phone = [](StreamFacts& s) { s.role = "phone"; };
  detector.update({With(Capture(2, "10", "sip input"), phone)}, 0);
  EXPECT_EQ(detector.find(1)->partner, "sip input");
  EXPECT_EQ(Describe(detector.update({With(Capture(2, "10", "sip input"), phone), Play(3, "10", "Sip")}, 10)),
            "partner 1");
  EXPECT_EQ(detector.find(1)->partner, "Sip");
}

TEST(CallDetector, TheServerGoneEndsEveryCallAtOnce) {
  CallDetector detector{AppFilter()};
  detector.update({Play(1, "10", "A"), Capture(2, "10", "A"), Play(3, "11", "B"), Capture(4, "11", "B")}, 0);
  EXPECT_EQ(Describe(detector.endAll()), "ended 1 ended 2");
  EXPECT_TRUE(detector.calls().empty());
  EXPECT_EQ(Describe(detector.tick(10000)), "") << "nothing is left of the old streams";
  EXPECT_EQ(Describe(detector.update({Play(1, "10", "A"), Capture(2, "10", "A")}, 20000)), "began 3");
}

}  // namespace
