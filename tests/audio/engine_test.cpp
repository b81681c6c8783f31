// The audio engine with real encoder processes: `cat` as a passthrough, the real lame and oggenc, and
// small scripts that misbehave on purpose.

#include "audio/bass.h"
#include "support/audio_analysis.h"
#include "support/signal_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr DWORD kAllBits = DWORD(-1);
constexpr const char* kPassthrough = "cat";
constexpr auto kPatience = 30s;

// What every encoder reads first: 16,000 Hz, mono, 16-bit PCM, lengths unknown.
const std::string kExpectedHeader(
    "RIFF\xFF\xFF\xFF\xFF"
    "WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3E\x00\x00\x00\x7D\x00\x00\x02\x00\x10\x00"
    "data\xFF\xFF\xFF\xFF",
    44);

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kPatience) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One encoder's output as the engine delivers it, with a check of the arguments of every call.
class Sink {
 public:
  static void Output(HENCODE encoder, DWORD channel, const void* buffer, DWORD length, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    std::lock_guard lock(sink.mutex_);
    if (encoder != sink.encoder_ || channel != sink.stream_) sink.wrongArguments_ = true;
    if (sink.freed_) ++sink.callsAfterFree_;
    sink.bytes_.append(static_cast<const char*>(buffer), length);
  }

  void Expect(HSTREAM stream, HENCODE encoder) {
    std::lock_guard lock(mutex_);
    stream_ = stream;
    encoder_ = encoder;
  }
  void MarkFreed() {
    std::lock_guard lock(mutex_);
    freed_ = true;
  }
  std::string bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  bool wrongArguments() {
    std::lock_guard lock(mutex_);
    return wrongArguments_;
  }
  int callsAfterFree() {
    std::lock_guard lock(mutex_);
    return callsAfterFree_;
  }

 private:
  std::mutex mutex_;
  std::string bytes_;
  HSTREAM stream_ = 0;
  HENCODE encoder_ = 0;
  bool wrongArguments_ = false;
  bool freed_ = false;
  int callsAfterFree_ = 0;
};

// Notifications of ended encoders.
class Notifications {
 public:
  static void Ended(HENCODE encoder, DWORD status, void* user) {
    auto& self = *static_cast<Notifications*>(user);
    std::lock_guard lock(self.mutex_);
    self.calls_.push_back({encoder, status});
    self.changed_.notify_all();
  }
  bool WaitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return calls_.size() >= count; });
  }
  std::vector<std::pair<HENCODE, DWORD>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<HENCODE, DWORD>> calls_;
};

// A push stream with an encoder whose output goes to a sink.
struct EncodedStream {
  HSTREAM stream = 0;
  HENCODE encoder = 0;
  Sink sink;

  explicit EncodedStream(const std::string& commandLine) {
    stream = BASS_StreamCreate(16000, 1, 0, STREAMPROC_PUSH, nullptr);
    encoder = BASS_Encode_Start(stream, commandLine.c_str(), BASS_ENCODE_AUTOFREE, &Sink::Output, &sink);
    sink.Expect(stream, encoder);
  }
  void Push(const std::string& bytes) { BASS_StreamPutData(stream, bytes.data(), DWORD(bytes.size())); }
  BOOL Free() {
    const BOOL freed = BASS_StreamFree(stream);
    sink.MarkFreed();
    return freed;
  }
};

std::string PatternBytes(std::size_t count, unsigned seed) {
  std::string bytes(count, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

std::string AsBytes(const std::vector<std::int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

// Cuts bytes into pushes of odd and even sizes, up to the 2,050 the recorder takes per read.
std::vector<std::string> OddSizedPushes(const std::string& bytes) {
  static constexpr std::size_t kSizes[] = {1, 3, 2049, 2050, 7, 511, 2, 1024};
  std::vector<std::string> pushes;
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    const std::size_t size = std::min(kSizes[i % std::size(kSizes)], bytes.size() - at);
    pushes.push_back(bytes.substr(at, size));
    at += size;
  }
  return pushes;
}

std::set<pid_t> ChildrenOfThisProcess() {
  std::set<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t parent;
    if (rest >> state >> parent && parent == getpid()) children.insert(std::stoi(name));
  }
  return children;
}

pid_t NewChild(const std::set<pid_t>& before) {
  for (pid_t child : ChildrenOfThisProcess())
    if (!before.count(child)) return child;
  return -1;
}

std::set<pid_t> ChildrenOf(pid_t parent) {
  std::set<pid_t> children;
  std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  for (pid_t child; list >> child;) children.insert(child);
  return children;
}

// Gone, or a zombie that nobody has reaped yet: it runs no more either way.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line[line.rfind(')') + 2] == 'Z';
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "talvanne-audio-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path WriteScript(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : previous_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", previous_.c_str(), 1); }

 private:
  std::string previous_;
};

class AudioEngineTest : public testing::Test {
 protected:
  void SetUp() override { BASS_Init(-1, 44100, 0, nullptr, nullptr); }
};

TEST_F(AudioEngineTest, PassthroughReceivesTheHeaderThenEveryPushedByteOfEachStream) {
  constexpr int kStreams = 6;
  std::vector<std::unique_ptr<EncodedStream>> streams;
  std::vector<std::string> data;
  std::vector<std::vector<std::string>> pushes;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<EncodedStream>(kPassthrough));
    ASSERT_NE(streams[i]->encoder, 0u) << BASS_Encode_GetStartError();
    data.push_back(PatternBytes(150'000 + 37 * i, i));
    pushes.push_back(OddSizedPushes(data[i]));
  }
  // A few pushes go in before the streams play, then all streams are fed in turn.
  constexpr std::size_t kBeforePlay = 5;
  for (int i = 0; i < kStreams; ++i) {
    std::size_t pushed = 0;
    for (std::size_t p = 0; p < kBeforePlay; ++p) {
      streams[i]->Push(pushes[i][p]);
      pushed += pushes[i][p].size();
    }
    EXPECT_EQ(BASS_StreamGetBacklog(streams[i]->stream), pushed);
    EXPECT_TRUE(BASS_ChannelPlay(streams[i]->stream, 0));
  }
  for (std::size_t p = kBeforePlay;; ++p) {
    bool any = false;
    for (int i = 0; i < kStreams; ++i)
      if (p < pushes[i].size()) {
        streams[i]->Push(pushes[i][p]);
        any = true;
      }
    if (!any) break;
  }
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(streams[i]->Free());
    EXPECT_TRUE(streams[i]->sink.bytes() == kExpectedHeader + data[i]) << "stream " << i;
    EXPECT_FALSE(streams[i]->sink.wrongArguments());
  }
}

TEST_F(AudioEngineTest, DataPushedBeforePlayIsKeptAndFlowsOncePlaying) {
  EncodedStream encoded(kPassthrough);
  const std::string data = PatternBytes(10'001, 7);
  encoded.Push(data);
  EXPECT_EQ(BASS_StreamGetBacklog(encoded.stream), data.size());
  EXPECT_EQ(encoded.sink.size(), 0u);

  BASS_ChannelPlay(encoded.stream, 0);
  EXPECT_TRUE(WaitUntil([&] { return encoded.sink.size() == kExpectedHeader.size() + data.size(); }));
  EXPECT_EQ(BASS_StreamGetBacklog(encoded.stream), 0u);
  EXPECT_TRUE(encoded.sink.bytes() == kExpectedHeader + data);
  encoded.Free();
}

TEST_F(AudioEngineTest, FreeDeliversEverythingStillQueued) {
  // Never played, so all of it is still queued when the free begins, far more than a pipe holds.
  EncodedStream encoded(kPassthrough);
  const std::string data = PatternBytes(1'000'003, 3);
  for (const std::string& push : OddSizedPushes(data)) encoded.Push(push);
  EXPECT_EQ(BASS_StreamGetBacklog(encoded.stream), data.size());

  EXPECT_TRUE(encoded.Free());
  EXPECT_TRUE(encoded.sink.bytes() == kExpectedHeader + data);
}

TEST_F(AudioEngineTest, NoOutputCallbackAfterFreeReturns) {
  EncodedStream busy(kPassthrough);
  BASS_ChannelPlay(busy.stream, 0);
  const std::string data = PatternBytes(2'000'000, 11);
  for (std::size_t at = 0; at < data.size(); at += 2050) busy.Push(data.substr(at, 2050));
  EXPECT_TRUE(busy.Free());

  // A second stream's whole life passes through the engine thread after the first free returned.
  EncodedStream later(kPassthrough);
  BASS_ChannelPlay(later.stream, 0);
  later.Push("after");
  EXPECT_TRUE(later.Free());
  EXPECT_TRUE(later.sink.bytes() == kExpectedHeader + "after");

  EXPECT_EQ(busy.sink.callsAfterFree(), 0);
  EXPECT_EQ(busy.sink.size(), kExpectedHeader.size() + data.size());
}

TEST_F(AudioEngineTest, HandlesThatAreNoStreamFailWithoutEffect) {
  EncodedStream live(kPassthrough);
  ASSERT_NE(live.encoder, 0u);
  EncodedStream freed(kPassthrough);
  const HSTREAM freedStream = freed.stream;
  const HENCODE freedEncoder = freed.encoder;
  ASSERT_TRUE(freed.Free());

  struct Case {
    const char* what;
    DWORD handle;
  };
  const Case cases[] = {{"zero", 0}, {"freed stream", freedStream}, {"encoder handle", live.encoder},
                        {"never issued", 0xDEADBEEF}};
  const char bytes[] = "abc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BASS_StreamPutData(c.handle, bytes, 3), kAllBits);
    EXPECT_FALSE(BASS_ChannelPlay(c.handle, 0));
    EXPECT_EQ(BASS_ChannelGetLevel(c.handle), kAllBits);
    EXPECT_EQ(BASS_StreamGetBacklog(c.handle), kAllBits);
    EXPECT_EQ(BASS_Encode_Start(c.handle, kPassthrough, 0, &Sink::Output, &live.sink), 0u);
    EXPECT_EQ(BASS_Encode_GetStartError(), "no such stream");
    EXPECT_FALSE(BASS_StreamFree(c.handle));
  }
  for (HENCODE notEncoder : {HENCODE(0), freedEncoder, live.stream}) {
    EXPECT_FALSE(BASS_Encode_SetNotify(notEncoder, &Notifications::Ended, nullptr));
    EXPECT_EQ(BASS_Encode_GetErrorText(notEncoder), "");
  }
  EXPECT_EQ(BASS_Encode_Start(live.stream, kPassthrough, 0, &Sink::Output, &live.sink), 0u)
      << "one encoder per stream";

  // None of it touched the live stream.
  BASS_ChannelPlay(live.stream, 0);
  live.Push("still here");
  EXPECT_TRUE(live.Free());
  EXPECT_TRUE(live.sink.bytes() == kExpectedHeader + "still here");
  EXPECT_FALSE(BASS_StreamFree(live.stream)) << "a second free";
}

TEST(AudioEngineStartTest, StreamsNeedTheEngineStartedAndAPushProcedure) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";  // a fresh process, where nothing started it yet
  EXPECT_EXIT(std::exit(BASS_StreamCreate(16000, 1, 0, STREAMPROC_PUSH, nullptr) == 0 ? 0 : 1),
              testing::ExitedWithCode(0), "");

  BASS_Init(-1, 44100, 0, nullptr, nullptr);
  EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_GVOL_STREAM, 0));
  EXPECT_FALSE(BASS_SetConfig(12345, 0));
  EXPECT_EQ(BASS_StreamCreate(16000, 1, 0, nullptr, nullptr), 0u);
  const HSTREAM first = BASS_StreamCreate(16000, 1, 0, STREAMPROC_PUSH, nullptr);
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(BASS_StreamFree(first));
  const HSTREAM second = BASS_StreamCreate(16000, 1, 0, STREAMPROC_PUSH, nullptr);
  EXPECT_NE(second, first) << "handles are never reused";
  BASS_StreamFree(second);
}

struct RealEncoder {
  const char* commandLine;
  const char* extension;
};

class RealEncoderTest : public AudioEngineTest, public testing::WithParamInterface<RealEncoder> {};

TEST_P(RealEncoderTest, ThreeSecondsOfToneDecodeToThreeSecondsAt440Hz) {
  EncodedStream encoded(GetParam().commandLine);
  ASSERT_NE(encoded.encoder, 0u) << BASS_Encode_GetStartError();
  const std::string tone = AsBytes(SineTone(440, 3.0, 0.5));
  const std::vector<std::string> pushes = OddSizedPushes(tone);
  // Part of it before the stream plays.
  for (std::size_t p = 0; p < pushes.size(); ++p) {
    if (p == 10) BASS_ChannelPlay(encoded.stream, 0);
    encoded.Push(pushes[p]);
  }
  ASSERT_TRUE(encoded.Free());

  TempDir dir;
  const fs::path file = dir / (std::string("tone") + GetParam().extension);
  std::ofstream(file, std::ios::binary) << encoded.sink.bytes();
  std::string error;
  const auto decoded = DecodeAudioFile(file.string(), &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(decoded->sampleRate, 16000);
  EXPECT_NEAR(decoded->seconds(), 3.0, 0.15);
  EXPECT_NEAR(DominantFrequency(*decoded), 440.0, 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, RealEncoderTest,
    testing::Values(RealEncoder{"lame -h - -", ".mp3"}, RealEncoder{"oggenc -q10 --ignorelength -o - -", ".ogg"},
                    // Where oggenc2 is not installed, oggenc runs in its place.
                    RealEncoder{"oggenc2 -q10 --ignorelength -o - -", ".ogg"}),
    [](const testing::TestParamInfo<RealEncoder>& info) {
      return std::string(std::strtok(std::string(info.param.commandLine).data(), " "));
    });

// The Ogg page ends of a stream of Ogg pages: for each page, the bytes up to its end and its granule
// position (the samples it completes; -1 for a page that completes none).
std::vector<std::pair<std::size_t, std::int64_t>> OggPageEnds(const std::string& bytes) {
  std::vector<std::pair<std::size_t, std::int64_t>> pages;
  for (std::size_t at = 0; at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0;) {
    std::int64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = (granule << 8) | static_cast<unsigned char>(bytes[at + 6 + i]);
    const std::size_t segments = static_cast<unsigned char>(bytes[at + 26]);
    std::size_t size = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) size += static_cast<unsigned char>(bytes[at + 27 + i]);
    at += size;
    pages.emplace_back(at, granule);
  }
  return pages;
}

TEST_F(AudioEngineTest, DitherChangesEachWholeSampleByAtMostOneAndNoSplitOne) {
  EncodedStream encoded(kPassthrough);
  ASSERT_TRUE(BASS_StreamSetDither(encoded.stream, 1));
  BASS_ChannelPlay(encoded.stream, 0);
  // Silence, both extremes of the range, and a pattern, in pushes of odd sizes: samples split across two
  // pushes keep their value.
  std::vector<std::int16_t> samples(30'000, 0);
  for (std::size_t i = 10'000; i < 12'000; ++i) samples[i] = i % 2 ? 32767 : -32768;
  for (std::size_t i = 12'000; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 37);
  const std::string data = AsBytes(samples);
  const std::vector<std::string> pushes = OddSizedPushes(data);
  std::set<std::size_t> splitSamples;
  std::size_t offset = 0;
  for (const std::string& push : pushes) {
    encoded.Push(push);
    offset += push.size();
    if (offset % 2) splitSamples.insert(offset / 2);
  }
  EXPECT_EQ(BASS_ChannelGetLevel(encoded.stream) & 0xFFFF, 32768u) << "the meter reads the samples as pushed";
  ASSERT_TRUE(encoded.Free());
  const std::string out = encoded.sink.bytes();
  ASSERT_EQ(out.size(), kExpectedHeader.size() + data.size());
  std::map<int, int> differences;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::size_t at = kExpectedHeader.size() + 2 * i;
    const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(out[at]) | (static_cast<unsigned char>(out[at + 1]) << 8));
    const int difference = sample - samples[i];
    if (splitSamples.count(i)) {
      EXPECT_EQ(difference, 0) << "split sample " << i;
    } else {
      ++differences[difference];
      ASSERT_LE(std::abs(difference), 1) << "sample " << i;
    }
  }
  // Triangular: -1 and +1 a quarter of the time each (at the extremes, the value that fits).
  ASSERT_EQ(differences.size(), 3u);
  for (const int d : {-1, 1}) EXPECT_NEAR(differences[d] / double(samples.size()), 0.25, 0.03) << d;

  // Off again: the bytes pass as pushed.
  EncodedStream plain(kPassthrough);
  BASS_StreamSetDither(plain.stream, 1);
  BASS_StreamSetDither(plain.stream, 0);
  BASS_ChannelPlay(plain.stream, 0);
  plain.Push(data);
  ASSERT_TRUE(plain.Free());
  EXPECT_TRUE(plain.sink.bytes() == kExpectedHeader + data);
  EXPECT_FALSE(BASS_StreamSetDither(0, 1));
}

TEST_F(AudioEngineTest, DitheredSilenceMakesTheOggEncoderWriteAPageAboutEverySecond) {
  constexpr double Seconds = 20;
  const std::string silence(static_cast<std::size_t>(Seconds * 16000 * 2), '\0');
  for (const bool dither : {false, true}) {
    SCOPED_TRACE(dither ? "dithered" : "as pushed");
    EncodedStream encoded("oggenc -q10 --ignorelength -o - -");
    ASSERT_NE(encoded.encoder, 0u) << BASS_Encode_GetStartError();
    BASS_StreamSetDither(encoded.stream, dither);
    BASS_ChannelPlay(encoded.stream, 0);
    encoded.Push(silence);
    ASSERT_TRUE(encoded.Free());
    const std::string out = encoded.sink.bytes();
    double longestPage = 0;
    std::int64_t previous = 0;
    for (const auto& [end, granule] : OggPageEnds(out)) {
      if (granule <= 0) continue;  // the header pages
      longestPage = std::max(longestPage, (granule - previous) / 16000.0);
      previous = granule;
    }
    std::cout << "[ figure ] " << Seconds << " s of digital silence " << (dither ? "with" : "without")
              << " dither: " << out.size() << " bytes of Ogg, the longest page spans " << longestPage << " s\n";
    EXPECT_EQ(previous, static_cast<std::int64_t>(Seconds * 16000)) << "every sample is in the file";
    if (dither)
      EXPECT_LE(longestPage, 1.0);
    else
      EXPECT_GT(longestPage, 4.0) << "digital silence no longer makes long pages: the dither may not be needed";
    TempDir dir;
    std::ofstream(dir / "silence.ogg", std::ios::binary) << out;
    const auto decoded = DecodeAudioFile((dir / "silence.ogg").string());
    ASSERT_TRUE(decoded);
    EXPECT_LE(PeakLevel(*decoded), 4) << "inaudible";
  }
}

TEST_F(AudioEngineTest, UnstartableProgramGivesNoEncoderAndTheReason) {
  TempDir dir;
  const std::string notExecutable = (dir / "not-executable").string();
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  fs::create_directory(dir / "empty");
  struct Case {
    std::string commandLine;
    std::string path;  // PATH while starting; empty: unchanged
    std::string reason;
  };
  const Case cases[] = {
      {"talvanne-no-such-encoder -h - -", "", "talvanne-no-such-encoder: No such file or directory"},
      {notExecutable + " -", "", notExecutable + ": Permission denied"},
      {"oggenc2 -q10 --ignorelength -o - -", (dir / "empty").string(), "oggenc2: No such file or directory"},
      {"lame -h - -", (dir / "empty").string(), "lame: No such file or directory"},
      {"  \t ", "", "empty command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine);
    const HSTREAM stream = BASS_StreamCreate(16000, 1, 0, STREAMPROC_PUSH, nullptr);
    HENCODE encoder;
    {
      std::optional<ScopedPath> path;
      if (!c.path.empty()) path.emplace(c.path);
      encoder = BASS_Encode_Start(stream, c.commandLine.c_str(), BASS_ENCODE_AUTOFREE, &Sink::Output, nullptr);
    }
    EXPECT_EQ(encoder, 0u);
    EXPECT_EQ(BASS_Encode_GetStartError(), c.reason);
    // The stream itself goes on as a stream.
    EXPECT_NE(BASS_StreamPutData(stream, "ab", 2), kAllBits);
    EXPECT_TRUE(BASS_StreamFree(stream));
  }
  EncodedStream good(kPassthrough);
  EXPECT_NE(good.encoder, 0u);
  EXPECT_EQ(BASS_Encode_GetStartError(), "");
  good.Free();
}

TEST_F(AudioEngineTest, KilledEncoderIsNotifiedAndOtherStreamsGoOn) {
  std::set<pid_t> before = ChildrenOfThisProcess();
  EncodedStream victim(kPassthrough);
  const pid_t victimPid = NewChild(before);
  ASSERT_GT(victimPid, 0);
  EncodedStream survivor(kPassthrough);
  Notifications notifications;
  ASSERT_TRUE(BASS_Encode_SetNotify(victim.encoder, &Notifications::Ended, &notifications));
  BASS_ChannelPlay(victim.stream, 0);
  BASS_ChannelPlay(survivor.stream, 0);
  const std::string data = PatternBytes(300'001, 5);
  std::size_t half = data.size() / 2;
  victim.Push(data.substr(0, half));
  survivor.Push(data.substr(0, half));

  ASSERT_TRUE(SignalProcess(victimPid, SIGKILL));
  // Pushing on into the dead encoder's stream is harmless; it is discarded, for nobody can take it.
  for (const std::string& push : OddSizedPushes(data.substr(half))) {
    EXPECT_NE(BASS_StreamPutData(victim.stream, push.data(), DWORD(push.size())), kAllBits);
    survivor.Push(push);
  }
  ASSERT_TRUE(notifications.WaitForCount(1));
  EXPECT_EQ(notifications.calls()[0], std::make_pair(victim.encoder, BASS_ENCODE_NOTIFY_ENCODER));
  EXPECT_EQ(BASS_Encode_GetErrorText(victim.encoder), "killed by signal 9 (SIGKILL)");
  EXPECT_TRUE(WaitUntil([&] { return BASS_StreamGetBacklog(victim.stream) == 0; }));

  EXPECT_TRUE(survivor.Free());
  EXPECT_TRUE(survivor.sink.bytes() == kExpectedHeader + data);
  EXPECT_TRUE(victim.Free());
  EXPECT_EQ(notifications.calls().size(), 1u);
}

TEST_F(AudioEngineTest, EncoderThatEndedTellsHowAndNotifiesOnceWhenAskedLater) {
  TempDir dir;
  const fs::path chatty = WriteScript(dir, "chatty",
                                      "for i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; done\n"
                                      "printf 'progress 10%%\\rprogress 20%%\\r' >&2\n"
                                      "exit 3\n");
  struct Case {
    std::string commandLine;
    std::string text;
  };
  const Case cases[] = {
      {"cat /talvanne-no-such-file", "exited with status 1: cat: /talvanne-no-such-file: No such file or directory"},
      {chatty.string(), "exited with status 3: line 5 | line 6 | line 7 | progress 10% | progress 20%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine);
    EncodedStream encoded(c.commandLine);
    ASSERT_NE(encoded.encoder, 0u);
    ASSERT_TRUE(WaitUntil([&] { return !BASS_Encode_GetErrorText(encoded.encoder).empty(); }));
    EXPECT_EQ(BASS_Encode_GetErrorText(encoded.encoder), c.text);

    Notifications notifications;
    ASSERT_TRUE(BASS_Encode_SetNotify(encoded.encoder, &Notifications::Ended, &notifications));
    ASSERT_TRUE(notifications.WaitForCount(1));
    BASS_Encode_SetNotify(encoded.encoder, &Notifications::Ended, &notifications);
    // A whole stream life through the engine thread, by which a second notification would have come.
    EncodedStream other(kPassthrough);
    other.Free();
    EXPECT_EQ(notifications.calls().size(), 1u);

    EXPECT_TRUE(encoded.Free());
    EXPECT_EQ(BASS_Encode_GetErrorText(encoded.encoder), "");
  }
}

// Encoders that never end once their input closes: the free kills them (after about ten seconds).
TEST_F(AudioEngineTest, FreeKillsAnEncoderThatNeverReadsItsInput) {
  std::set<pid_t> before = ChildrenOfThisProcess();
  EncodedStream encoded("sleep 1000");
  const pid_t pid = NewChild(before);
  ASSERT_GT(pid, 0);
  BASS_ChannelPlay(encoded.stream, 0);
  // More than any pipe holds beyond the limit: the rest stays queued, nothing is dropped.
  const std::string data = PatternBytes(BASS_STREAM_BACKLOG_LIMIT + 1'100'000, 1);
  for (std::size_t at = 0; at < data.size(); at += 2050) encoded.Push(data.substr(at, 2050));
  EXPECT_GT(BASS_StreamGetBacklog(encoded.stream), BASS_STREAM_BACKLOG_LIMIT);

  EXPECT_TRUE(encoded.Free());
  EXPECT_TRUE(ProcessEnded(pid));
}

TEST_F(AudioEngineTest, FreeKillsAnEncoderThatClosedItsInputAndTheHelperItStarted) {
  TempDir dir;
  const fs::path stubborn = WriteScript(dir, "stubborn", "exec 0<&-\nsleep 1000\n");
  std::set<pid_t> before = ChildrenOfThisProcess();
  EncodedStream encoded(stubborn.string());
  const pid_t pid = NewChild(before);
  ASSERT_GT(pid, 0);
  pid_t helper = -1;
  ASSERT_TRUE(WaitUntil([&] {
    const std::set<pid_t> children = ChildrenOf(pid);
    if (!children.empty()) helper = *children.begin();
    return helper > 0;
  }));
  BASS_ChannelPlay(encoded.stream, 0);
  // Writes into its closed input fail with EPIPE; the program goes on and drops that input.
  const std::string data = PatternBytes(100'000, 2);
  for (std::size_t at = 0; at < data.size(); at += 2050) encoded.Push(data.substr(at, 2050));
  EXPECT_TRUE(WaitUntil([&] { return BASS_StreamGetBacklog(encoded.stream) == 0; }));
  EncodedStream other(kPassthrough);
  BASS_ChannelPlay(other.stream, 0);
  other.Push(data);

  EXPECT_TRUE(encoded.Free());
  EXPECT_TRUE(ProcessEnded(pid));
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(helper); }));
  EXPECT_TRUE(other.Free());
  EXPECT_TRUE(other.sink.bytes() == kExpectedHeader + data);
}

// Drain notifications, as the listeners use them to read on after back-pressure.
struct Drains {
  static void Drained(HSTREAM stream, void* user) {
    auto& self = *static_cast<Drains*>(user);
    std::lock_guard lock(self.mutex);
    self.streams.push_back(stream);
    self.backlogs.push_back(BASS_StreamGetBacklog(stream));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return streams.size();
  }
  std::mutex mutex;
  std::vector<HSTREAM> streams;
  std::vector<DWORD> backlogs;
};

// An encoder that reads nothing until told to: the notification comes once, when the backlog is down to
// the mark, and not before; at the mark already, nothing is armed. An encoder that dies drains its stream
// too (its input is dropped), and a free ends an armed notification unsent.
TEST_F(AudioEngineTest, DrainNotificationComesOnceWhenTheBacklogIsDownToTheMark) {
  TempDir dir;
  const fs::path go = dir.path() / "go";
  const fs::path waiting = WriteScript(dir, "waiting", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\nexec cat\n");
  const DWORD mark = BASS_STREAM_BACKLOG_LIMIT / 2;
  Drains drains;
  EncodedStream encoded(waiting.string());
  BASS_ChannelPlay(encoded.stream, 0);
  EXPECT_EQ(BASS_StreamNotifyDrained(encoded.stream, mark, &Drains::Drained, &drains), 0) << "nothing queued";
  const std::string data = PatternBytes(2 * BASS_STREAM_BACKLOG_LIMIT, 3);
  for (std::size_t at = 0; at < data.size(); at += 2050) encoded.Push(data.substr(at, 2050));
  ASSERT_EQ(BASS_StreamNotifyDrained(encoded.stream, mark, &Drains::Drained, &drains), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(drains.count(), 0u);

  std::ofstream{go};
  ASSERT_TRUE(WaitUntil([&] { return encoded.sink.size() == kExpectedHeader.size() + data.size(); }));
  ASSERT_EQ(drains.count(), 1u);
  EXPECT_EQ(drains.streams.front(), encoded.stream);
  EXPECT_LE(drains.backlogs.front(), mark);
  EXPECT_TRUE(encoded.Free());

  const std::set<pid_t> before = ChildrenOfThisProcess();
  EncodedStream dying("sleep 1000");
  const pid_t dyingPid = NewChild(before);
  ASSERT_GT(dyingPid, 0);
  const fs::path late = WriteScript(dir, "late", "sleep 0.3\nexec cat\n");
  EncodedStream freed(late.string());  // takes its backlog only while it is being freed
  for (EncodedStream* stream : {&dying, &freed}) {
    BASS_ChannelPlay(stream->stream, 0);
    for (std::size_t at = 0; at < data.size(); at += 2050) stream->Push(data.substr(at, 2050));
    ASSERT_EQ(BASS_StreamNotifyDrained(stream->stream, mark, &Drains::Drained, &drains), 1);
  }
  ASSERT_GT(dyingPid, 0);
  SignalProcess(dyingPid, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return drains.count() == 2; }));
  EXPECT_EQ(drains.streams.back(), dying.stream);
  EXPECT_TRUE(freed.Free());
  EXPECT_TRUE(dying.Free());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(drains.count(), 2u);
}

// ---- A push written into the encoder's input by the pushing thread itself ----

// With nothing of its stream queued, a push goes into the encoder's pipe before the call returns, with no
// hand-off to the engine thread: the backlog it reports is zero.
TEST_F(AudioEngineTest, PushToAnIdleStreamIsInTheEncodersInputWhenItReturns) {
  EncodedStream encoded(kPassthrough);
  BASS_ChannelPlay(encoded.stream, 0);
  ASSERT_TRUE(WaitUntil([&] { return encoded.sink.size() == kExpectedHeader.size(); }));
  std::string sent;
  for (unsigned block = 0; block < 50; ++block) {
    const std::string bytes = PatternBytes(640, block);
    EXPECT_EQ(BASS_StreamPutData(encoded.stream, bytes.data(), DWORD(bytes.size())), 0u) << "block " << block;
    sent += bytes;
    ASSERT_TRUE(WaitUntil([&] { return encoded.sink.size() == kExpectedHeader.size() + sent.size(); }));
  }
  EXPECT_TRUE(encoded.Free());
  EXPECT_TRUE(encoded.sink.bytes() == kExpectedHeader + sent);
}

// Streams fed from threads of their own, in bursts larger than a pipe (the engine thread takes over what
// the pipe does not hold) between runs of small pushes with pauses (each written by its pusher while the
// stream is idle), so that the two ways a block reaches the encoder alternate and race: every byte arrives
// once and in order, the dither's positions included.
TEST_F(AudioEngineTest, BytesKeepTheirOrderWhenPushesAlternateBetweenThePushersAndTheEngine) {
  constexpr int kStreams = 4;
  constexpr int kRounds = 6;
  std::vector<std::unique_ptr<EncodedStream>> streams;
  std::vector<std::string> data;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<EncodedStream>(kPassthrough));
    ASSERT_NE(streams[i]->encoder, 0u) << BASS_Encode_GetStartError();
    BASS_ChannelPlay(streams[i]->stream, 0);
    data.push_back(PatternBytes(kRounds * (200'000 + 40 * 640), 20 + i));
  }
  std::vector<std::thread> pushers;
  for (int i = 0; i < kStreams; ++i)
    pushers.emplace_back([&, i] {
      const std::string& bytes = data[i];
      std::size_t at = 0;
      for (int round = 0; round < kRounds; ++round) {
        const bool burstFirst = (round + i) % 2 == 0;
        for (int part = 0; part < 2; ++part) {
          if ((part == 0) == burstFirst) {
            for (const std::string& push : OddSizedPushes(bytes.substr(at, 200'000))) streams[i]->Push(push);
            at += 200'000;
          } else {
            for (int block = 0; block < 40; ++block, at += 640) {
              streams[i]->Push(bytes.substr(at, 640));
              if (block % 8 == 0) std::this_thread::sleep_for(1ms);
            }
          }
        }
      }
    });
  for (std::thread& pusher : pushers) pusher.join();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(streams[i]->Free());
    EXPECT_TRUE(streams[i]->sink.bytes() == kExpectedHeader + data[i]) << "stream " << i;
  }
}

// Dithered pushes of odd sizes, some written by the pusher and some by the engine thread: each whole
// sample changes by at most one, a sample split between two pushes keeps its value, and the bytes stay in
// their order (a reordering would move large differences into the output).
TEST_F(AudioEngineTest, DitheredPushesKeepTheirOrderWhicheverThreadWritesThem) {
  EncodedStream encoded(kPassthrough);
  ASSERT_TRUE(BASS_StreamSetDither(encoded.stream, true));
  BASS_ChannelPlay(encoded.stream, 0);
  std::vector<std::int16_t> ramp(150'000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>((i * 97) % 60'000 - 30'000);
  const std::string data = AsBytes(ramp);
  std::size_t pushes = 0;
  for (const std::string& push : OddSizedPushes(data)) {
    encoded.Push(push);
    if (++pushes % 64 == 0) std::this_thread::sleep_for(1ms);  // lets the pipe empty now and then
  }
  EXPECT_TRUE(encoded.Free());
  const std::string out = encoded.sink.bytes();
  ASSERT_EQ(out.size(), kExpectedHeader.size() + data.size());
  int changed = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const int before = static_cast<std::int16_t>(static_cast<unsigned char>(data[i]) |
                                                 (static_cast<unsigned char>(data[i + 1]) << 8));
    const int after = static_cast<std::int16_t>(static_cast<unsigned char>(out[44 + i]) |
                                                (static_cast<unsigned char>(out[44 + i + 1]) << 8));
    ASSERT_LE(std::abs(after - before), 1) << "sample " << i / 2;
    changed += after != before;
  }
  EXPECT_GT(changed, 0);
}

// An encoder that stops reading: the pushes that the pipe still takes go in, the rest waits with the
// engine thread, and pushes that come meanwhile queue behind it; once it reads again, all of it arrives in
// order, and so do the pushes after it.
TEST_F(AudioEngineTest, PushesQueueBehindAFullPipeAndFollowInOrder) {
  TempDir dir;
  const fs::path go = dir.path() / "go";
  const fs::path stalled = WriteScript(
      dir, "stalled", "head -c 44\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\nexec cat\n");
  EncodedStream encoded(stalled.string());
  BASS_ChannelPlay(encoded.stream, 0);
  ASSERT_TRUE(WaitUntil([&] { return encoded.sink.size() == kExpectedHeader.size(); }));
  constexpr std::size_t kBlocks = 320;  // 205 KB in blocks of a call, then as much in odd sizes
  const std::string data = PatternBytes(2 * kBlocks * 640, 9);
  for (std::size_t at = 0; at < kBlocks * 640; at += 640) encoded.Push(data.substr(at, 640));
  for (const std::string& push : OddSizedPushes(data.substr(kBlocks * 640))) encoded.Push(push);
  const DWORD backlog = BASS_StreamGetBacklog(encoded.stream);
  EXPECT_GT(backlog, 0u);
  EXPECT_LT(backlog, data.size()) << "the pipe took what it holds";

  std::ofstream{go};
  ASSERT_TRUE(WaitUntil([&] { return encoded.sink.size() == kExpectedHeader.size() + data.size(); }));
  EXPECT_EQ(BASS_StreamGetBacklog(encoded.stream), 0u);
  const std::string after = "after the backlog";
  encoded.Push(after);
  EXPECT_TRUE(encoded.Free());
  EXPECT_TRUE(encoded.sink.bytes() == kExpectedHeader + data + after);
}

// An encoder that closes its input while it still runs: the pusher's own write fails with EPIPE (the
// program takes no SIGPIPE), the block is dropped with the stream's input, an armed drain notification
// comes, and later pushes are dropped without effect.
TEST_F(AudioEngineTest, PushIntoAnInputTheEncoderClosedIsDroppedWithTheRest) {
  TempDir dir;
  const fs::path closing =
      WriteScript(dir, "closing", "dd bs=1 count=1044 of=/dev/null 2>/dev/null\nexec 0<&-\necho closed\nexec sleep 2\n");
  EncodedStream encoded(closing.string());
  Notifications ended;
  ASSERT_TRUE(BASS_Encode_SetNotify(encoded.encoder, &Notifications::Ended, &ended));
  BASS_ChannelPlay(encoded.stream, 0);
  const std::string first = PatternBytes(1000, 1);
  encoded.Push(first);
  ASSERT_TRUE(WaitUntil([&] { return encoded.sink.bytes() == "closed\n"; }));

  const std::string block = PatternBytes(640, 2);
  EXPECT_EQ(BASS_StreamPutData(encoded.stream, block.data(), DWORD(block.size())), block.size())
      << "the pipe took nothing: left to the engine thread, which meets the same error";
  Drains drains;
  const bool armed = BASS_StreamNotifyDrained(encoded.stream, 0, &Drains::Drained, &drains);
  EXPECT_TRUE(WaitUntil([&] { return drains.count() == (armed ? 1u : 0u); }));
  EXPECT_TRUE(WaitUntil([&] { return BASS_StreamGetBacklog(encoded.stream) == 0; }));
  EXPECT_EQ(BASS_StreamPutData(encoded.stream, block.data(), DWORD(block.size())), 0u);
  ASSERT_TRUE(ended.WaitForCount(1));
  EXPECT_EQ(BASS_Encode_GetErrorText(encoded.encoder), "exited with status 0");
  EXPECT_TRUE(encoded.Free());
  EXPECT_EQ(encoded.sink.bytes(), "closed\n");
}

// A free that comes while another thread pushes (each push written straight into the pipe): every push
// accepted before the free is in the output, in order, and none after it; the free neither waits for ever
// nor lets a push write into a closed input.
TEST_F(AudioEngineTest, FreeWhilePushesAreWrittenDirectlyKeepsEveryAcceptedByte) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    EncodedStream encoded(kPassthrough);
    BASS_ChannelPlay(encoded.stream, 0);
    ASSERT_TRUE(WaitUntil([&] { return encoded.sink.size() == kExpectedHeader.size(); }));
    std::string accepted;
    std::atomic<bool> started{false};
    std::thread pusher([&] {
      for (unsigned block = 0;; ++block) {
        const std::string bytes = PatternBytes(640, block);
        if (BASS_StreamPutData(encoded.stream, bytes.data(), DWORD(bytes.size())) == kAllBits) return;
        accepted += bytes;
        started = true;
      }
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(100 * attempt));
    EXPECT_TRUE(encoded.Free());
    pusher.join();
    EXPECT_TRUE(encoded.sink.bytes() == kExpectedHeader + accepted) << accepted.size() << " bytes accepted";
    EXPECT_EQ(encoded.sink.callsAfterFree(), 0);
  }
}

TEST_F(AudioEngineTest, LevelIsTheRecentPeak) {
  const std::vector<std::int16_t> fullScaleNegative(320, -32768);
  struct Case {
    const char* what;
    std::vector<std::string> pushes;  // about 20 ms of audio
    DWORD level;
    DWORD tolerance;
  };
  const std::string fullScale = AsBytes(fullScaleNegative);
  const Case cases[] = {
      {"half-scale tone", {AsBytes(SineTone(440, 0.02, 0.5))}, 16384, 200},
      {"silence", {std::string(640, '\0')}, 0, 0},
      {"full scale, samples split across pushes", {fullScale.substr(0, 1), fullScale.substr(1, 2), fullScale.substr(3)},
       32768, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HSTREAM stream = BASS_StreamCreate(16000, 1, 0, STREAMPROC_PUSH, nullptr);
    EXPECT_EQ(BASS_ChannelGetLevel(stream), 0u) << "before any data";
    BASS_ChannelPlay(stream, 0);
    // A reading long after the push (a loaded machine) may see 0; any other reading must be the peak.
    int matching = 0;
    for (int attempt = 0; attempt < 20 && matching < 3; ++attempt) {
      for (const std::string& push : c.pushes) BASS_StreamPutData(stream, push.data(), DWORD(push.size()));
      const DWORD level = BASS_ChannelGetLevel(stream);
      EXPECT_EQ(level >> 16, 0u);
      if (level != 0 || c.level == 0) {
        EXPECT_NEAR(double(level), double(c.level), double(c.tolerance));
        ++matching;
      }
    }
    EXPECT_EQ(matching, 3);
    EXPECT_TRUE(WaitUntil([&] { return BASS_ChannelGetLevel(stream) == 0; }, 5s)) << "after a while without data";
    BASS_StreamFree(stream);
  }
}

TEST_F(AudioEngineTest, EncodersHoldOnlyTheirStandardDescriptors) {
  // Left open across exec on purpose: the engine must keep it out of its children all the same.
  const int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  std::set<pid_t> before = ChildrenOfThisProcess();
  std::vector<std::unique_ptr<EncodedStream>> encoders;
  for (int i = 0; i < 3; ++i) encoders.push_back(std::make_unique<EncodedStream>(kPassthrough));
  const std::set<pid_t> all = ChildrenOfThisProcess();
  std::vector<pid_t> children;
  std::set_difference(all.begin(), all.end(), before.begin(), before.end(), std::back_inserter(children));
  ASSERT_EQ(children.size(), 3u);
  // Once an encoder has echoed a push it is past its start-up, where the loader briefly holds the files of
  // the shared libraries it maps open.
  const std::string push = "start-up over";
  for (auto& encoder : encoders) {
    BASS_ChannelPlay(encoder->stream, 0);
    encoder->Push(push);
  }
  for (auto& encoder : encoders)
    ASSERT_TRUE(WaitUntil([&] { return encoder->sink.size() == kExpectedHeader.size() + push.size(); }));
  for (pid_t child : children) {
    std::set<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd"))
      descriptors.insert(entry.path().filename());
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"})) << "pid " << child;
    // The engine ignores SIGPIPE; its children must not inherit that.
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string line;
    while (std::getline(status, line) && line.rfind("SigIgn:", 0) != 0) {
    }
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  }
  for (auto& encoder : encoders) encoder->Free();
  close(inheritable);
}

}  // namespace
