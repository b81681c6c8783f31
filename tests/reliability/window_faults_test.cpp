// Faults met by a running recorder window, on a private bus beside the simulated client: an encoder
// killed, the client killed and started again, the disk filling up, a data directory that cannot be
// written, encoders that never end, and hostile display names on screen.

#include "process_probe.h"
#include "standin_calls.h"
#include "window_harness.h"

#include "recording/call_state.h"
#include "recording/server_socket.h"
#include "support/loopback.h"
#include "support/audio_analysis.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/signal_process.h"

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <fstream>
#include <regex>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int Generous = 30000;  // ms: waits on a loaded machine

class WindowFaultTest : public testing::Test {
 protected:
  // The simulated client, then the window attached to it. With `automatic` the window records calls as
  // they go into progress; otherwise each test starts and stops recordings itself.
  void StartWith(const QStringList& phonesimArguments = {}, bool automatic = false) {
    phonesim = std::make_unique<PhonesimProcess>(bus.address(), phonesimArguments);
    window = &harness.Start({"mp3"});
    ASSERT_NE(window->Skype(), nullptr) << harness.LastLogLine();
    if (!automatic) window->Skype()->OnCallStatus = nullptr;
    ASSERT_FALSE(phonesim->waitForTrace(R"(^reply \S+ PROTOCOL 7)", Generous).empty()) << phonesim->standardError();
  }

  // A call in progress with a tone on each side, recorded; waits until the client streams both sides.
  TCallState* RecordCall(int id) {
    const std::string call = std::to_string(id);
    phonesim->send("call " + call + " INPROGRESS Caller " + call);
    phonesim->send("audio " + call + " mic tone 440");
    phonesim->send("audio " + call + " out tone 880");
    ICallPtr found;
    EXPECT_TRUE(pumpUntil([&] {
      const ICallCollectionPtr calls = window->Skype()->ActiveCalls();
      for (int i = 1; i <= calls->Count() && !found; ++i)
        if (calls->Item(i)->Id() == id) found = calls->Item(i);
      return found != nullptr;
    }, Generous));
    if (!found) return nullptr;
    window->StartRecording(found);
    EXPECT_FALSE(phonesim->waitForTrace("^audio open " + call + " mic ", Generous).empty());
    EXPECT_FALSE(phonesim->waitForTrace("^audio open " + call + " out ", Generous).empty());
    return window->FindCallState(id);
  }

  int LogLinesContaining(const std::string& part) const { return harness.LogLinesContaining(part); }

  bool Grows(const std::function<std::int64_t()>& count) {
    const std::int64_t before = count();
    return pumpUntil([&] { return count() > before; }, Generous);
  }

  PrivateBus bus;
  std::unique_ptr<PhonesimProcess> phonesim;
  WindowHarness harness;
  TfmTalvanne* window = nullptr;
};

// ---- One encoder killed mid-call ----

TEST_F(WindowFaultTest, AKilledEncoderIsLoggedOnceAndEverythingElseGoesOn) {
  StartWith();
  TCallState* first = RecordCall(17);
  TCallState* second = RecordCall(18);
  ASSERT_TRUE(first && second);
  // A second or more of audio in each file: the encoder writes its frames as it makes them, and a file of
  // its first frame or two is too short for a decoder to lock on.
  constexpr std::int64_t SomeFrames = 4096;
  ASSERT_TRUE(pumpUntil([&] { return first->MicBytes() >= SomeFrames && first->RecBytes() >= SomeFrames; }, Generous));

  // The first lame started is the mic side of call 17 (encoders start mic first, call by call).
  const std::vector<pid_t> encoders = probe::ChildrenNamed(getpid(), "lame");
  ASSERT_FALSE(encoders.empty());
  const pid_t victim = *std::min_element(encoders.begin(), encoders.end());
  ASSERT_TRUE(SignalProcess(victim, SIGKILL));

  const std::string micPath = first->Mic.file->Path();
  ASSERT_TRUE(pumpUntil([&] { return LogLinesContaining("ended unexpectedly") == 1; }, Generous));
  const std::string expected = "The encoder of file " + micPath + " ended unexpectedly: killed by signal 9 (SIGKILL)";
  EXPECT_EQ(LogLinesContaining(expected), 1) << harness.LastLogLine();

  // The file keeps what it had; the other side and the other recording go on.
  const std::int64_t kept = first->MicBytes();
  EXPECT_TRUE(Grows([&] { return first->RecBytes(); }));
  EXPECT_TRUE(Grows([&] { return second->MicBytes(); }));
  EXPECT_TRUE(Grows([&] { return second->RecBytes(); }));
  EXPECT_EQ(first->MicBytes(), kept);
  EXPECT_EQ(FileSize(micPath), kept);
  EXPECT_EQ(LogLinesContaining("ended unexpectedly"), 1);

  window->StopRecording(first);
  window->StopRecording(second);
  EXPECT_EQ(LogLinesContaining("ended unexpectedly"), 1);
  EXPECT_EQ(FileSize(micPath), kept);
  const auto audio = DecodeAudioFile(micPath);
  ASSERT_TRUE(audio) << "what the killed encoder wrote still decodes";
  EXPECT_GT(audio->seconds(), 0);
}

// ---- The client killed mid-call, and started again ----

TEST_F(WindowFaultTest, AKilledClientIsNotAvailableAndAClientStartedAgainIsAttachedAndRecorded) {
  StartWith({}, /*automatic=*/true);
  phonesim->send("call 17 RINGING Anna");
  phonesim->send("audio 17 mic tone 440");
  phonesim->send("status 17 INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return window->FindCallState(17) && window->FindCallState(17)->MicBytes() > 0; },
                        Generous));
  const std::string micPath = window->FindCallState(17)->Mic.file->Path();

  phonesim->kill();
  ASSERT_TRUE(pumpUntil([&] { return LogLinesContaining("Attatchment status: Not Available") == 1; }, Generous))
      << harness.LastLogLine();
  EXPECT_FALSE(window->pnMain->isEnabled());
  RunEventLoopFor(500);  // timer ticks while no client is there
  EXPECT_EQ(window->Calls().Count(), 1) << "the recording stays";
  const std::int64_t kept = window->FindCallState(17)->MicBytes();
  EXPECT_GT(kept, 0);

  phonesim = std::make_unique<PhonesimProcess>(bus.address());
  ASSERT_TRUE(pumpUntil([&] { return LogLinesContaining("Attatchment status: Success") == 2; }, Generous))
      << harness.LastLogLine();
  const auto lines = harness.LogLines();
  std::vector<std::string> attachment;
  for (const auto& line : lines)
    if (line.rfind("Attatchment status: ", 0) == 0) attachment.push_back(line.substr(20));
  ASSERT_GE(attachment.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(attachment.end() - 4, attachment.end()),
            (std::vector<std::string>{"Not Available", "Available", "Pending Authorization", "Success"}));
  EXPECT_TRUE(window->pnMain->isEnabled());

  phonesim->send("call 18 RINGING Bert");
  phonesim->send("audio 18 mic tone 660");
  phonesim->send("status 18 INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return window->FindCallState(18) && window->FindCallState(18)->MicBytes() > 0; },
                        Generous));
  EXPECT_EQ(window->FindCallState(17)->MicBytes(), kept);
  phonesim->send("status 18 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return !window->FindCallState(18); }, Generous));
  harness.window.reset();  // closing releases the recording of the call the client forgot
  EXPECT_GE(FileSize(micPath), kept) << "what was written stays; the encoder's last output follows";
  EXPECT_TRUE(DecodeAudioFile(micPath));
}

// ---- Stops and starts while the client is gone or has forgotten the call ----

using probe::Held;
using probe::HeldResources;

// While no client is there the panel takes no clicks; once a new client is attached, the recording of a
// call it never heard of is still stopped by a double-click.
TEST_F(WindowFaultTest, ADoubleClickOnACallTheRestartedClientForgotReleasesItAndKeepsItsFiles) {
  StartWith();
  window->show();
  const HeldResources before = Held();
  TCallState* record = RecordCall(17);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return record->MicBytes() > 0 && record->RecBytes() > 0; }, Generous));
  const std::string micPath = record->Mic.file->Path();
  const std::string recPath = record->Rec.file->Path();
  phonesim->kill();
  phonesim = std::make_unique<PhonesimProcess>(bus.address());
  ASSERT_TRUE(pumpUntil([&] { return LogLinesContaining("Attatchment status: Success") == 2; }, Generous))
      << harness.LastLogLine();
  ASSERT_EQ(window->Calls().Count(), 1);

  const QRect row = window->lvCalls->visualRect(window->lvCalls->model()->index(0, 1));
  QTest::mouseClick(window->lvCalls->viewport(), Qt::LeftButton, {}, row.center());
  QTest::mouseDClick(window->lvCalls->viewport(), Qt::LeftButton, {}, row.center());

  EXPECT_EQ(window->Calls().Count(), 0);
  EXPECT_EQ(window->lvCalls->model()->rowCount(), 0);
  EXPECT_EQ(LogLinesContaining("The audio devices of call 17 were not set back: Invalid call id"), 1)
      << harness.LastLogLine();
  EXPECT_TRUE(pumpUntil([&] { return Held() == before; }, Generous)) << Held() << " instead of " << before << "\n"
                                                                     << probe::Inventory(getpid());
  for (const std::string& path : {micPath, recPath}) {
    const auto audio = DecodeAudioFile(path);
    ASSERT_TRUE(audio) << path << " is complete";
    EXPECT_GT(audio->seconds(), 0) << path;
  }
}

// A call the client no longer knows (it was started again meanwhile) cannot be redirected: the start is
// undone, the log says why, and nothing of it stays behind.
TEST_F(WindowFaultTest, AStartTheClientRefusesLeavesNothingAndIsLogged) {
  StartWith();
  phonesim->send("call 17 INPROGRESS Anna");
  ASSERT_TRUE(pumpUntil([&] { return window->Skype()->ActiveCalls()->Count() == 1; }, Generous));
  const ICallPtr forgotten = window->Skype()->ActiveCalls()->Item(1);
  phonesim->kill();
  phonesim = std::make_unique<PhonesimProcess>(bus.address());
  ASSERT_TRUE(pumpUntil([&] { return LogLinesContaining("Attatchment status: Success") == 2; }, Generous));
  RunEventLoopFor(300);
  const HeldResources before = Held();

  window->Guard([&] { window->StartRecording(forgotten); });

  EXPECT_EQ(window->Calls().Count(), 0);
  EXPECT_EQ(window->lvCalls->model()->rowCount(), 0);
  EXPECT_EQ(harness.LastLogLine(), "Call 17 could not be recorded: Invalid call id");
  EXPECT_EQ(LogLinesContaining("Recording Call"), 0);
  EXPECT_TRUE(harness.reports.empty()) << "the report shows after the handler, from the event loop";
  ASSERT_TRUE(pumpUntil([&] { return !harness.reports.empty(); }, Generous));
  RunEventLoopFor(100);  // and no second one follows
  ASSERT_EQ(harness.reports.size(), 1u);
  EXPECT_EQ(harness.reports[0].message.toStdString(), "Invalid call id");
  EXPECT_TRUE(pumpUntil([&] { return Held() == before; }, Generous)) << Held() << " instead of " << before;
  EXPECT_TRUE(QDir(QString::fromStdString(harness.DataDir())).entryList(QDir::Files).isEmpty());
  const std::string redirect = R"(^command \S+ ALTER CALL 17 SET_CAPTURE_MIC PORT="\d+"$)";
  phonesim->waitForTrace(redirect, Generous);  // the trace is read from the event loop
  EXPECT_EQ(phonesim->traceMatching(redirect).size(), 1u);
}

// ---- The disk filling up ----

// A filesystem of the test's own for the data directory: a 256 KiB tmpfs when the test may mount one;
// otherwise a limit on the size of this process's files stands in for the full disk.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& directory) : FDirectory(directory) {
    QDir().mkpath(QString::fromStdString(directory));
    FMounted = geteuid() == 0 && mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
    if (FMounted) {
      // Ballast that leaves about 80 KiB free; removing it gives the space back.
      std::ofstream(Ballast(), std::ios::binary) << std::string(176 * 1024, 'b');
    } else {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{80 * 1024, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
  }
  ~SmallDisk() {
    if (FMounted) umount2(FDirectory.c_str(), MNT_DETACH);
    GiveSpaceBack();
  }
  void GiveSpaceBack() {
    if (FMounted) {
      std::remove(Ballast().c_str());
    } else {
      rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
  }
  bool Mounted() const { return FMounted; }

 private:
  std::string Ballast() const { return FDirectory + "ballast"; }
  std::string FDirectory;
  bool FMounted = false;
};

TEST_F(WindowFaultTest, AFullDiskIsLoggedOncePerFileAndWritingResumesWhenSpaceIsBack) {
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame", "exec cat");
  PathPrefix path(tools.path().toStdString());
  SmallDisk disk(harness.DataDir());
  if (!disk.Mounted()) std::cout << "[ note ] no tmpfs could be mounted: RLIMIT_FSIZE stands in for the full disk\n";
  StartWith({"--speed", "20"});
  TCallState* record = RecordCall(17);
  ASSERT_NE(record, nullptr);
  const std::string reason = disk.Mounted() ? "No space left on device" : "File too large";
  for (TRecordingSide* side : {&record->Mic, &record->Rec}) {
    const std::string line = "Cannot write file " + side->file->Path() + ": " + reason + "; audio is being lost";
    EXPECT_TRUE(pumpUntil([&] { return LogLinesContaining(line) == 1; }, Generous)) << harness.LastLogLine();
  }
  RunEventLoopFor(500);
  EXPECT_EQ(LogLinesContaining("Cannot write file"), 2);
  EXPECT_EQ(harness.window->Calls().Count(), 1);

  disk.GiveSpaceBack();
  EXPECT_TRUE(Grows([&] { return record->MicBytes(); })) << "later blocks are written again";
  EXPECT_TRUE(Grows([&] { return record->RecBytes(); }));
  phonesim->send("status 17 FINISHED");
  ASSERT_FALSE(phonesim->waitForTrace(R"(^audio close 17 out )", Generous).empty());
  window->StopRecording(record);
  EXPECT_EQ(LogLinesContaining("Cannot write file"), 2) << "one line per file";
  EXPECT_TRUE(harness.reports.empty());
}

// ---- A data directory that cannot be written ----

// Read-only for this process: a read-only bind mount over it for root (who ignores modes), mode 0500
// for anybody else.
class ReadOnlyDirectory {
 public:
  explicit ReadOnlyDirectory(const std::string& directory) : FDirectory(directory) {
    if (geteuid() == 0) {
      FMounted = mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                 mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    } else {
      chmod(directory.c_str(), 0500);
    }
  }
  ~ReadOnlyDirectory() {
    if (FMounted) umount2(FDirectory.c_str(), MNT_DETACH);
    chmod(FDirectory.c_str(), 0700);
  }
  bool Works() const { return geteuid() != 0 || FMounted; }

 private:
  std::string FDirectory;
  bool FMounted = false;
};

TEST_F(WindowFaultTest, AnUnwritableDataDirectoryIsReportedNamingTheFileAndLeavesNothingOpen) {
  StartWith();
  phonesim->send("call 17 INPROGRESS Anna");
  ASSERT_TRUE(pumpUntil([&] { return window->Skype()->ActiveCalls()->Count() == 1; }, Generous));
  const ICallPtr call = window->Skype()->ActiveCalls()->Item(1);
  ReadOnlyDirectory readOnly(harness.DataDir());
  if (!readOnly.Works()) GTEST_SKIP() << "a read-only bind mount could not be made";
  RunEventLoopFor(300);
  const int descriptors = probe::OwnDescriptors(getpid());
  const std::set<int> listening = probe::ListeningPorts(getpid());

  window->Guard([&] { window->StartRecording(call); });
  QCoreApplication::processEvents();  // the report shows from the event loop
  ASSERT_EQ(harness.reports.size(), 1u);
  const std::string message = harness.reports[0].message.toStdString();
  const std::regex expected("^Cannot create file " + std::regex_replace(harness.DataDir(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                            R"(\d{14}-17-mic\.mp3: (Read-only file system|Permission denied)$)");
  EXPECT_TRUE(std::regex_match(message, expected)) << message;
  EXPECT_EQ(window->Calls().Count(), 0);
  EXPECT_TRUE(pumpUntil([&] { return probe::OwnDescriptors(getpid()) == descriptors; }, Generous))
      << "open descriptors: " << probe::OwnDescriptors(getpid()) << " instead of " << descriptors << "\n"
      << probe::Inventory(getpid());
  EXPECT_EQ(probe::ListeningPorts(getpid()), listening);
  EXPECT_TRUE(phonesim->traceMatching(R"(^command \S+ ALTER CALL)").empty());
  EXPECT_TRUE(QDir(QString::fromStdString(harness.DataDir())).entryList(QDir::Files).isEmpty());
}

// ---- Encoders that never end ----

struct EndlessCase {
  const char* name;
  const char* script;  // after it has noted its process id in $PIDS
};
void PrintTo(const EndlessCase& c, std::ostream* out) { *out << c.name; }

class EndlessEncoderTest : public WindowFaultTest, public testing::WithParamInterface<EndlessCase> {};

// Kills the helpers that encoders left behind, listed one process id a line, however the test ends.
class HelperReaper {
 public:
  explicit HelperReaper(std::string list) : FList(std::move(list)) {}
  ~HelperReaper() {
    std::ifstream helpers(FList);
    for (pid_t pid; helpers >> pid;) SignalProcess(pid, SIGKILL);
  }
  HelperReaper(const HelperReaper&) = delete;
  HelperReaper& operator=(const HelperReaper&) = delete;

 private:
  std::string FList;
};

TEST_P(EndlessEncoderTest, StopReturnsAndTheProcessIsGone) {
  QTemporaryDir tools;
  const std::string pids = tools.filePath("pids").toStdString();
  const HelperReaper reaper(pids + ".helpers");
  WriteScript(tools.path().toStdString(), "lame",
              "echo $$ >> '" + pids + "'\n" + std::regex_replace(GetParam().script, std::regex("HELPERS"), pids + ".helpers"));
  PathPrefix path(tools.path().toStdString());
  StartWith();
  TCallState* record = RecordCall(17);
  ASSERT_NE(record, nullptr);
  RunEventLoopFor(1000);

  QElapsedTimer stopping;
  stopping.start();
  window->StopRecording(record);
  std::cout << "[ figure ] stopping a recording whose encoders " << GetParam().name << " took " << stopping.elapsed()
            << " ms\n";
  EXPECT_EQ(window->Calls().Count(), 0);
  std::ifstream list(pids);
  int encoders = 0;
  for (pid_t pid; list >> pid; ++encoders) EXPECT_FALSE(probe::ProcessExists(pid)) << "encoder " << pid;
  EXPECT_EQ(encoders, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, EndlessEncoderTest,
    testing::Values(EndlessCase{"read_nothing_and_never_end", "exec sleep 300"},
                    EndlessCase{"read_everything_and_never_end", "cat >/dev/null; exec sleep 300"},
                    EndlessCase{"ignore_TERM_and_never_end", "trap '' TERM HUP INT; cat >/dev/null; while :; do sleep 1; done"},
                    EndlessCase{"end_leaving_a_helper_on_the_output",
                                "setsid sleep 300 </dev/null & echo $! >> HELPERS; exec cat >/dev/null"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Stopping recordings whose client keeps sending ----

TEST(StopWithOpenConnections, TenRecordingsWhoseClientKeepsSendingStopPromptlyAndKeepWhatWasSent) {
  constexpr int Recordings = 10;
  constexpr std::size_t BlockBytes = 640;  // 20 ms of audio
  constexpr std::size_t WaveHeaderBytes = 44;
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame", "exec cat");  // each file: the header, then every byte taken
  PathPrefix path(tools.path().toStdString());
  std::vector<ICallPtr> calls;
  for (int i = 1; i <= Recordings; ++i) calls.push_back(std::make_shared<TNamedCall>(i, "Anna", QStringList()));
  WindowHarness harness;
  TfmTalvanne& window = harness.Start({"mp3"}, [&](QObject*) -> std::unique_ptr<ISkype> {
    return std::make_unique<TNamedCallsClient>(calls);
  });

  // Each side's connection, made by this test as the client, carries its own byte pattern.
  struct Connection {
    UniqueFd fd;
    std::string bytes;
    std::atomic<std::size_t> sent{0};
    std::string path;
  };
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<TCallState*> records;
  for (int i = 0; i < Recordings; ++i) {
    window.StartRecording(calls[i]);
    TCallState* record = window.FindCallState(i + 1);
    ASSERT_NE(record, nullptr) << harness.LastLogLine();
    records.push_back(record);
    for (TServerSocket* listener : {record->MicListener.get(), record->RecListener.get()}) {
      auto connection = std::make_unique<Connection>();
      connection->fd = ConnectToLoopback(listener->Port());
      ASSERT_TRUE(connection->fd);
      connection->bytes.resize(8 * 1024 * 1024);
      for (std::size_t k = 0; k < connection->bytes.size(); ++k)
        connection->bytes[k] = static_cast<char>((k * 5 + connections.size() * 31 + k / 509) & 0xFF);
      connection->path = (listener == record->MicListener.get() ? record->Mic : record->Rec).file->Path();
      connections.push_back(std::move(connection));
    }
  }
  ASSERT_TRUE(pumpUntil([&] {
    for (TCallState* record : records)
      if (record->MicListener->ConnectionCount() != 1 || record->RecListener->ConnectionCount() != 1) return false;
    return true;
  }, Generous));

  // The client sends in real time on every connection and keeps on sending until the recorder closes it.
  std::atomic<bool> ending{false};
  std::thread client([&] {
    auto due = std::chrono::steady_clock::now();
    while (!ending) {
      std::this_thread::sleep_until(due += std::chrono::milliseconds(20));
      for (const auto& connection : connections) {
        const std::size_t sent = connection->sent;
        if (sent + BlockBytes > connection->bytes.size()) continue;
        if (send(connection->fd.get(), connection->bytes.data() + sent, BlockBytes, MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(BlockBytes))
          connection->sent = sent + BlockBytes;
      }
    }
  });
  RunEventLoopFor(500);

  // The ten stops arrive at once, as ten finished calls would; the list's timer ticks whenever the
  // window's thread is free.
  int ticks = 0;
  QObject::connect(window.trmListUpdate, &QTimer::timeout, [&] { ++ticks; });
  std::vector<std::size_t> sentBefore(connections.size());
  qint64 stopMs = 0;
  for (int i = 0; i < Recordings; ++i) {
    QTimer::singleShot(0, &window, [&, i] {
      sentBefore[2 * i] = connections[2 * i]->sent;
      sentBefore[2 * i + 1] = connections[2 * i + 1]->sent;
      QElapsedTimer stopping;
      stopping.start();
      window.StopRecording(records[i]);
      stopMs += stopping.elapsed();
    });
  }
  RunEventLoopFor(1000);
  ending = true;
  client.join();
  std::cout << "[ figure ] " << Recordings << " recordings whose client keeps sending stopped in " << stopMs
            << " ms together; the 100 ms timer ticked " << ticks << " times in the second they came in\n";
  EXPECT_EQ(window.Calls().Count(), 0);

  std::size_t mostTakenAfter = 0;
  for (std::size_t k = 0; k < connections.size(); ++k) {
    SCOPED_TRACE(connections[k]->path);
    const std::string file = ReadFileBytes(connections[k]->path);
    ASSERT_GE(file.size(), WaveHeaderBytes + sentBefore[k]) << "what was sent before the stop is in the file";
    const std::size_t taken = file.size() - WaveHeaderBytes;
    EXPECT_EQ(file.compare(WaveHeaderBytes, taken, connections[k]->bytes, 0, taken), 0);
    mostTakenAfter = std::max(mostTakenAfter, taken - sentBefore[k]);
  }
  // A stop that waited for the client to fall quiet would take in what it went on sending meanwhile.
  std::cout << "[ figure ] at most " << mostTakenAfter << " bytes per side taken beyond what was sent before its stop\n";
  EXPECT_LE(mostTakenAfter, 4 * BlockBytes) << "the stop waited for more to arrive";
}

// ---- Hostile display names on screen ----

TEST(HostileDisplayNames, ShowAsPlainTextInThePickerAndTheRecordingsList) {
  const QString markup = QStringLiteral("<b>bold</b> <img src=\"x\"> <a href=\"file:///\">link</a> &amp; &lt;");
  const QString controls = QString::fromUtf16(u"line\nbreak\rreturn\ttab\x1b[31mred\x07" u"bell\u0085nel\u202Eevil\u2028sep");
  const QString huge(100'000, u'W');
  const std::vector<std::pair<QString, QStringList>> names = {
      {markup, {markup}}, {controls, {controls, QString()}}, {huge, {huge}}};
  std::vector<ICallPtr> calls;
  for (std::size_t i = 0; i < names.size(); ++i)
    calls.push_back(std::make_shared<TNamedCall>(int(i) + 1, names[i].first, names[i].second));

  WindowHarness harness;
  TfmTalvanne& window = harness.Start({"mp3"}, [&](QObject*) -> std::unique_ptr<ISkype> {
    return std::make_unique<TNamedCallsClient>(calls);
  });
  window.show();
  window.RefreshActiveCalls();
  for (const ICallPtr& call : calls) window.StartRecording(call);
  RunEventLoopFor(300);  // timer ticks rebuild the picker and paint the list

  ASSERT_EQ(window.clbActiveCalls->count(), 3);
  ASSERT_EQ(window.lvCalls->model()->rowCount(), 3);
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    const QString label = QString::fromStdString(window.GetConversationText(calls[row]));
    const QString picked = window.clbActiveCalls->item(row)->text();
    const QString listed = window.lvCalls->model()->data(window.lvCalls->model()->index(row, 1)).toString();
    // Both lists show one line of the same length, with no character that breaks the line or turns the
    // text around.
    for (const QString& shown : {picked, listed}) {
      EXPECT_EQ(shown.size(), label.size());
      for (const QChar c : shown) {
        EXPECT_FALSE(c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control ||
                     c == QChar(0x202E) || c == QChar(0x2028))
            << "U+" << std::hex << int(c.unicode());
      }
    }
    EXPECT_EQ(listed, picked);
  }
  // Markup stays text: the literal tags are what the rows show.
  EXPECT_TRUE(window.clbActiveCalls->item(0)->text().startsWith("<b>bold</b> <img"));
  EXPECT_EQ(window.clbActiveCalls->item(0)->data(Qt::DisplayRole).toString(), window.clbActiveCalls->item(0)->text());
  EXPECT_FALSE(window.grab().isNull());
  EXPECT_TRUE(harness.reports.empty());
}

}  // namespace
