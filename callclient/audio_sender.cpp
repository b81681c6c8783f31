#include "audio_sender.h"

#include "trace.h"

#include <QHostAddress>
#include <QtEndian>

#include <algorithm>
#include <array>

namespace {

constexpr int kPacingIntervalMs = 10;
// What may wait in a socket's own buffer when the kernel takes no more: a peer that reads slowly is not
// flooded.
constexpr qint64 kMaxPendingBytes = 32 * 1024;
constexpr qint64 kGatheredBlocks = kMaxPendingBytes / AudioSender::kBlockBytes;  // what one write holds at most
// At full speed: the kernel's send buffer of the connection, and what one round may write into it, so
// that one fast peer cannot hold up the others.
constexpr int kFullSpeedSendBuffer = 64 * 1024;
constexpr qint64 kFullSpeedBytesPerRound = 1024 * 1024;
// A sender that could not send for longer than this (the peer did not read) does not make up the time.
constexpr double kMaxLagNs = 1e9;
constexpr double kBlockNs = 20e6;
// A following sender writes when its own input came. Pumped for any other reason (another connection's
// input, the fallback) it takes what is ready but writes it only once its input has been silent this long:
// else every fragment would go out in two writes, each waking the peer and its encoder.
constexpr qint64 kSilentInputNs = 150'000'000;

}  // namespace

QString SideName(Side side) { return side == Side::Mic ? QStringLiteral("mic") : QStringLiteral("out"); }

AudioPacer::AudioPacer(std::optional<double> speed) : speed_(speed) {
  clock_.start();
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(kPacingIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &AudioPacer::pump);
}

AudioPacer::AudioPacer(FollowProducers follow) : follows_(true) {
  clock_.start();
  timer_.setInterval(follow.fallbackMs);
  connect(&timer_, &QTimer::timeout, this, &AudioPacer::pump);
}

void AudioPacer::add(AudioSender* sender) {
  senders_.push_back(sender);
  if (!timer_.isActive()) timer_.start();
}

void AudioPacer::remove(AudioSender* sender) {
  std::erase(senders_, sender);
  if (senders_.empty()) timer_.stop();
}

void AudioPacer::pump() {
  const qint64 now = nowNs();
  lastPumpNs_ = now;
  for (AudioSender* sender : senders_) sender->pump(now);
  if (follows_ && !senders_.empty()) timer_.start();
}

void AudioPacer::pumpIfStale() {
  if (nowNs() - lastPumpNs_ >= qint64(timer_.interval()) * 1'000'000 / 2) pump();
}

AudioSender::AudioSender(qint32 callId, Side side, quint16 port, Producer produce, AudioPacer& pacer)
    : callId_(callId),
      side_(side),
      port_(port),
      produce_(std::move(produce)),
      pacer_(pacer),
      socket_(std::make_unique<QTcpSocket>()) {
  connect(socket_.get(), &QTcpSocket::connected, this, &AudioSender::onConnected);
  connect(socket_.get(), &QTcpSocket::errorOccurred, this, &AudioSender::onError);
  // At full speed, the socket's buffer running dry means the kernel takes data again.
  if (pacer_.unlimited())
    connect(socket_.get(), &QTcpSocket::bytesWritten, this, [this] { pump(pacer_.nowNs()); });
  // The recorder sends nothing; whatever comes is read and dropped so that it never piles up.
  connect(socket_.get(), &QTcpSocket::readyRead, this, [this] { socket_->readAll(); });
  // Unbuffered: a write goes straight to the kernel, and only what it does not take waits in the socket.
  // With hundreds of connections this saves a write notification for every block.
  socket_->connectToHost(QHostAddress::LocalHost, port_, QIODevice::ReadWrite | QIODevice::Unbuffered);
}

AudioSender::~AudioSender() { close(); }

QString AudioSender::traceHead(const QString& event) const {
  return QStringLiteral("audio %1 %2 %3 %4").arg(event).arg(callId_).arg(SideName(side_)).arg(port_);
}

qint64 AudioSender::acceptedBytes() const { return queuedBytes_ - socket_->bytesToWrite(); }

void AudioSender::onConnected() {
  state_ = State::Open;
  if (pacer_.unlimited()) socket_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kFullSpeedSendBuffer);
  trace::line(traceHead(QStringLiteral("open")));
  updatePacing();
}

void AudioSender::onError() {
  if (state_ == State::Ended) return;
  const bool wasOpen = state_ == State::Open;
  const qint64 accepted = acceptedBytes();
  state_ = State::Ended;
  updatePacing();
  trace::line(traceHead(QStringLiteral("error")) + ' ' + socket_->errorString());
  if (wasOpen) trace::line(traceHead(QStringLiteral("close")) + ' ' + QString::number(accepted));
  // The socket is inside its own signal here, so it is deleted once that has returned.
  socket_->disconnect(this);
  socket_->abort();
  socket_.release()->deleteLater();
}

void AudioSender::close() {
  if (state_ == State::Ended) return;
  const bool wasOpen = state_ == State::Open;
  if (wasOpen) writeGathered();
  state_ = State::Ended;
  updatePacing();
  if (wasOpen) {
    // Hand the kernel what it takes now; what it took is delivered after the close, the rest is dropped.
    socket_->disconnect(this);
    socket_->flush();
    trace::line(traceHead(QStringLiteral("close")) + ' ' + QString::number(acceptedBytes()));
  }
  socket_->disconnect(this);
  socket_->abort();
  socket_.reset();
}

void AudioSender::setSending(bool sending) {
  if (sending == sending_) return;
  sending_ = sending;
  updatePacing();
}

void AudioSender::updatePacing() {
  const bool shouldPace = state_ == State::Open && sending_;
  if (shouldPace == paced_) return;
  paced_ = shouldPace;
  if (!paced_) {
    if (state_ == State::Open) writeGathered();  // a hold: what was ready goes before the pause
    pacer_.remove(this);
    return;
  }
  // A new run of sending (first, or after a hold) starts its schedule now, with its first block at once.
  scheduleStartNs_ = pacer_.nowNs();
  blocksSent_ = 0;
  blocksSkipped_ = 0;
  pacer_.add(this);
  pump(scheduleStartNs_);
}

void AudioSender::pump(qint64 nowNs) { pump(nowNs, false); }

void AudioSender::inputCame(qint64 nowNs) { pump(nowNs, true); }

void AudioSender::pump(qint64 nowNs, bool inputCame) {
  if (!paced_ || writeFailed_) return;
  if (pacer_.unlimited()) {
    // Until the kernel takes no more: then the socket keeps the rest of a block and says when it is sent.
    for (qint64 round = 0; round < kFullSpeedBytesPerRound && !writeFailed_ && socket_->bytesToWrite() == 0;
         round += kBlockBytes)
      writeBlocks(1);
    return;
  }
  if (pacer_.follows()) {
    // What is ready, as long as the peer keeps up; one that does not read loses what its producer skips.
    // More than one write holds (the backlog of a side sent from before the recorder came) goes out at
    // once, so that the producer is asked at every pump: the bridge's mix takes a reader that has not
    // asked for a while for a side on hold, and drops what it kept.
    while (!writeFailed_ && socket_->bytesToWrite() < kMaxPendingBytes) {
      gatherBlocks(kGatheredBlocks);
      const bool full = gathered_ == kGatheredBlocks;
      if (full || inputCame || nowNs - lastWriteNs_ >= kSilentInputNs) {
        writeGathered();
        lastWriteNs_ = nowNs;
      }
      if (!full) break;
    }
    return;
  }
  // Blocks are due by elapsed time, not by timer ticks, so the long-run rate is exact.
  const double blockNs = kBlockNs / pacer_.speed();
  qint64 due = 1 + static_cast<qint64>(double(nowNs - scheduleStartNs_) / blockNs) - blocksSkipped_;
  if (double(due - blocksSent_) * blockNs > kMaxLagNs) {
    blocksSkipped_ += due - blocksSent_ - 1;
    due = blocksSent_ + 1;
  }
  if (socket_->bytesToWrite() < kMaxPendingBytes) blocksSent_ += writeBlocks(due - blocksSent_);
}

qint64 AudioSender::writeBlocks(qint64 count) {
  const qint64 written = gatherBlocks(count);
  writeGathered();
  return written;
}

qint64 AudioSender::gatherBlocks(qint64 count) {
  if (writeFailed_) return 0;
  count = std::min<qint64>(count, kGatheredBlocks - gathered_);
  std::array<std::int16_t, kBlockSamples> samples;
  qint64 taken = 0;
  for (; taken < count && produce_(samples); ++taken, ++gathered_) {
    outgoing_.resize(std::size_t((gathered_ + 1) * kBlockBytes));  // keeps its capacity from round to round
    for (int i = 0; i < kBlockSamples; ++i) qToLittleEndian(samples[i], outgoing_.data() + gathered_ * kBlockBytes + 2 * i);
  }
  return taken;
}

void AudioSender::writeGathered() {
  if (gathered_ == 0 || writeFailed_) return;
  const qint64 bytes = gathered_ * kBlockBytes;
  gathered_ = 0;
  if (socket_->write(outgoing_.data(), bytes) < 0) {
    // An unbuffered socket reports a failed write only by its result. The error is handled once the
    // pacer is done with this round.
    writeFailed_ = true;
    QMetaObject::invokeMethod(this, &AudioSender::onError, Qt::QueuedConnection);
    return;
  }
  queuedBytes_ += bytes;
}
