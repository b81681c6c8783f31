// Audio connections that end early: a client that sends and closes at once, before the recorder has even
// accepted its connection, or a little later, and a client whose slow answers keep the window's thread
// busy while short calls come and go. Whatever reached a port from the recorder's own user is recorded.
// The encoder passes its input through, so each file is the WAVE header followed by every byte taken.

#include "process_probe.h"
#include "standin_calls.h"
#include "window_harness.h"

#include "recording/call_state.h"
#include "recording/server_socket.h"
#include "support/loopback.h"
#include "support/audio_analysis.h"
#include "support/phonesim_process.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

namespace {

constexpr int Generous = 60000;  // ms: waits on a loaded machine
constexpr std::size_t WaveHeaderBytes = 44;

// Bytes that show any loss, doubling or reordering: the low byte of a counter that runs across the stream,
// mixed with the connection's own seed.
std::string Pattern(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
  return bytes;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

class ShortConnectionFixture : public testing::Test {
 protected:
  void SetUp() override {
    WriteScript(tools.path().toStdString(), "lame", "exec cat");
    path = std::make_unique<PathPrefix>(tools.path().toStdString());
  }

  // In the MP3 mode the encoder passes its input through; in the Ogg mode it is the real one.
  TfmTalvanne& StartWindow(std::vector<ICallPtr> calls, const QString& mode = "mp3") {
    return harness.Start({mode}, [calls](QObject*) -> std::unique_ptr<ISkype> {
      return std::make_unique<TNamedCallsClient>(calls);
    });
  }

  QTemporaryDir tools;
  std::unique_ptr<PathPrefix> path;
  WindowHarness harness;
};

// ---- A sender that closes early ----

struct EarlyCloseCase {
  const char* name;
  int waitAfterConnectMs;  // before it sends everything and closes
  bool holdAccept;         // the window's thread does not run its event loop meanwhile
};
void PrintTo(const EarlyCloseCase& c, std::ostream* out) { *out << c.name; }

class EarlyCloseTest : public ShortConnectionFixture, public testing::WithParamInterface<EarlyCloseCase> {};

TEST_P(EarlyCloseTest, EveryByteSentIsRecorded) {
  constexpr std::size_t Sent = 64000;  // 2 s of audio
  constexpr int Runs = 4;
  std::vector<ICallPtr> calls;
  for (int i = 1; i <= Runs; ++i) calls.push_back(std::make_shared<TNamedCall>(i, "Anna", QStringList()));
  TfmTalvanne& window = StartWindow(calls);
  for (int run = 0; run < Runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    window.StartRecording(calls[run]);
    TCallState* record = window.FindCallState(run + 1);
    ASSERT_NE(record, nullptr) << harness.LastLogLine();
    const std::string bytes = Pattern(Sent, run);
    std::atomic<bool> done{false}, sentAll{false};
    std::thread sender([&, port = record->MicListener->Port()] {
      const UniqueFd fd = ConnectToLoopback(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().waitAfterConnectMs));
      sentAll = fd && SendAll(fd.get(), bytes);
      done = true;
    });
    if (GetParam().holdAccept) {
      // Busy elsewhere, as when a slow client holds the window's thread: nothing is accepted meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().waitAfterConnectMs + 300));
    }
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }, Generous));
    sender.join();
    ASSERT_TRUE(sentAll);
    EXPECT_TRUE(pumpUntil([&] { return record->MicBytes() >= static_cast<std::int64_t>(WaveHeaderBytes + Sent); }, 3000))
        << "recorded " << record->MicBytes() << " bytes";
    const std::string micPath = record->Mic.file->Path();
    window.StopRecording(record);
    const std::string file = ReadFileBytes(micPath);
    ASSERT_EQ(file.size(), WaveHeaderBytes + Sent);
    EXPECT_EQ(file.substr(WaveHeaderBytes), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Senders, EarlyCloseTest,
                         testing::Values(EarlyCloseCase{"sends_and_closes_before_the_accept", 0, true},
                                         EarlyCloseCase{"sends_and_closes_at_once", 0, false},
                                         EarlyCloseCase{"sends_and_closes_50_ms_after_connecting", 50, false},
                                         EarlyCloseCase{"sends_and_closes_300_ms_after_connecting", 300, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A sender that pauses with less than a read's worth waiting ----

// The recorder is woken for a connection once it holds 40 ms of audio; what a client sends before it pauses
// (a hold, a slow sender) is read all the same while the connection stays open.
struct PausingSenderCase {
  const char* name;
  std::vector<std::size_t> pieces;  // sent 50 ms apart, then the connection stays open
};
void PrintTo(const PausingSenderCase& c, std::ostream* out) { *out << c.name; }

class PausingSenderTest : public ShortConnectionFixture, public testing::WithParamInterface<PausingSenderCase> {};

TEST_P(PausingSenderTest, EveryByteSentIsRecordedBeforeTheConnectionEnds) {
  const ICallPtr call = std::make_shared<TNamedCall>(1, "Anna", QStringList());
  TfmTalvanne& window = StartWindow({call});
  window.StartRecording(call);
  TCallState* record = window.FindCallState(1);
  ASSERT_NE(record, nullptr) << harness.LastLogLine();
  std::size_t total = 0;
  for (const std::size_t piece : GetParam().pieces) total += piece;
  const std::string bytes = Pattern(total, 3);
  std::atomic<bool> sentAll{false}, release{false};
  std::thread sender([&, port = record->MicListener->Port()] {
    const UniqueFd fd = ConnectToLoopback(port);
    bool ok = static_cast<bool>(fd);
    std::size_t at = 0;
    for (const std::size_t piece : GetParam().pieces) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ok = ok && SendAll(fd.get(), bytes.substr(at, piece));
      at += piece;
    }
    sentAll = ok;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  EXPECT_TRUE(pumpUntil([&] { return sentAll.load(); }, Generous));
  EXPECT_TRUE(pumpUntil([&] { return record->MicBytes() >= static_cast<std::int64_t>(WaveHeaderBytes + total); }, Generous))
      << "recorded " << record->MicBytes() - static_cast<std::int64_t>(WaveHeaderBytes) << " of " << total
      << " bytes with the connection open";
  const std::string micPath = record->Mic.file->Path();
  release = true;
  sender.join();
  window.StopRecording(record);
  EXPECT_EQ(ReadFileBytes(micPath).substr(WaveHeaderBytes), bytes);
}

INSTANTIATE_TEST_SUITE_P(Senders, PausingSenderTest,
                         testing::Values(PausingSenderCase{"two_small_pieces", {100, 100}},
                                         PausingSenderCase{"a_read_between_pieces", {700, 1280, 700}},
                                         PausingSenderCase{"blocks_of_20_ms", {640, 640, 640, 640, 640, 640}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What a short sender sent reaches the Ogg file while the call goes on ----

TEST_F(ShortConnectionFixture, TwoSecondsOfSilenceSentAndClosedAreInTheOggFileWhileTheCallGoesOn) {
  // The encoder is the real oggenc: of digital silence it used to write nothing that reached the file (its
  // headers waited in its output buffer, and a page of silence spans 8 s), so the file stayed empty for as
  // long as the call went on.
  const ICallPtr call = std::make_shared<TNamedCall>(1, "Anna", QStringList());
  TfmTalvanne& window = StartWindow({call}, "ogg");
  window.StartRecording(call);
  TCallState* record = window.FindCallState(1);
  ASSERT_NE(record, nullptr) << harness.LastLogLine();
  std::atomic<bool> done{false};
  std::thread sender([&, port = record->MicListener->Port()] {
    const UniqueFd fd = ConnectToLoopback(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (fd) SendAll(fd.get(), std::string(64000, '\0'));
    done = true;
  });
  EXPECT_TRUE(pumpUntil([&] { return done.load(); }, Generous));
  sender.join();
  const std::string micPath = record->Mic.file->Path();
  double seconds = 0;
  EXPECT_TRUE(pumpUntil([&] {
    const auto audio = DecodeAudioFile(micPath);
    seconds = audio ? audio->seconds() : 0;
    return seconds >= 1.0;
  }, 5000)) << "the file (" << FileSize(micPath) << " bytes) decodes to " << seconds << " s of the 2 s sent";
  std::cout << "[ figure ] 2 s of silence sent and closed: the running recording's file decodes to " << seconds
            << " s\n";
  window.StopRecording(record);
  const auto audio = DecodeAudioFile(micPath);
  ASSERT_TRUE(audio);
  EXPECT_NEAR(audio->seconds(), 2.0, 0.1);
}

// ---- Short calls while a slow client holds the window's thread ----

TEST_F(ShortConnectionFixture, FourSecondCallsOfAClientThatAnswersSlowlyAreRecordedWhole) {
  // Each refresh of the active calls asks every call's partner name, 1.9 s each: the window's thread is
  // busy for longer than a call lasts, and accepts the connections late.
  constexpr int Calls = 6;
  constexpr int Blocks = 200;  // 4 s of 20 ms blocks
  constexpr std::size_t BlockBytes = 640;
  std::vector<ICallPtr> calls;
  std::vector<std::shared_ptr<TNamedCall>> slowCalls;
  for (int i = 1; i <= Calls; ++i) {
    slowCalls.push_back(std::make_shared<TNamedCall>(i, "Anna", QStringList(), std::chrono::milliseconds(1900)));
    calls.push_back(slowCalls.back());
  }
  TfmTalvanne& window = StartWindow(calls);
  std::vector<TCallState*> records;
  std::vector<std::string> bytes;
  for (int i = 0; i < Calls; ++i) {
    window.StartRecording(calls[i]);
    records.push_back(window.FindCallState(i + 1));
    ASSERT_NE(records.back(), nullptr) << harness.LastLogLine();
    bytes.push_back(Pattern(Blocks * BlockBytes, i));
  }
  // The calls begin while the window's thread is busy asking a name: their connections wait to be accepted.
  const int queriesBefore = slowCalls[0]->NameQueries;
  std::vector<std::thread> senders;
  std::atomic<int> sentWhole{0};
  for (int i = 0; i < Calls; ++i) {
    senders.emplace_back([&, i, port = records[i]->MicListener->Port()] {
      while (slowCalls[0]->NameQueries == queriesBefore) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const UniqueFd fd = ConnectToLoopback(port);
      auto due = std::chrono::steady_clock::now();
      bool ok = static_cast<bool>(fd);
      for (int block = 0; block < Blocks && ok; ++block) {
        std::this_thread::sleep_until(due += std::chrono::milliseconds(20));
        ok = SendAll(fd.get(), bytes[i].substr(block * BlockBytes, BlockBytes));
      }
      if (ok) ++sentWhole;
    });
  }
  EXPECT_TRUE(pumpUntil([&] { return sentWhole.load() == Calls; }, Generous));
  for (std::thread& sender : senders) sender.join();
  ASSERT_EQ(sentWhole.load(), Calls);
  for (int i = 0; i < Calls; ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    EXPECT_TRUE(pumpUntil([&] { return records[i]->MicBytes() >= static_cast<std::int64_t>(WaveHeaderBytes + bytes[i].size()); },
                          Generous))
        << "recorded " << records[i]->MicBytes() << " bytes";
    const std::string micPath = records[i]->Mic.file->Path();
    window.StopRecording(records[i]);
    const std::string file = ReadFileBytes(micPath);
    ASSERT_EQ(file.size(), WaveHeaderBytes + bytes[i].size());
    EXPECT_EQ(file.substr(WaveHeaderBytes), bytes[i]);
  }
}

}  // namespace
