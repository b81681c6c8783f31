#pragma once
// Streaming one side of a call to the TCP port that the recorder named. All senders share one pacing
// timer, so that hundreds of calls at once cost one timer and no thread. A pacer either keeps the time
// itself (the simulated client's sound is made as it is sent) or follows its senders' producers (the
// bridge's sound comes from the sound server at the server's pace, and is sent as it comes).

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

enum class Side { Mic, Out };  // SET_CAPTURE_MIC, SET_OUTPUT
QString SideName(Side side);    // "mic", "out"

class AudioSender;

// The shared clock and timer. `speed` is how many times faster than real time audio is sent; none means
// as fast as each connection takes it.
class AudioPacer : public QObject {
 public:
  // Senders take what their producers have ready whenever pump() is called and, when it is not, every
  // `fallbackMs`; each writes it when its own input came (inputCame) or once its input has been silent a
  // while (silence still goes out when no input comes).
  struct FollowProducers {
    int fallbackMs;
  };

  explicit AudioPacer(std::optional<double> speed);
  explicit AudioPacer(FollowProducers follow);
  bool unlimited() const { return !speed_ && !follows_; }
  bool follows() const { return follows_; }
  double speed() const { return speed_.value_or(0.0); }
  qint64 nowNs() const { return clock_.nsecsElapsed(); }
  void add(AudioSender* sender);
  void remove(AudioSender* sender);
  // Every sender writes what is due or ready now; a following pacer's timer starts over.
  void pump();
  // The same, if the last pump of every sender is half a fallback's interval ago: one sender's input came
  // and that one was pumped; the others take theirs in the same wake-up, before the fallback would wake.
  void pumpIfStale();

 private:
  std::optional<double> speed_;
  bool follows_ = false;
  qint64 lastPumpNs_ = 0;
  QElapsedTimer clock_;
  QTimer timer_;
  std::vector<AudioSender*> senders_;  // the senders that are sending now
};

// One TCP connection carrying one side of one call. It connects at once; it sends while sending is on
// (the call is in progress) and keeps the connection while it is off (on hold). Every connection that
// opened is traced as closed exactly once, with the bytes the kernel accepted from it: those reach the
// peer after the close, unless the peer has gone.
class AudioSender : public QObject {
 public:
  // Fills the block and says true; a producer that a following pacer asks says false while no block is
  // ready yet, and leaves the block alone.
  using Producer = std::function<bool(std::span<std::int16_t>)>;
  static constexpr int kBlockSamples = 320;  // 20 ms at 16 kHz
  static constexpr int kBlockBytes = 2 * kBlockSamples;

  AudioSender(qint32 callId, Side side, quint16 port, Producer produce, AudioPacer& pacer);
  ~AudioSender() override;  // closes the connection if it is still there
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;

  quint16 port() const { return port_; }
  bool alive() const { return state_ != State::Ended; }  // connecting or open
  void setSending(bool sending);
  void close();
  // Writes the blocks that are due by now into the socket's buffer. It never writes to the network
  // itself and never ends the connection, so the pacer may call it for every sender in turn. Following
  // producers, what is ready is taken, and written with the producer's next input (or once it has been
  // silent a while).
  void pump(qint64 nowNs);
  // The producer's input came: following it, what is ready is written now.
  void inputCame(qint64 nowNs);

 private:
  enum class State { Connecting, Open, Ended };
  void pump(qint64 nowNs, bool inputCame);
  void onConnected();
  void onError();
  void updatePacing();
  // Up to `count` blocks in one write, fewer if the producer has no more ready; how many it wrote.
  qint64 writeBlocks(qint64 count);
  // Up to `count` blocks from the producer added to what waits to be written; how many.
  qint64 gatherBlocks(qint64 count);
  void writeGathered();
  qint64 acceptedBytes() const;  // by the kernel
  QString traceHead(const QString& event) const;

  qint32 callId_;
  Side side_;
  quint16 port_;
  Producer produce_;
  AudioPacer& pacer_;
  std::unique_ptr<QTcpSocket> socket_;
  State state_ = State::Connecting;
  bool sending_ = false;
  bool paced_ = false;  // registered with the pacer
  bool writeFailed_ = false;
  qint64 queuedBytes_ = 0;  // given to the socket
  std::vector<char> outgoing_;  // the blocks of one write
  qint64 gathered_ = 0;         // blocks in it, not written yet
  qint64 lastWriteNs_ = 0;
  // The schedule of the current run of sending: block n is due at start + n block times.
  qint64 scheduleStartNs_ = 0;
  qint64 blocksSent_ = 0;
  qint64 blocksSkipped_ = 0;
};
