#pragma once
// The user's sound server over the PulseAudio protocol (PulseAudio itself, or PipeWire's pipewire-pulse):
// the connection, kept up by trying again while the server is away, and the streams it has now.

#include "call_detector.h"
#include "paced_loop.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <map>
#include <vector>

struct pa_context;
struct pa_sink_input_info;
struct pa_source_output_info;
struct pa_source_info;
struct pa_client_info;

class SoundServer : public QObject {
  Q_OBJECT

 public:
  SoundServer();
  ~SoundServer() override;
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  void start();
  // The connection, while the server is there and its streams are known; else null.
  pa_context* context() const { return ready_ ? context_ : nullptr; }
  std::vector<StreamFacts> streams() const;
  // Someone was told that the bridge waits for the server: the connection is said when it comes.
  void sayWhenConnected() {
    if (!ready_) saidAbsent_ = true;
  }
  QString sourceName(std::uint32_t source) const;
  // A piece of a stream's audio was read (for a source: when its last sample was captured): how the
  // server hands it decides how often its connection is read.
  void handed(std::int64_t samples, std::optional<ServerPace::Time> soundedUntil) {
    loop_.handed(samples, soundedUntil);
  }
  // Recording streams more or fewer, and those of them that wait for the server's timing of their data
  // (until it comes, their pieces are placed by when they are read: the connection is read at once).
  void countStreams(int open, int untimed) {
    openStreams_ += open;
    untimedStreams_ += untimed;
    loop_.setRecording(openStreams_ > 0);
    awaitAnswers(0);
  }
  // When what is being read from the server happened (its reads are paced): for a stream that closed.
  ServerPace::Time happenedAt() const { return loop_.happenedAt(); }

 signals:
  void streamsChanged();  // also once when the streams are first known
  void lost();            // the server went away or refused: everything made on its connection is gone

 private:
  void connectNow();
  void dropConnection();
  void onStateChanged();
  void connectionEnded();  // failed, refused or gone: said once, dropped, tried again
  void onEvent(unsigned type, std::uint32_t index);
  void requestAll();
  // The server's answers to a list of all (its end said by `eol`), and to a question after one stream.
  template <typename Info, void (SoundServer::*take)(const Info&)>
  static void takeListed(pa_context*, const Info* info, int eol, void* self);
  template <typename Info, void (SoundServer::*take)(const Info&)>
  static void takeChanged(pa_context*, const Info* info, int eol, void* self);
  void listDone();
  void takeSinkInput(const pa_sink_input_info& info);
  void takeSourceOutput(const pa_source_output_info& info);
  void takeSource(const pa_source_info& info);
  void takeClient(const pa_client_info& info);
  void changed();
  void awaitAnswers(int change);

  PacedServerLoop loop_;
  pa_context* context_ = nullptr;
  bool ready_ = false;      // connected, and the first lists are in
  bool saidAbsent_ = false;  // so that it says once when the server is back
  int listsPending_ = 0;
  int answersPending_ = 0;  // to questions after one stream: read at once, not after the pace's quiet
  int openStreams_ = 0;
  int untimedStreams_ = 0;
  QTimer retry_;
  QTimer connectTimeout_;  // from the connect until the streams are known
  std::map<std::uint32_t, StreamFacts> playback_;  // by sink-input index
  std::map<std::uint32_t, StreamFacts> capture_;   // by source-output index
  struct Source {
    QString name;
    bool monitor = false;
  };
  std::map<std::uint32_t, Source> sources_;  // by index
  std::map<std::uint32_t, QString> clientPids_;  // by client index: the pid the server read, or empty
  QString ownProcessId_;
};
