#pragma once
// One side of a call as the protocol redirects it: the port that ALTER ... PORT named, and the connection
// that carries the side there while the call is in progress. On hold the connection stays and sends
// nothing; any other status closes it.

#include "audio_sender.h"

#include <QString>

#include <memory>
#include <optional>

class RedirectedSide {
 public:
  RedirectedSide(qint32 callId, Side side, AudioSender::Producer produce, AudioPacer& pacer);

  // A port, or none to end the redirection. Setting the port that a live connection already uses changes
  // nothing; setting it again after that connection failed tries once more.
  void redirect(std::optional<quint16> port, const QString& status);
  // The call's status is now `status`.
  void follow(const QString& status);
  void close();  // the connection, if there is one (traced); the port is kept
  // New input came: what is due or ready now is written, without waiting for the pacer.
  void inputCame();
  bool sending() const { return sender_ && sender_->alive(); }

 private:
  qint32 callId_;
  Side side_;
  AudioSender::Producer produce_;
  AudioPacer& pacer_;
  std::optional<quint16> port_;
  std::unique_ptr<AudioSender> sender_;
};
