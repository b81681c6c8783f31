#include "redirected_side.h"

#include "call_directory.h"

#include <QSet>

bool IsActiveStatus(const QString& word) {
  static const QSet<QString> active{"ROUTING", "EARLYMEDIA", "RINGING",   "INPROGRESS",
                                    "ONHOLD",  "LOCALHOLD",  "REMOTEHOLD", "TRANSFERRING"};
  return active.contains(word);
}

bool IsHoldStatus(const QString& word) {
  return word == u"ONHOLD" || word == u"LOCALHOLD" || word == u"REMOTEHOLD";
}

RedirectedSide::RedirectedSide(qint32 callId, Side side, AudioSender::Producer produce, AudioPacer& pacer)
    : callId_(callId), side_(side), produce_(std::move(produce)), pacer_(pacer) {}

void RedirectedSide::redirect(std::optional<quint16> port, const QString& status) {
  if (port && sender_ && sender_->alive() && sender_->port() == *port) return;
  port_ = port;
  sender_.reset();  // closes it, traced
  follow(status);
}

void RedirectedSide::follow(const QString& status) {
  const bool inProgress = status == u"INPROGRESS";
  const bool connectionKept = sender_ && sender_->alive() && IsHoldStatus(status);
  if (!port_ || (!inProgress && !connectionKept)) {
    sender_.reset();
    return;
  }
  if (inProgress && !(sender_ && sender_->alive()))
    sender_ = std::make_unique<AudioSender>(callId_, side_, *port_, produce_, pacer_);
  sender_->setSending(inProgress);
}

void RedirectedSide::close() { sender_.reset(); }

void RedirectedSide::inputCame() {
  if (sender_) sender_->inputCame(pacer_.nowNs());
}
