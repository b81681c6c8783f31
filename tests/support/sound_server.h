#pragma once
// A headless sound server of the test's own, PulseAudio or PipeWire (with WirePlumber and pipewire-pulse),
// each in a runtime folder and home of its own so that tests run in parallel. Both serve the PulseAudio
// protocol with the same devices: two speakers (null sinks), two microphone feeds (null sinks) and two
// microphones (real sources, remapped from the feeds' monitors), "speaker" and "microphone" the defaults.
// A tone played into a feed is what the microphone above it captures.
//
// Everything it started is stopped when it is destroyed, and dies with the test process.

#include "audio_analysis.h"
#include "private_bus.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

enum class SoundServerKind { PulseAudio, PipeWire };

// "PulseAudio" or "PipeWire", for test names and messages.
const char* SoundServerName(SoundServerKind kind);
inline std::ostream& operator<<(std::ostream& out, SoundServerKind kind) { return out << SoundServerName(kind); }

class SoundServer {
 public:
  static constexpr const char* kSpeaker = "speaker";
  static constexpr const char* kSecondSpeaker = "speaker2";
  static constexpr const char* kMicFeed = "micfeed";
  static constexpr const char* kSecondMicFeed = "micfeed2";
  static constexpr const char* kMicrophone = "microphone";
  static constexpr const char* kSecondMicrophone = "microphone2";

  // Whether PulseAudio's sinks are kept rendering in small blocks (a reader of low latency on every
  // monitor), or left idle as on a desktop where nothing else plays: an idle null sink renders in blocks
  // of about two seconds, and its monitor hands out the first sound of a stream late and at once.
  enum class Sinks { KeptWarm, Idle };

  // Starts the server and waits until its devices are there and deliver data; throws std::runtime_error
  // with the server's output when it does not come up.
  explicit SoundServer(SoundServerKind kind, Sinks sinks = Sinks::KeptWarm);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  SoundServerKind kind() const { return kind_; }
  // NAME=value entries that point a client of the PulseAudio protocol at this server and nowhere else.
  QStringList clientEnvironment() const;
  // The test's own environment with clientEnvironment() added.
  QProcessEnvironment processEnvironment() const;

  // Ends every process of the server at once, as a crash does.
  void kill();
  // Starts it again after kill(): the same runtime folder, the same devices.
  void start();

  // Runs pactl against this server; its standard output, or "" with *ok false when it fails.
  std::string pactl(const QStringList& arguments, bool* ok = nullptr) const;
  // Records this many seconds of a source (a monitor too) as 16 kHz mono.
  DecodedAudio record(const std::string& source, double seconds) const;
  // What the server's processes wrote, for a failure message.
  std::string log() const;

 private:
  void launch(const QString& program, const QStringList& arguments);
  void waitForDefaults();
  void keepMonitorsWarm();
  void fail(const std::string& what) const;

  SoundServerKind kind_;
  Sinks sinks_;
  QTemporaryDir dir_;
  QProcessEnvironment serverEnvironment_;
  std::unique_ptr<PrivateBus> bus_;  // PipeWire's own session bus: WirePlumber does not run without one
  std::vector<std::unique_ptr<QProcess>> processes_;
};
