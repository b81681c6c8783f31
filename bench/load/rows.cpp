/*
 * Runs one load measurement and prints its figures as a single tab-separated line. A row starts
 * its processes, has AudioPump connect to them and stream audio, samples CPU time at both ends of
 * a window, waits for the output files and compares them with what was sent. The steps are chained
 * by event-loop callbacks and timers instead of blocking waits, and a row ends in finish(), which
 * prints the line and quits the loop. Row holds the common flow and its state; the two derived
 * classes supply the processes, the file paths and the wait for the end.
 */
#include "audio_pump.h"
#include "call_client.h"
#include "child_process.h"
#include "pcm.h"
#include "proc_stats.h"
#include "row.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

// A side's voice is side % kVoices, so sides 0 and 8 send the same audio. The connecting code and
// addFileFigures() must use the same rule, or intact files would be reported as wrong.
constexpr int kVoices = 8;
constexpr double kNsPerMs = 1e6;

// Blanks replace the characters that would split a field or a line. finish() needs this because a
// status can carry error text that was not written here.
std::string clean(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return text;
}

// Binding with port 0 makes the kernel pick an unused port, which getsockname() then reads back.
// The socket never listens or connects, so closing it leaves the number free for socat to bind.
// Returns 0 if either call fails.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// What one output file holds compared with what its side sent.
struct FileCheck {
  bool found = false;
  std::int64_t held = 0;  // bytes after the header
  // Bytes missing at the end: sent minus held, never below 0. It stays 0 for an encoded file that
  // exists, because the size of such a file says nothing about loss.
  std::int64_t lost = 0;
  bool wrong = false;  // more bytes than were sent, or other bytes
};

// Byte for byte, the file must be a prefix of what was sent: with 32000 bytes sent and 30000 held,
// lost is 2000 and wrong stays false if those 30000 match. More bytes than sent is wrong with
// nothing lost. A file that cannot be opened counts as wholly lost, but not as wrong.
FileCheck checkFile(const std::string& path, std::int64_t sent, const PcmVoices& voices, int voice,
                    bool byteForByte) {
  FileCheck check;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    check.lost = sent;
    return check;
  }
  check.found = true;
  struct stat info;
  fstat(fd, &info);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  // One pread() may return less than asked for, so it is repeated from where the last one ended.
  // An early end or an error stops the loop, and the resize below drops the part that was never
  // filled.
  while (got < data.size()) {
    const ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  data.resize(got);
  // Encoded output cannot be compared with the PCM sent; all that is checked is that something was
  // written if anything was sent.
  if (!byteForByte) {
    check.held = static_cast<std::int64_t>(data.size());
    check.wrong = data.empty() && sent > 0;
    return check;
  }
  // Stays 0 for a file without a RIFF start, such as the pipeline's raw output, so the comparison
  // then begins at the first byte.
  std::size_t header = 0;
  if (data.size() >= 12 && std::equal(data.begin(), data.begin() + 4, "RIFF")) {
    // Chunks start after the 12-byte RIFF header, each with a 4-byte name and a little-endian
    // 4-byte length. A 16-byte chunk at offset 12 puts the next one at 36; if that is "data", the
    // audio starts at 44.
    std::size_t offset = 12;
    while (offset + 8 <= data.size()) {
      const std::uint32_t length = data[offset + 4] | data[offset + 5] << 8 | data[offset + 6] << 16 |
                                   std::uint32_t(data[offset + 7]) << 24;
      if (std::equal(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset) + 4, "data")) {
        header = offset + 8;
        break;
      }
      // RIFF pads chunks of odd length to an even size, and the length field does not count the
      // pad byte.
      offset += 8 + length + (length & 1);
    }
  }
  // The size comes from the file itself, not from the length in the data chunk's header, so that
  // field has no influence on the result.
  check.held = static_cast<std::int64_t>(data.size() - std::min(header, data.size()));
  check.lost = std::max<std::int64_t>(0, sent - check.held);
  const auto compared = static_cast<std::size_t>(std::min(check.held, sent));
  check.wrong = check.held > sent || !voices.matches(voice, 0, data.data() + header, compared);
  return check;
}

// Nearest rank, without interpolation: for 5 values, 0.50 gives ceil(2.5) = 3, the third smallest,
// and 1.0 gives the largest. With 10 values 0.99 is already the largest. Takes a copy because it
// sorts; -1 stands for no values.
std::int64_t percentile(std::vector<std::int64_t> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
  return values[std::min(rank, values.size() - 1)];
}

// CPU readings at one moment: the measured processes, their descendants (the encoders), the bus daemon
// and this program.
struct CpuSample {
  // Running totals, so a single sample means little: the figures are differences between two
  // samples.
  std::int64_t timeNs = 0, busNs = 0, clientNs = 0, commands = 0;
  SchedulerReading self, descendants;
  ThreadReadings recorderThreads;  // the recorder's window thread, its audio engine thread, the others
};

// The thread with this name is reported under the engine_ keys. It has 14 characters, within the
// 15 that Linux keeps of a thread name.
constexpr const char* kEngineThreadName = "talvanne-audio";

// The flow that every row shares: the measured processes start, every side connects, the audio streams
// for the row's time, CPU is read over a window after the warm-up, the sides end, the processes finish
// their files, and the files are checked against what was sent.
class Row : public QObject {
 public:
  // The pump's callbacks are posted to the row's event loop, not run in place, so the counters and
  // flags change on the row's thread only and never in the middle of a call into the pump. Side
  // and failure are copied into the posted call, as it runs after the callback has returned.
  Row(const RowOptions& options, int sides)
      : options_(options),
        voices_(kVoices),
        expectedSides_(sides),
        pump_(std::make_unique<AudioPump>(
            voices_, options.fullSpeed ? AudioPump::Pace::FullSpeed : AudioPump::Pace::RealTime,
            AudioPump::Events{
                [this](int side, const std::string& failure) {
                  QMetaObject::invokeMethod(this, [this, side, failure] { onSideConnected(side, failure); },
                                            Qt::QueuedConnection);
                },
                [this] { QMetaObject::invokeMethod(this, [this] { onStreamingDone(); }, Qt::QueuedConnection); },
            })) {
    stageTimer_.setSingleShot(true);
    connect(&stageTimer_, &QTimer::timeout, this,
            [this] { finish(stage_ + " did not complete within " + std::to_string(stageSeconds_) + " s"); });
    // Runs from construction to finish() across the stages, while the stage timer is restarted by
    // each of them. It is not stretched for a wrapper, so a profiled row may need a larger
    // budgetSeconds.
    budgetTimer_.setSingleShot(true);
    connect(&budgetTimer_, &QTimer::timeout, this, [this] { finish("row budget exhausted at: " + stage_); });
    budgetTimer_.start(static_cast<int>(options.budgetSeconds * 1000));
  }

  // Not called by the constructor, where the derived part does not exist yet. An implementation
  // must leave either a running stage or a finished row behind; otherwise only the budget timer
  // ends the row.
  virtual void start() = 0;

 protected:
  virtual std::vector<pid_t> measuredProcesses() = 0;
  // Asked for only when the status is "ok", after the processes have let go of their files.
  virtual std::string outputPath(int side) = 0;
  virtual std::int64_t commandsAnswered() { return 0; }
  virtual void endCalls() = 0;  // the sides are closed; end the calls and wait for the files (then finished())
  virtual void addOwnFigures(ResultLine&) {}
  virtual void stopProcesses() = 0;
  bool byteForByte() const { return options_.encoder == "passthrough" || options_.encoder == "file"; }
  // Latency needs the file to hold exactly the bytes sent.
  bool watched(int side) const {
    if (!byteForByte()) return false;
    if (options_.fullSpeed) return side == 0;
    // Watches every n-th side to spread them over the row: 200 sides with 20 wanted gives every
    // 10th. The division rounds down, so 30 sides with 20 wanted gives 1, and all 30 are watched.
    // The inner max avoids a division by zero.
    const int every = std::max(1, expectedSides_ / std::max(1, options_.watchedSides));
    return side % every == 0;
  }

  // Names the current step and gives it a deadline, replacing that of the step before. With a
  // wrapper, 30 s become 150 s. The name ends up in the status if the step or the budget runs out.
  void stage(const std::string& name, double seconds) {
    stage_ = name;
    const double slowdown = options_.wrapper.empty() ? 1 : 5;  // a profiler slows the recorder down
    stageSeconds_ = static_cast<int>(std::ceil(seconds * slowdown));
    stageTimer_.start(stageSeconds_ * 1000);
    std::cerr << "  [" << options_.system << " " << options_.encoder << " N=" << options_.calls << "] " << name
              << std::endl;
  }

  // Descendants are read from the encoders_ list, not looked up again, so both ends of the window
  // cover the same processes. Before the window that list is empty, which is why the idle samples
  // are used for the recorder's own time only.
  CpuSample sample() {
    CpuSample s;
    s.timeNs = AudioPump::nowNs();
    const std::vector<pid_t> measured = measuredProcesses();
    s.self = schedulerReadingOf(measured);
    if (options_.system == "recorder" && measured.size() == 1)
      s.recorderThreads = threadReadingsOf(measured.front(), kEngineThreadName);
    s.descendants = schedulerReadingOf(encoders_);
    s.busNs = options_.busPid > 0 ? runNsOfProcess(options_.busPid) : 0;
    s.clientNs = runNsOfProcess(getpid());
    s.commands = commandsAnswered();
    return s;
  }

  void onSideConnected(int side, const std::string& failure) {
    if (!failure.empty()) {
      ++failedSides_;
      firstFailure_ = "side " + std::to_string(side) + ": " + failure;
    } else {
      ++connectedSides_;
    }
    // Goes on once every side has reported, whether it connected or failed. Failed sides do not
    // stop the row as long as one connected; sides_connected in the line shows the difference.
    if (connectedSides_ + failedSides_ == expectedSides_) allConnected();
  }

  std::int64_t allConnectedNs() const { return allConnectedNs_; }

  void allConnected() {
    allConnectedNs_ = AudioPump::nowNs();
    if (connectedSides_ == 0) return finish("no side connected: " + firstFailure_);
    beginStreaming();
  }

  void beginStreaming() {
    stage(options_.fullSpeed ? "stream at full speed" : "stream at real time", options_.seconds + 30);
    pump_->startStreaming(options_.seconds, options_.warmup);
    // The window opens 50 ms after the warm-up, at 2050 ms for the default of 2 s, so that
    // start-up cost stays out of it.
    QTimer::singleShot(static_cast<int>(options_.warmup * 1000) + 50, this, [this] {
      // Taken here because the encoders are running by now. A process started later is not in the
      // list and is missing from the enc_ figures.
      encoders_.clear();
      for (pid_t root : measuredProcesses())
        for (pid_t child : descendantsOf(root)) encoders_.push_back(child);
      windowStart_ = sample();
      windowStarted_ = true;
    });
  }

  void onStreamingDone() {
    if (finished_) return;
    // Without a first sample there is nothing to subtract from, so a stream no longer than the
    // warm-up gives a failed row, not one with empty figures.
    if (!windowStarted_) return finish("the stream ended before the warm-up did");
    windowEnd_ = sample();
    // Memory, threads and descriptors are read before the sides close, while the processes still
    // carry the load, and summed over them: for the pipeline that is one socat per side.
    for (pid_t pid : measuredProcesses()) {
      const auto reading = readProcess(pid);
      loaded_.rssKb += reading.rssKb;
      loaded_.threads += reading.threads;
      loaded_.descriptors += reading.descriptors;
    }
    // At full speed the sender can be far ahead of the file. Closing waits until the watched file
    // is complete, since mb_per_s is measured up to that moment.
    if (options_.fullSpeed) {
      stage("file catches up", 30);
      waitForFullSpeedFile();
    } else {
      closeSides();
    }
  }

  void waitForFullSpeedFile() {
    if (finished_) return;
    // The pump supplies the completion time, so the 20 ms between polls does not enter the
    // throughput. The stage timer ends the wait if the file never completes.
    if (pump_->results().fileCompleteNs != 0) return closeSides();
    QTimer::singleShot(20, this, [this] { waitForFullSpeedFile(); });
  }

  void closeSides() {
    // The connections close first: end of input is what lets each socat finish, and endCalls()
    // then waits for exactly that.
    pump_->closeAll();
    endCalls();
  }

  // The first status wins; later timeouts and polls find finished_ set and return. Files are
  // checked only for "ok", as they may otherwise still be growing, and the processes are stopped
  // after the figures are gathered. The loop exits with 0 for failed rows too, so a caller has to
  // read the status field.
  void finish(const std::string& status) {
    if (finished_) return;
    finished_ = true;
    stageTimer_.stop();
    budgetTimer_.stop();
    const auto results = pump_->results();
    ResultLine line;
    line.add("system", options_.system);
    line.add("encoder", options_.encoder);
    line.add("pace", options_.fullSpeed ? std::string("max") : std::string("realtime"));
    line.add("calls", options_.calls);
    line.add("cpus", options_.cpus);
    line.add("cpu_list", options_.cpus == "all" ? givenCpusText() : options_.cpus);  // "all" as it was
    line.add("seconds", options_.seconds, 0);
    line.add("status", clean(status));
    line.add("sides", expectedSides_);
    line.add("sides_connected", connectedSides_);
    // A row that ended before the second sample leaves all window figures out, instead of printing
    // zeros that look measured.
    if (windowStarted_ && windowEnd_.timeNs > windowStart_.timeNs) {
      const double windowS = static_cast<double>(windowEnd_.timeNs - windowStart_.timeNs) / 1e9;
      line.add("window_s", windowS, 2);
      // Processor time summed over processes and threads, so it can exceed the window: 3000 ms in
      // a 2 s window means one and a half processors kept busy.
      line.add("self_ms", static_cast<double>(windowEnd_.self.runNs - windowStart_.self.runNs) / kNsPerMs);
      line.add("enc_ms", static_cast<double>(windowEnd_.descendants.runNs - windowStart_.descendants.runNs) / kNsPerMs);
      line.add("self_wakeups_per_s",
               static_cast<double>(windowEnd_.self.timesScheduled - windowStart_.self.timesScheduled) / windowS, 0);
      line.add("enc_wakeups_per_s",
               static_cast<double>(windowEnd_.descendants.timesScheduled - windowStart_.descendants.timesScheduled) /
                   windowS, 0);
      line.add("self_wait_ms", static_cast<double>(windowEnd_.self.waitNs - windowStart_.self.waitNs) / kNsPerMs);
      line.add("enc_wait_ms",
               static_cast<double>(windowEnd_.descendants.waitNs - windowStart_.descendants.waitNs) / kNsPerMs);
      if (options_.system == "recorder") {
        const ThreadReadings &from = windowStart_.recorderThreads, &to = windowEnd_.recorderThreads;
        // Gives three keys per thread group, for instance engine_ms, engine_wait_ms and
        // engine_wakeups_per_s.
        for (const auto& [name, start, end] : {std::tuple{"window", from.main, to.main},
                                               std::tuple{"engine", from.named, to.named},
                                               std::tuple{"others", from.others, to.others}}) {
          const std::string key = name;
          line.add(key + "_ms", static_cast<double>(end.runNs - start.runNs) / kNsPerMs);
          line.add(key + "_wait_ms", static_cast<double>(end.waitNs - start.waitNs) / kNsPerMs);
          line.add(key + "_wakeups_per_s", static_cast<double>(end.timesScheduled - start.timesScheduled) / windowS, 0);
        }
      }
      line.add("encoders", static_cast<long long>(encoders_.size()));
      line.add("bus_ms", static_cast<double>(windowEnd_.busNs - windowStart_.busNs) / kNsPerMs);
      line.add("client_ms", static_cast<double>(windowEnd_.clientNs - windowStart_.clientNs) / kNsPerMs);
      line.add("commands_per_s", static_cast<double>(windowEnd_.commands - windowStart_.commands) / windowS);
      line.add("rss_kb", static_cast<long long>(loaded_.rssKb));
      line.add("threads", loaded_.threads);
      line.add("fds", loaded_.descriptors);
    }
    addOwnFigures(line);
    // The percentile fields are absent when nothing was measured, so the -1 of percentile() never
    // reaches the line.
    if (!results.latenciesNs.empty()) {
      line.add("lat_n", static_cast<long long>(results.latenciesNs.size()));
      line.add("lat_p50_ms", static_cast<double>(percentile(results.latenciesNs, 0.50)) / kNsPerMs, 2);
      line.add("lat_p99_ms", static_cast<double>(percentile(results.latenciesNs, 0.99)) / kNsPerMs, 2);
      line.add("lat_max_ms", static_cast<double>(percentile(results.latenciesNs, 1.0)) / kNsPerMs, 2);
    }
    if (!results.wholeRunLatenciesNs.empty()) {
      line.add("whole_lat_p99_ms", static_cast<double>(percentile(results.wholeRunLatenciesNs, 0.99)) / kNsPerMs, 2);
      line.add("whole_lat_max_ms", static_cast<double>(percentile(results.wholeRunLatenciesNs, 1.0)) / kNsPerMs, 2);
    }
    line.add("lat_unmatched", static_cast<long long>(results.unmatchedBlocks));
    line.add("send_lag_max_ms", static_cast<double>(results.maxSendLagNs) / kNsPerMs, 2);
    if (options_.fullSpeed && results.fileCompleteNs > results.firstSendNs && results.firstSendNs > 0) {
      const double bytes = static_cast<double>(results.sides.empty() ? 0 : results.sides[0].bytesAccepted);
      // Decimal megabytes from the first send to the complete file: 640,000,000 bytes in 2 s give
      // 320.
      line.add("mb_per_s", bytes / 1e6 / (static_cast<double>(results.fileCompleteNs - results.firstSendNs) / 1e9));
    }
    if (status == "ok") addFileFigures(line, results);
    stopProcesses();
    std::cout << line.text() << std::endl;
    QCoreApplication::exit(0);
  }

  void addFileFigures(ResultLine& line, const AudioPump::Results& results) {
    std::int64_t sent = 0, held = 0, lost = 0;
    int missing = 0, wrong = 0, failures = 0;
    for (int side = 0; side < static_cast<int>(results.sides.size()); ++side) {
      const auto& result = results.sides[static_cast<std::size_t>(side)];
      if (!result.failure.empty()) ++failures;
      if (result.bytesAccepted == 0 && options_.fullSpeed) continue;  // the idle side of the call
      // A side compares against the bytes its connection accepted, not against a length computed
      // from the row's seconds, so a side that failed midway is judged by what it did send.
      const auto check = checkFile(outputPath(side), result.bytesAccepted, voices_, side % kVoices, byteForByte());
      sent += result.bytesAccepted;
      held += check.held;
      lost += check.lost;
      missing += check.found ? 0 : 1;
      wrong += check.wrong ? 1 : 0;
    }
    line.add("bytes_sent", static_cast<long long>(sent));
    line.add("bytes_in_files", static_cast<long long>(held));
    // Left out for encoded files, where it could only ever count missing files.
    if (byteForByte()) line.add("bytes_lost", static_cast<long long>(lost));
    line.add("files_missing", missing);
    line.add("files_wrong", wrong);
    line.add("send_failures", failures);
  }

  const RowOptions options_;
  // Declared before pump_, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the voices exist for the pump's whole life.
  const PcmVoices voices_;
  const int expectedSides_;
  std::unique_ptr<AudioPump> pump_;
  std::vector<pid_t> encoders_;
  CpuSample windowStart_, windowEnd_;
  ProcessReading loaded_;
  bool windowStarted_ = false, finished_ = false;
  int connectedSides_ = 0, failedSides_ = 0;
  std::int64_t allConnectedNs_ = 0;
  std::string firstFailure_;
  std::string stage_ = "start";
  int stageSeconds_ = 0;
  QTimer stageTimer_, budgetTimer_;
};

// The real recorder, fed by the load acting as the call client.
class RecorderRow : public Row {
 public:
  // Two sides per call, even for the microphone and odd for the other party; onRedirected() and
  // outputPath() both rely on this numbering.
  explicit RecorderRow(const RowOptions& options) : Row(options, options.calls * 2) {}

  void start() override {
    QDir().mkpath(QString::fromStdString(options_.workdir));
    program_ = options_.workdir + "/talvanne";
    filesDir_ = options_.workdir + "/files/";
    // QFile::copy() refuses to overwrite, so a copy left by an earlier run has to go first.
    QFile::remove(QString::fromStdString(program_));
    if (!QFile::copy(QString::fromStdString(options_.program), QString::fromStdString(program_)))
      return finish("cannot copy " + options_.program);
    QFile(QString::fromStdString(program_)).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), "load"));
    client_ = std::make_unique<CallClient>(
        *bus_, CallClient::Events{
                   [this](const QString&) {
                     QMetaObject::invokeMethod(this, [this] { onAttached(); }, Qt::QueuedConnection);
                   },
                   [this](int call, bool mic, int port) {
                     // The time is taken in the callback itself, so waiting in the event queue
                     // does not lengthen start_ms.
                     const std::int64_t atNs = AudioPump::nowNs();
                     QMetaObject::invokeMethod(this, [this, call, mic, port, atNs] { onRedirected(call, mic, port, atNs); },
                                               Qt::QueuedConnection);
                   },
               });
    // The client is on the bus before the recorder is spawned, so the recorder can find it from
    // its first moment. If publishing fails, no process has been started yet.
    if (const QString failure = client_->publish(); !failure.isEmpty()) return finish(failure.toStdString());

    // Anything but oggenc runs in mp3 mode, passthrough included, so passthrough files carry the
    // .mp3 ending too. The same word serves as the file extension that findFile() looks for.
    const std::string mode = options_.encoder == "oggenc" ? "ogg" : "mp3";
    extension_ = mode;
    SpawnOptions spawn;
    spawn.argv = options_.wrapper;
    spawn.argv.insert(spawn.argv.end(), {program_, mode});
    spawn.directory = options_.workdir;
    spawn.cpus = options_.cpus;
    spawn.logPath = options_.workdir + "/recorder.log";
    const char* path = std::getenv("PATH");
    // Programs in encoderPath win over those of the same name further along the PATH. The
    // offscreen platform lets Qt run without a display.
    spawn.environment = {"PATH=" + options_.encoderPath + ":" + (path ? path : "/usr/bin:/bin"),
                         "QT_QPA_PLATFORM=offscreen"};
    std::string failure;
    recorder_ = spawnProcess(spawn, failure);
    if (recorder_ < 0) return finish(failure);
    stage("attach", 30);
  }

 private:
  std::vector<pid_t> measuredProcesses() override { return {recorder_}; }
  std::int64_t commandsAnswered() override { return client_ ? client_->commandsAnswered() : 0; }

  void onAttached() {
    // Only the first attach counts; another one would add the calls and start the recordings a
    // second time.
    if (attached_ || finished_) return;
    attached_ = true;
    stage("settle after attach", 10);
    // Attached with no call: what the recorder costs by itself (its refresh and the client's polling), read
    // over the second before the calls come.
    QTimer::singleShot(options_.wrapper.empty() ? 500 : 4000, this, [this] { idleStart_ = sample(); });
    QTimer::singleShot(options_.wrapper.empty() ? 1500 : 5000, this, [this] {
      idleEnd_ = sample();
      // Read just before the first call is added, so the whole_ figures cover everything from
      // there to the last stop.
      baseline_ = readProcess(recorder_);
      for (int call = 0; call < options_.calls; ++call) client_->addCall(QStringLiteral("Load Caller %1").arg(call));
      // Taken after the calls are added and before they are announced, so start_ms does not
      // include adding them.
      startNs_ = AudioPump::nowNs();
      client_->setAllStatus(QStringLiteral("INPROGRESS"));
      stage("start " + std::to_string(options_.calls) + " recordings", 30 + 0.2 * options_.calls);
    });
  }

  void onRedirected(int call, bool mic, int port, std::int64_t atNs) {
    if (port == 0 || finished_) return;
    // Only the first redirection per expected side moves the end of the start-up; later ones would
    // stretch start_ms.
    if (++redirections_ <= expectedSides_) lastRedirectionNs_ = std::max(lastRedirectionNs_, atNs);
    const int side = call * 2 + (mic ? 0 : 1);
    // The watch is set before the side connects, so it is in place before the first byte can
    // arrive.
    if (watched(side)) pump_->watchFile(side, findFile(call, mic));
    pump_->connectSide(side, port, side % kVoices);
  }

  // Matches on the end of the name, because the time stamp in front is not known here. With no
  // match it returns a path that names the missing side instead of failing.
  std::string findFile(int call, bool mic) const {
    const QString suffix = QStringLiteral("-%1-%2.%3")
                               .arg(CallClient::idOf(call))
                               .arg(mic ? "mic" : "rec")
                               .arg(QString::fromStdString(extension_));
    const auto names = QDir(QString::fromStdString(filesDir_)).entryList(QDir::Files);
    for (const auto& name : names)
      if (name.endsWith(suffix)) return filesDir_ + name.toStdString();
    return filesDir_ + "missing" + suffix.toStdString();
  }

  // The directory is listed on the first call and kept in outputs_. That works because the files
  // are asked for only after the recorder has closed them.
  std::string outputPath(int side) override {
    if (outputs_.empty()) {
      for (const auto& name : QDir(QString::fromStdString(filesDir_)).entryList(QDir::Files)) {
        // <time stamp>-<id>-<mic|rec>.<ext>
        const auto parts = name.section('.', 0, 0).split('-');
        // Only the sides' files: a transcript's "<time stamp>-<id>-transcript.txt" is none.
        if (parts.size() != 3 || (parts[2] != QLatin1String("mic") && parts[2] != QLatin1String("rec"))) continue;
        // Ids count from 1 and calls from 0, which must stay the reverse of CallClient::idOf():
        // "<time stamp>-3-rec.mp3" is call 2 and therefore side 5.
        const int call = parts[1].toInt() - 1;
        outputs_[call * 2 + (parts[2] == QLatin1String("mic") ? 0 : 1)] = filesDir_ + name.toStdString();
      }
    }
    const auto found = outputs_.find(side);
    return found == outputs_.end() ? filesDir_ + "missing" : found->second;
  }

  void endCalls() override {
    client_->setAllStatus(QStringLiteral("FINISHED"));
    stage("stop " + std::to_string(options_.calls) + " recordings", 30 + 0.1 * options_.calls);
    waitForStop();
  }

  // Stopped: the recorder holds no output file open and has no encoder left.
  void waitForStop() {
    if (finished_) return;
    if (descriptorsUnder(recorder_, filesDir_) == 0 && descendantsOf(recorder_).empty()) {
      // Has to be read while the recorder still runs; finish() ends the process soon after.
      stopped_ = readProcess(recorder_);
      return finish("ok");
    }
    QTimer::singleShot(100, this, [this] { waitForStop(); });
  }

  void addOwnFigures(ResultLine& line) override {
    // The start-up: from the calls' INPROGRESS notifications until every side was redirected (the window
    // started each recording), and until every side's connection was taken.
    if (startNs_ > 0 && redirections_ >= expectedSides_)
      line.add("start_ms", static_cast<double>(lastRedirectionNs_ - startNs_) / kNsPerMs, 1);
    if (startNs_ > 0 && allConnectedNs() > 0)
      line.add("connected_ms", static_cast<double>(allConnectedNs() - startNs_) / kNsPerMs, 1);
    if (idleEnd_.timeNs > idleStart_.timeNs && idleStart_.timeNs > 0) {
      const double idleS = static_cast<double>(idleEnd_.timeNs - idleStart_.timeNs) / 1e9;
      line.add("idle_ms_per_s", static_cast<double>(idleEnd_.self.runNs - idleStart_.self.runNs) / kNsPerMs / idleS, 3);
      line.add("idle_wakeups_per_s",
               static_cast<double>(idleEnd_.self.timesScheduled - idleStart_.self.timesScheduled) / idleS, 0);
    }
    line.add("rss_base_kb", static_cast<long long>(baseline_.rssKb));
    line.add("threads_base", baseline_.threads);
    line.add("fds_base", baseline_.descriptors);
    if (stopped_.alive) {
      // From before the first call to after the last stop, start and stop included.
      line.add("whole_self_ms", static_cast<double>(stopped_.ownTicksNs - baseline_.ownTicksNs) / kNsPerMs, 0);
      line.add("whole_enc_ms", static_cast<double>(stopped_.childTicksNs - baseline_.childTicksNs) / kNsPerMs, 0);
    }
  }

  void stopProcesses() override {
    if (recorder_ > 0) endProcess(recorder_);
    recorder_ = -1;
    // client_ is created after bus_, so a client implies a connection; a row that failed before
    // that has no name to give back.
    if (client_) bus_->unregisterService(QStringLiteral("com.Skype.API"));
  }

  // Declared before client_, which is handed a reference to the connection, so the client is
  // destroyed first.
  std::unique_ptr<QDBusConnection> bus_;
  std::unique_ptr<CallClient> client_;
  std::string program_, filesDir_, extension_;
  pid_t recorder_ = -1;
  bool attached_ = false;
  std::int64_t startNs_ = 0, lastRedirectionNs_ = 0;
  int redirections_ = 0;
  ProcessReading baseline_, stopped_;
  CpuSample idleStart_, idleEnd_;
  std::map<int, std::string> outputs_;
};

// The plain pipeline a user could build by hand: per side, socat from a loopback listener into the encoder
// reading raw PCM, or straight into a file.
class PipelineRow : public Row {
 public:
  // Full speed measures a single stream, so one side is enough; otherwise there are two per call,
  // as in the recorder's row.
  explicit PipelineRow(const RowOptions& options) : Row(options, options.fullSpeed ? 1 : options.calls * 2) {}

  void start() override {
    QDir().mkpath(QString::fromStdString(options_.workdir));
    for (int side = 0; side < expectedSides_; ++side) {
      const int port = freeLoopbackPort();
      const std::string listener = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1";
      std::string out = options_.workdir + "/side-" + std::to_string(side);
      std::string target;
      if (options_.encoder == "lame") {
        out += ".mp3";
        // The input is raw PCM without a header, so the format is spelled out: 16 kHz, 16 bits,
        // mono, or 32000 bytes per second and side. lame takes the rate in kHz and oggenc in Hz.
        // socat splits the command at blanks itself, so workdir must not contain any.
        target = "EXEC:lame -r -s 16 --bitwidth 16 -m m -h - " + out;
      } else if (options_.encoder == "oggenc") {
        out += ".ogg";
        target = "EXEC:oggenc -r -R 16000 -C 1 -B 16 -q10 -o " + out + " -";
      } else {
        out += ".raw";
        target = "CREATE:" + out;
      }
      // Pushed once per side in order, so the index is the side number outputPath() looks up.
      outputs_.push_back(out);
      SpawnOptions spawn;
      // With -u socat copies only from the listener to the target, and the end of the connection
      // ends it.
      spawn.argv = {"socat", "-u", listener, target};
      spawn.directory = options_.workdir;
      spawn.cpus = options_.cpus;
      spawn.logPath = options_.workdir + "/socat.log";
      std::string failure;
      const pid_t pid = spawnProcess(spawn, failure);
      // Pipelines started before the failure are already in socats_, so finish() stops them.
      if (pid < 0) return finish(failure);
      socats_.push_back(pid);
      if (watched(side)) pump_->watchFile(side, out);  // socat creates it once its connection comes
      pump_->connectSide(side, port, side % kVoices);
    }
    stage("connect " + std::to_string(expectedSides_) + " pipelines", 30);
  }

 private:
  std::vector<pid_t> measuredProcesses() override {
    std::vector<pid_t> running;
    for (pid_t pid : socats_)
      if (pid > 0) running.push_back(pid);
    return running;
  }
  std::string outputPath(int side) override { return outputs_.at(static_cast<std::size_t>(side)); }

  void endCalls() override {
    stage("pipelines finish", 30);
    waitForExit();
  }

  void waitForExit() {
    if (finished_) return;
    bool all = true;
    for (pid_t& pid : socats_) {
      // A reaped process becomes 0 at once: its number may be given to another process, and
      // stopProcesses() must not signal that one. The loop does not stop at the first one still
      // running, so each pass reaps all that have ended.
      if (pid > 0 && reapIfEnded(pid)) pid = 0;
      all = all && pid == 0;
    }
    if (all) return finish("ok");
    QTimer::singleShot(50, this, [this] { waitForExit(); });
  }

  void stopProcesses() override {
    for (pid_t pid : socats_)
      if (pid > 0) endProcess(pid, 1000);
  }

  std::vector<pid_t> socats_;  // 0 once reaped
  std::vector<std::string> outputs_;
};

}  // namespace

void ResultLine::add(const std::string& key, const std::string& value) { fields_.emplace_back(key, value); }

// Fixed notation with the given decimals, so 12.34 with 1 becomes "12.3".
void ResultLine::add(const std::string& key, double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  fields_.emplace_back(key, text);
}

void ResultLine::add(const std::string& key, long long value) { fields_.emplace_back(key, std::to_string(value)); }

// Gives for example "row", a tab, "system=recorder", a tab, "calls=4". Nothing is escaped and
// repeated keys are not merged, so values must be free of tabs and line breaks before they are
// added.
std::string ResultLine::text() const {
  std::string line = "row";
  for (const auto& [key, value] : fields_) line += "\t" + key + "=" + value;
  return line;
}

void runRecorderRow(const RowOptions& options) {
  auto* row = new RecorderRow(options);
  // The application object owns the row and deletes it, so nobody has to keep the pointer.
  row->setParent(QCoreApplication::instance());
  // start() is put off until the loop runs, because it may call finish() right away and
  // QCoreApplication::exit() has no effect before exec().
  QTimer::singleShot(0, row, [row] { row->start(); });
}

void runPipelineRow(const RowOptions& options) {
  auto* row = new PipelineRow(options);
  row->setParent(QCoreApplication::instance());
  QTimer::singleShot(0, row, [row] { row->start(); });
}
