/*
 * Streams PCM over loopback TCP from one epoll thread and measures how long sent bytes take to
 * appear in an output file. Public calls queue closures that the loop runs, so sides_, results_
 * and the streaming state belong to that thread; the mutex guards just the task queue. The timer
 * drives connect retries, block scheduling, file polling and the check for the end, while socket
 * events finish connects and resume blocked sends. In real time a block moves from unaccepted to
 * awaitingFile to a recorded latency. Connects must have finished before startStreaming runs,
 * since it hands out start times to the sides connected then.
 */
#include "audio_pump.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kBlockNs = 20 * kMs;
constexpr std::int64_t kConnectRetryNs = 20 * kMs;
constexpr std::int64_t kConnectPatienceNs = 10'000 * kMs;
constexpr std::size_t kFullSpeedChunk = 256 * 1024;
// Epoll tags of sockets are side indexes, so these two sit at the top of the range where no index
// reaches.
constexpr std::uint64_t kTimerTag = ~0ULL, kWakeTag = ~0ULL - 1;

// The length of a WAVE header up to the data, or -1 while the file does not yet hold all of it.
std::int64_t waveHeaderLength(int fd, std::int64_t size) {
  unsigned char head[12];
  if (size < 12 || pread(fd, head, 12, 0) != 12) return -1;
  // A file that is not WAVE counts as raw PCM with no header, so its data starts at offset 0.
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return 0;
  std::int64_t offset = 12;
  while (offset + 8 <= size) {
    unsigned char chunk[8];
    if (pread(fd, chunk, 8, offset) != 8) return -1;
    // The data chunk's own length is not read, because the caller works out the data held from the
    // file size. With a 16-byte format chunk first, the walk goes from 12 to 12 + 8 + 16 = 36 and
    // returns 44.
    if (std::memcmp(chunk, "data", 4) == 0) return offset + 8;
    const std::uint32_t length = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | std::uint32_t(chunk[7]) << 24;
    // RIFF pads chunks of odd length with one byte that the length field leaves out.
    offset += 8 + length + (length & 1);
  }
  return -1;
}

}  // namespace

// State of one connection and its watched file. It is touched on the pump's thread, and by the
// destructor once that thread has been joined, so it has no lock.
struct AudioPump::Side {
  int index = 0, port = 0, voice = 0;
  int fd = -1;
  // connecting stays true while a refused side waits for its next attempt; finished is set by a
  // failure or by the end of a full-speed stream.
  bool connecting = false, connected = false, writableWanted = false, finished = false;
  std::int64_t connectDeadlineNs = 0, retryAtNs = 0;
  // Real time: the bytes due so far and those the socket took; the next block's due time.
  std::int64_t scheduled = 0, accepted = 0, blocksScheduled = 0, nextDueNs = 0;
  // endOffset is the stream position just past the block, so a block is through once the byte
  // count reaches it, however the socket split the data.
  struct Due { std::int64_t endOffset, dueNs; };
  std::deque<Due> unaccepted;
  // A watched file and the blocks that the socket took and the file does not yet hold.
  std::string filePath;  // opened once it exists
  int fileFd = -1;
  std::int64_t headerLength = -1;
  struct InFlight { std::int64_t endOffset, acceptedNs; bool afterWarmup; };
  std::deque<InFlight> awaitingFile;
  std::string failure;
};

std::int64_t AudioPump::nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// The thread starts last, once the epoll set, timer and wake descriptor it uses are in place.
AudioPump::AudioPump(const PcmVoices& voices, Pace pace, Events events)
    : voices_(voices), pace_(pace), events_(std::move(events)) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  itimerspec every{{0, 1'000'000}, {0, 1'000'000}};
  timerfd_settime(timer_, 0, &every, nullptr);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTimerTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev);
  ev.data.u64 = kWakeTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { run(); });
}

AudioPump::~AudioPump() {
  // stopping_ is set by a task on the loop's own thread, so it needs no atomic, and tasks posted
  // earlier still run before the loop ends.
  post([this] { stopping_ = true; });
  thread_.join();
  for (auto& side : sides_) {
    if (!side) continue;
    if (side->fd >= 0) close(side->fd);
    if (side->fileFd >= 0) close(side->fileFd);
  }
  close(wake_);
  close(timer_);
  close(epoll_);
}

// The task is queued before the eventfd is written, so a loop woken by the write finds it.
void AudioPump::post(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMutex_);
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void AudioPump::run() {
  std::vector<epoll_event> ready(1024);
  while (!stopping_) {
    const int n = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 100);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = ready[static_cast<std::size_t>(i)].data.u64;
      if (tag == kTimerTag) {
        // Reading resets the timer's readiness; without it epoll would report the timer again at
        // once. Ticks missed by a busy loop merge into one call, and onTimer catches up from the
        // clock.
        std::uint64_t expirations;
        (void)!read(timer_, &expirations, sizeof expirations);
        onTimer();
      } else if (tag == kWakeTag) {
        // The counter is cleared before the queue is taken. A task posted after the swap raises it
        // again, whereas clearing it afterwards could lose that wake-up.
        std::uint64_t count;
        (void)!read(wake_, &count, sizeof count);
        std::vector<std::function<void()>> tasks;
        {
          std::lock_guard lock(tasksMutex_);
          tasks.swap(tasks_);
        }
        // Tasks run outside the lock, so posting from inside a task does not deadlock.
        for (auto& task : tasks) task();
      } else if (tag < sides_.size() && sides_[tag]) {
        onSocketEvent(*sides_[tag], ready[static_cast<std::size_t>(i)].events);
      }
    }
  }
}

void AudioPump::connectSide(int index, int port, int voice) {
  post([this, index, port, voice] {
    if (static_cast<std::size_t>(index) >= sides_.size()) sides_.resize(static_cast<std::size_t>(index) + 1);
    auto& side = sides_[static_cast<std::size_t>(index)];
    // Reconnecting an index starts from fresh counters and an empty failure but carries the
    // watched path and open file over. Closing the old socket also takes it out of the epoll set.
    if (side && side->fd >= 0) close(side->fd);
    std::string keptPath = side ? side->filePath : std::string();
    const int keptFile = side ? side->fileFd : -1;
    side = std::make_unique<Side>();
    side->index = index;
    side->port = port;
    side->voice = voice;
    side->filePath = std::move(keptPath);
    side->fileFd = keptFile;
    side->connectDeadlineNs = nowNs() + kConnectPatienceNs;
    beginConnect(*side);
  });
}

void AudioPump::beginConnect(Side& side) {
  side.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The client hands over each block as it is produced; coalescing would add its own delay.
  const int on = 1;
  setsockopt(side.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(side.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The outcome of the non-blocking connect arrives as writability or an error, and connecting
  // makes onSocketEvent read it that way. An immediate failure is passed to the same handler.
  side.connecting = true;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = static_cast<std::uint64_t>(side.index);
  epoll_ctl(epoll_, EPOLL_CTL_ADD, side.fd, &ev);
  side.writableWanted = true;
  if (connect(side.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
    onSocketEvent(side, EPOLLERR);
}

void AudioPump::watchFile(int index, const std::string& path) {
  post([this, index, path] {
    if (static_cast<std::size_t>(index) >= sides_.size()) sides_.resize(static_cast<std::size_t>(index) + 1);
    auto& side = sides_[static_cast<std::size_t>(index)];
    if (!side) {
      side = std::make_unique<Side>();
      side->index = index;
    }
    if (side->fileFd >= 0) close(side->fileFd);
    side->filePath = path;
    // The open fails while the file does not exist yet; onTimer then tries again on each tick.
    side->fileFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  });
}

void AudioPump::startStreaming(double seconds, double warmupSeconds) {
  post([this, seconds, warmupSeconds] {
    // The start lies 50 ms ahead, so the first blocks fall due after this setup. A part of a block
    // at the end is dropped: 1.05 s gives 52 blocks.
    const std::int64_t start = nowNs() + 50 * kMs;
    const auto durationNs = static_cast<std::int64_t>(seconds * 1e9);
    blocksPerSide_ = durationNs / kBlockNs;
    streamEndNs_ = start + durationNs;
    warmupEndNs_ = start + static_cast<std::int64_t>(warmupSeconds * 1e9);
    std::int64_t connected = 0;
    for (auto& side : sides_)
      if (side && side->connected) ++connected;
    std::int64_t k = 0;
    for (auto& side : sides_) {
      if (!side || !side->connected) continue;
      // With four connected sides the first blocks fall due 0, 5, 10 and 15 ms after the start.
      // The division is reached just for a connected side, so the count is not zero there.
      side->nextDueNs = start + kBlockNs * k++ / connected;  // spread the sides over one block
      if (pace_ == Pace::FullSpeed && side->index == 0) setWritableInterest(*side, true);
    }
    streaming_ = true;
  });
}

// Files stay open and watched, so blocks already taken by a socket can still be matched after its
// connection closes.
void AudioPump::closeAll() {
  post([this] {
    for (auto& side : sides_) {
      if (!side || side->fd < 0) continue;
      epoll_ctl(epoll_, EPOLL_CTL_DEL, side->fd, nullptr);
      close(side->fd);
      side->fd = -1;
      side->connected = false;
    }
  });
}

// The task refers to a local promise, which is valid because this call blocks until the answer is
// set. Calling it from an event callback would deadlock, as the pump's thread would wait for
// itself.
AudioPump::Results AudioPump::results() {
  std::promise<Results> answer;
  auto future = answer.get_future();
  post([this, &answer] {
    Results copy = results_;
    for (auto& side : sides_) {
      const auto index = copy.sides.size();
      // Missing sides get an empty entry too, which keeps positions in the result equal to side
      // indexes.
      copy.sides.emplace_back();
      if (!side) continue;
      copy.sides[index].bytesAccepted = side->accepted;
      copy.sides[index].failure = side->failure;
      // The count is added to the copy and not to results_, so repeated calls do not add up the
      // same blocks.
      copy.unmatchedBlocks += static_cast<std::int64_t>(side->awaitingFile.size());
    }
    answer.set_value(std::move(copy));
  });
  return future.get();
}

void AudioPump::setWritableInterest(Side& side, bool wanted) {
  if (side.fd < 0 || side.writableWanted == wanted) return;
  epoll_event ev{};
  // Even with no events requested, epoll still reports errors and hang-ups, so an idle side
  // notices a broken connection.
  ev.events = wanted ? static_cast<std::uint32_t>(EPOLLOUT) : 0u;
  ev.data.u64 = static_cast<std::uint64_t>(side.index);
  epoll_ctl(epoll_, EPOLL_CTL_MOD, side.fd, &ev);
  side.writableWanted = wanted;
}

void AudioPump::fail(Side& side, const std::string& why) {
  // The first failure is kept, as later ones tend to be its consequences. Clearing connected below
  // also stops checkDone from waiting for this side.
  if (side.failure.empty()) side.failure = why;
  if (side.fd >= 0) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, side.fd, nullptr);
    close(side.fd);
    side.fd = -1;
  }
  side.connected = false;
  side.finished = true;
}

void AudioPump::onSocketEvent(Side& side, std::uint32_t events) {
  if (side.connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    if (events & EPOLLERR) getsockopt(side.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0 && !(events & EPOLLERR)) {
      side.connecting = false;
      side.connected = true;
      // An idle socket is nearly always writable, and level-triggered epoll would wake the loop
      // without pause if the interest stayed on.
      setWritableInterest(side, false);
      if (events_.sideConnected) events_.sideConnected(side.index, {});
      return;
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, side.fd, nullptr);
    close(side.fd);
    side.fd = -1;
    side.writableWanted = false;
    // Just a refusal is retried. The side keeps connecting set and has no descriptor, which
    // together with retryAtNs is what onTimer looks for.
    if (error == ECONNREFUSED && nowNs() < side.connectDeadlineNs) {
      side.retryAtNs = nowNs() + kConnectRetryNs;  // the listener may not be up yet
      return;
    }
    side.connecting = false;
    side.failure = std::string("connect: ") + std::strerror(error ? error : EIO);
    if (events_.sideConnected) events_.sideConnected(side.index, side.failure);
    return;
  }
  if (events & (EPOLLERR | EPOLLHUP)) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(side.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    fail(side, std::string("send: ") + std::strerror(error ? error : EPIPE));
    return;
  }
  if (events & EPOLLOUT) {
    if (pace_ == Pace::FullSpeed)
      sendFullSpeed(side, nowNs());
    else
      send(side, nowNs());
  }
}

void AudioPump::onTimer() {
  const std::int64_t now = nowNs();
  for (auto& owned : sides_) {
    if (!owned) continue;
    Side& side = *owned;
    if (side.fd < 0 && side.retryAtNs != 0 && now >= side.retryAtNs) {
      side.retryAtNs = 0;
      beginConnect(side);
    }
    if (streaming_ && side.connected && pace_ == Pace::RealTime) {
      // A late tick schedules each block it missed with its original due time. If 45 ms have
      // passed since the next block was due, the blocks at 0, 20 and 40 ms are queued and their
      // delay counts as send lag.
      while (side.blocksScheduled < blocksPerSide_ && side.nextDueNs <= now) {
        side.scheduled += static_cast<std::int64_t>(PcmVoices::kBlockBytes);
        side.unaccepted.push_back({side.scheduled, side.nextDueNs});
        ++side.blocksScheduled;
        side.nextDueNs += kBlockNs;
      }
      // When the socket is full, writableWanted is set and the EPOLLOUT event resumes the sending
      // instead.
      if (side.accepted < side.scheduled && !side.writableWanted) send(side, now);
    }
    // A full socket gives no writable event, so the timer makes sure that the stream ends on time.
    if (streaming_ && pace_ == Pace::FullSpeed && side.index == 0 && side.connected && now >= streamEndNs_)
      sendFullSpeed(side, now);  // ends the stream
    if (side.fileFd < 0 && !side.filePath.empty()) side.fileFd = open(side.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (side.fileFd >= 0) pollFile(side, now);
  }
  checkDone();
}

void AudioPump::send(Side& side, std::int64_t now) {
  while (side.accepted < side.scheduled) {
    iovec pieces[2];
    const int count = voices_.pieces(side.voice, side.accepted,
                                     static_cast<std::size_t>(side.scheduled - side.accepted), pieces);
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process. A partial send is normal, and the loop asks for pieces again from
    // the new offset.
    const ssize_t n = sendmsg(side.fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        setWritableInterest(side, true);
        return;
      }
      if (errno == EINTR) continue;
      fail(side, std::string("send: ") + std::strerror(errno));
      return;
    }
    side.accepted += n;
    accepted(side, now);
  }
  setWritableInterest(side, false);
}

void AudioPump::accepted(Side& side, std::int64_t now) {
  // Just whole blocks leave the queue: if two and a half blocks have been taken, two are popped
  // and the third waits for its last byte.
  while (!side.unaccepted.empty() && side.unaccepted.front().endOffset <= side.accepted) {
    const auto block = side.unaccepted.front();
    side.unaccepted.pop_front();
    results_.maxSendLagNs = std::max(results_.maxSendLagNs, now - block.dueNs);
    // The warm-up is judged by when the block was due, not by when the socket took it, so lag
    // cannot move a block out of the warm-up.
    if (!side.filePath.empty()) side.awaitingFile.push_back({block.endOffset, now, block.dueNs >= warmupEndNs_});
  }
}

void AudioPump::sendFullSpeed(Side& side, std::int64_t now) {
  if (side.finished) return;
  if (now >= streamEndNs_) {
    side.finished = true;
    setWritableInterest(side, false);
    results_.lastSendNs = now;
    return;
  }
  if (results_.firstSendNs == 0) results_.firstSendNs = now;
  // Sends until the socket is full, then returns; level-triggered epoll calls again when there is
  // room. No per-block records are made at this pace, so completion is judged by the byte total.
  for (;;) {
    iovec pieces[2];
    const int count = voices_.pieces(side.voice, side.accepted, kFullSpeedChunk, pieces);
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = sendmsg(side.fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail(side, std::string("send: ") + std::strerror(errno));
      return;
    }
    side.accepted += n;
  }
}

void AudioPump::pollFile(Side& side, std::int64_t now) {
  const bool fullSpeedTarget = pace_ == Pace::FullSpeed && side.index == 0;
  // Skips the file system calls when no block is waiting and no completion time is still to be
  // found.
  if (side.awaitingFile.empty() && !(fullSpeedTarget && side.finished && results_.fileCompleteNs == 0)) return;
  struct stat info;
  if (fstat(side.fileFd, &info) != 0) return;
  if (side.headerLength < 0) side.headerLength = waveHeaderLength(side.fileFd, info.st_size);
  if (side.headerLength < 0) return;
  // Bytes in the file are compared directly with stream offsets. With a 44-byte header and a size
  // of 1044, held is 1000: a block ending at 960 is timed now and one ending at 1280 waits.
  const std::int64_t held = info.st_size - side.headerLength;
  while (!side.awaitingFile.empty() && side.awaitingFile.front().endOffset <= held) {
    const auto& block = side.awaitingFile.front();
    results_.wholeRunLatenciesNs.push_back(now - block.acceptedNs);
    if (block.afterWarmup) results_.latenciesNs.push_back(now - block.acceptedNs);
    side.awaitingFile.pop_front();
  }
  if (fullSpeedTarget && side.finished && results_.fileCompleteNs == 0 && held >= side.accepted)
    results_.fileCompleteNs = now;
}

void AudioPump::checkDone() {
  if (!streaming_ || doneReported_) return;
  for (auto& side : sides_) {
    // Sides that failed or never connected do not hold up the end; with no side connected, the
    // stream counts as done at the first check.
    if (!side || !side->connected) continue;
    if (pace_ == Pace::FullSpeed) {
      if (side->index == 0 && !side->finished) return;
    } else if (side->blocksScheduled < blocksPerSide_ || side->accepted < side->scheduled) {
      return;
    }
  }
  doneReported_ = true;
  if (events_.streamingDone) events_.streamingDone();
}
