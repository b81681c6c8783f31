#pragma once
// The audio side of the load: one thread with one epoll loop and one 1 ms timer for every connection.
// Each side connects to a port and sends the PCM of its voice, in 20 ms blocks at real time (blocks of
// different sides are spread over the 20 ms) or as fast as the socket takes it. For sides whose output
// file is watched, the size of that file is polled every millisecond to time each block from the moment
// the socket accepted its last byte until the file holds it.

#include "pcm.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AudioPump {
 public:
  enum class Pace { RealTime, FullSpeed };

  struct Events {  // called on the pump's thread
    std::function<void(int side, const std::string& failure)> sideConnected;  // failure empty: connected
    std::function<void()> streamingDone;  // every block of every side has been accepted by its socket
  };

  struct SideResult {
    std::int64_t bytesAccepted = 0;
    std::string failure;  // a send error, empty when none
  };

  struct Results {
    std::vector<SideResult> sides;
    std::vector<std::int64_t> latenciesNs;  // blocks of watched sides sent after the warm-up
    std::vector<std::int64_t> wholeRunLatenciesNs;  // every block of watched sides, the start included
    std::int64_t unmatchedBlocks = 0;       // watched blocks that never showed in their file
    std::int64_t maxSendLagNs = 0;          // longest wait of a due block for its socket to take it
    std::int64_t firstSendNs = 0, lastSendNs = 0, fileCompleteNs = 0;  // full speed: side 0
  };

  AudioPump(const PcmVoices& voices, Pace pace, Events events);
  ~AudioPump();
  AudioPump(const AudioPump&) = delete;
  AudioPump& operator=(const AudioPump&) = delete;

  // The following may be called from any thread; they take effect on the pump's thread in call order.
  void connectSide(int side, int port, int voice);  // a refused connection is retried for 10 s
  void watchFile(int side, const std::string& path);
  // Real time: every connected side sends `seconds` of audio; the latency of blocks due in the first
  // `warmupSeconds` is not kept. Full speed: side 0 sends for `seconds`, the others stay idle.
  void startStreaming(double seconds, double warmupSeconds);
  void closeAll();
  Results results();  // waits for the pump's thread

  static std::int64_t nowNs();

 private:
  struct Side;
  void post(std::function<void()> task);
  void run();
  void onTimer();
  void onSocketEvent(Side& side, std::uint32_t events);
  void beginConnect(Side& side);
  void send(Side& side, std::int64_t now);
  void sendFullSpeed(Side& side, std::int64_t now);
  void accepted(Side& side, std::int64_t now);
  void pollFile(Side& side, std::int64_t now);
  void setWritableInterest(Side& side, bool wanted);
  void fail(Side& side, const std::string& why);
  void checkDone();

  const PcmVoices& voices_;
  const Pace pace_;
  const Events events_;
  int epoll_ = -1, timer_ = -1, wake_ = -1;
  std::vector<std::unique_ptr<Side>> sides_;
  std::mutex tasksMutex_;
  std::vector<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool streaming_ = false, doneReported_ = false;
  std::int64_t blocksPerSide_ = 0, streamEndNs_ = 0, warmupEndNs_ = 0;
  Results results_;
  std::thread thread_;
};
