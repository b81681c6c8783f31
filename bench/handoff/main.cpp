// The hand-off of audio blocks from the pushing thread (the window's, in the recorder) to the engine: N
// push streams, each with a real encoder process, get one 20 ms block (640 bytes) every 20 ms, as the
// recorder pushes what it reads. Printed per block: the time BASS_StreamPutData takes on the pushing
// thread (which writes the block into the encoder's input itself while nothing of its stream is queued),
// and the engine thread's run time and wake-ups, with an encoder that only reads its input (the hand-off
// alone) and with one that copies it back (the engine also takes the encoder's output).
// Starts only local processes and ends by itself.

#include "audio/bass.h"
#include "proc_stats.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlockBytes = 640;
constexpr auto kBlockInterval = std::chrono::milliseconds(20);
constexpr int kRounds = 250;  // 5 s
constexpr int kWarmupRounds = 25;

std::set<int> ThreadsOfThisProcess() {
  std::set<int> threads;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') threads.insert(std::atoi(entry->d_name));
    closedir(dir);
  }
  return threads;
}

std::atomic<long long> gOutputBytes{0};
void CountOutput(HENCODE, DWORD, const void*, DWORD length, void*) { gOutputBytes += length; }

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

void Measure(int streams, const std::string& what, const std::string& command, int engineThread) {
  std::vector<HSTREAM> handles;
  for (int i = 0; i < streams; ++i) {
    const HSTREAM stream = BASS_StreamCreate(16000, 1, 0, STREAMPROC_PUSH, nullptr);
    if (!stream || !BASS_Encode_Start(stream, command.c_str(), 0, &CountOutput, nullptr)) {
      std::fprintf(stderr, "cannot start %s: %s\n", command.c_str(), BASS_Encode_GetStartError().c_str());
      std::exit(1);
    }
    BASS_ChannelPlay(stream, 0);
    handles.push_back(stream);
  }
  const std::string block(kBlockBytes, '\x01');
  std::vector<double> pushUs;
  SchedulerReading engineStart;
  auto next = Clock::now();
  for (int round = 0; round < kWarmupRounds + kRounds; ++round) {
    if (round == kWarmupRounds) engineStart = schedulerReadingOfThread(getpid(), engineThread);
    for (const HSTREAM stream : handles) {
      const auto before = Clock::now();
      BASS_StreamPutData(stream, block.data(), kBlockBytes);
      if (round >= kWarmupRounds)
        pushUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    next += kBlockInterval;
    std::this_thread::sleep_until(next);
  }
  const SchedulerReading engineEnd = schedulerReadingOfThread(getpid(), engineThread);
  const double blocks = static_cast<double>(kRounds) * streams;
  std::printf("hand-off  %3d streams  %-22s  pushing thread per block: median %6.2f us  p99 %6.2f us"
              "   engine thread per block: %6.2f us, %4.2f wake-ups\n",
              streams, what.c_str(), Percentile(pushUs, 0.5), Percentile(pushUs, 0.99),
              static_cast<double>(engineEnd.runNs - engineStart.runNs) / 1000.0 / blocks,
              static_cast<double>(engineEnd.timesScheduled - engineStart.timesScheduled) / blocks);
  for (const HSTREAM stream : handles) BASS_StreamFree(stream);
}

}  // namespace

int main() {
  char directory[] = "/tmp/talvanne-handoff.XXXXXX";
  if (!mkdtemp(directory)) return 1;
  const std::string reader = std::string(directory) + "/read-only";
  std::ofstream(reader) << "#!/bin/sh\nexec cat >/dev/null\n";
  chmod(reader.c_str(), 0700);

  const std::set<int> before = ThreadsOfThisProcess();
  if (!BASS_Init(0, 16000, 0, nullptr, nullptr)) return 1;
  std::vector<int> added;
  for (const int tid : ThreadsOfThisProcess())
    if (!before.count(tid)) added.push_back(tid);
  if (added.size() != 1) {
    std::fprintf(stderr, "expected one engine thread, found %zu\n", added.size());
    return 1;
  }
  for (const int streams : {1, 10, 50}) {
    Measure(streams, "input only (cat >/dev/null)", reader, added.front());
    Measure(streams, "input and output (cat)", "cat", added.front());
  }
  unlink(reader.c_str());
  rmdir(directory);
  return 0;
}
