#include "audio_sender.h"

#include "trace.h"

#include <QHostAddress>
#include <QtEndian>

#include <algorithm>
#include <array>

namespace {

constexpr int kPacingIntervalMs = 10;
// What may wait in a socket's buffer: a peer that reads slowly is not flooded, and at full speed the
// socket always has something to send.
constexpr qint64 kMaxPendingBytes = 32 * 1024;
// A sender that could not send for longer than this (the peer did not read) does not make up the time.
constexpr double kMaxLagNs = 1e9;
constexpr double kBlockNs = 20e6;

}  // namespace

QString SideName(Side side) { return side == Side::Mic ? QStringLiteral("mic") : QStringLiteral("out"); }

AudioPacer::AudioPacer(std::optional<double> speed) : speed_(speed) {
  clock_.start();
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(kPacingIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &AudioPacer::tick);
}

void AudioPacer::add(AudioSender* sender) {
  senders_.push_back(sender);
  if (!timer_.isActive()) timer_.start();
}

void AudioPacer::remove(AudioSender* sender) {
  std::erase(senders_, sender);
  if (senders_.empty()) timer_.stop();
}

void AudioPacer::tick() {
  const qint64 now = nowNs();
  for (AudioSender* sender : senders_) sender->pump(now);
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
  // channelBytesWritten, unlike bytesWritten, is emitted for every write, nested or not.
  connect(socket_.get(), &QTcpSocket::channelBytesWritten, this, [this](int, qint64 bytes) {
    acceptedBytes_ += bytes;
    if (pacer_.unlimited() && state_ == State::Open) pump(pacer_.nowNs());
  });
  // The recorder sends nothing; whatever comes is read and dropped so that it never piles up.
  connect(socket_.get(), &QTcpSocket::readyRead, this, [this] { socket_->readAll(); });
  socket_->connectToHost(QHostAddress::LocalHost, port_);
}

AudioSender::~AudioSender() { close(); }

QString AudioSender::traceHead(const QString& event) const {
  return QStringLiteral("audio %1 %2 %3 %4").arg(event).arg(callId_).arg(SideName(side_)).arg(port_);
}

void AudioSender::onConnected() {
  state_ = State::Open;
  trace::line(traceHead(QStringLiteral("open")));
  updatePacing();
}

void AudioSender::onError() {
  if (state_ == State::Ended) return;
  const bool wasOpen = state_ == State::Open;
  state_ = State::Ended;
  updatePacing();
  trace::line(traceHead(QStringLiteral("error")) + ' ' + socket_->errorString());
  if (wasOpen) trace::line(traceHead(QStringLiteral("close")) + ' ' + QString::number(acceptedBytes_));
  // The socket is inside its own signal here, so it is deleted once that has returned.
  socket_->disconnect(this);
  socket_->abort();
  socket_.release()->deleteLater();
}

void AudioSender::close() {
  if (state_ == State::Ended) return;
  const bool wasOpen = state_ == State::Open;
  state_ = State::Ended;
  updatePacing();
  if (wasOpen) {
    // Hand the kernel what it takes now; what it took is delivered after the close, the rest is dropped.
    disconnect(socket_.get(), &QTcpSocket::errorOccurred, this, nullptr);
    socket_->flush();
    trace::line(traceHead(QStringLiteral("close")) + ' ' + QString::number(acceptedBytes_));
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

void AudioSender::pump(qint64 nowNs) {
  if (!paced_) return;
  if (pacer_.unlimited()) {
    while (socket_->bytesToWrite() < kMaxPendingBytes) writeBlock();
    return;
  }
  // Blocks are due by elapsed time, not by timer ticks, so the long-run rate is exact.
  const double blockNs = kBlockNs / pacer_.speed();
  qint64 due = 1 + static_cast<qint64>(double(nowNs - scheduleStartNs_) / blockNs) - blocksSkipped_;
  if (double(due - blocksSent_) * blockNs > kMaxLagNs) {
    blocksSkipped_ += due - blocksSent_ - 1;
    due = blocksSent_ + 1;
  }
  while (blocksSent_ < due && socket_->bytesToWrite() < kMaxPendingBytes) {
    writeBlock();
    ++blocksSent_;
  }
}

void AudioSender::writeBlock() {
  std::array<std::int16_t, kBlockSamples> samples;
  produce_(samples);
  std::array<char, kBlockBytes> bytes;
  for (int i = 0; i < kBlockSamples; ++i) qToLittleEndian(samples[i], bytes.data() + 2 * i);
  socket_->write(bytes.data(), kBlockBytes);
}
