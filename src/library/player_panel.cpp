/*
 * Plays one local file at a time and keeps the buttons, slider and clock in step with it. play()
 * makes the media player on first use, hands it the file and enables the controls; from then on
 * the player's signals move the slider, the clock and the pause button's text, while the slider's
 * own signals go back to the player as seeks. The controls are disabled until play() and again
 * after stop(), so their handlers use player_ without a check.
 */
#include "library/player_panel.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QUrl>

#include <utility>

namespace {
// Minutes are not folded into hours: 65,000 ms gives "1:05" and 3,725,000 ms gives "62:05". Parts
// of a second are dropped.
QString ClockText(qint64 ms) {
  const qint64 seconds = ms / 1000;
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}
}  // namespace

PlayerPanel::PlayerPanel(QWidget* parent)
    : QWidget(parent),
      pause_(new QPushButton(tr("Pause"), this)),
      stop_(new QPushButton(tr("Stop"), this)),
      slider_(new QSlider(Qt::Horizontal, this)),
      position_(new QLabel(this)),
      playing_(new QLabel(this)) {
  pause_->setObjectName(QStringLiteral("pauseButton"));
  stop_->setObjectName(QStringLiteral("stopButton"));
  slider_->setObjectName(QStringLiteral("positionSlider"));
  position_->setObjectName(QStringLiteral("positionLabel"));
  slider_->setEnabled(false);
  pause_->setEnabled(false);
  stop_->setEnabled(false);
  // Room for two five-character clocks is kept from the start, so the slider does not shrink when
  // "9:59" becomes "10:00".
  position_->setMinimumWidth(position_->fontMetrics().horizontalAdvance(QStringLiteral("00:00 / 00:00")) + 8);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(playing_);
  layout->addWidget(pause_);
  layout->addWidget(stop_);
  layout->addWidget(slider_, 1);
  layout->addWidget(position_);
  showPosition();

  connect(pause_, &QPushButton::clicked, this, [this] {
    if (player_->playbackState() == QMediaPlayer::PlayingState)
      player_->pause();
    else
      player_->play();
  });
  connect(stop_, &QPushButton::clicked, this, &PlayerPanel::stop);
  // Dragging seeks as the slider moves; a click on the groove or a key moves it without a drag.
  connect(slider_, &QSlider::sliderMoved, this, [this](int value) { player_->setPosition(value); });
  connect(slider_, &QSlider::actionTriggered, this, [this](int action) {
    // At this signal the slider's position has moved but its value has not, so sliderPosition() is
    // the place asked for. Drags are left to sliderMoved, or they would seek twice.
    if (action != QAbstractSlider::SliderMove) player_->setPosition(slider_->sliderPosition());
  });
}

// Made at the first play: until then the recorder holds no connection to the sound server.
void PlayerPanel::makePlayer() {
  player_ = new QMediaPlayer(this);
  output_ = new QAudioOutput(this);
  player_->setAudioOutput(output_);
  connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 duration) {
    slider_->setRange(0, static_cast<int>(duration));
    showPosition();
  });
  connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
    // While the handle is held, playback must not pull it away. setValue() emits neither
    // sliderMoved nor actionTriggered, so following the playback does not seek.
    if (!slider_->isSliderDown()) slider_->setValue(static_cast<int>(position));
    showPosition();
  });
  connect(player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
    pause_->setText(state == QMediaPlayer::PlayingState ? tr("Pause") : tr("Play"));
  });
  // A file is sought once it is loaded: a position asked for before is not kept.
  connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
    // Zero means nothing to seek. The position is cleared as it is taken, so LoadedMedia followed
    // by BufferedMedia seeks once.
    if (seekOnceLoadedMs_ <= 0 || (status != QMediaPlayer::LoadedMedia && status != QMediaPlayer::BufferedMedia)) return;
    player_->setPosition(std::exchange(seekOnceLoadedMs_, 0));
  });
  connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& message) {
    emit failed(tr("%1 cannot be played: %2").arg(QFileInfo(file_).fileName(), message));
  });
}

void PlayerPanel::play(const QString& file, qint64 fromMs) {
  if (!player_) makePlayer();
  file_ = file;
  // Set before setSource(), whose status changes use it; this also replaces a position left by an
  // earlier file.
  seekOnceLoadedMs_ = fromMs;
  playing_->setText(QFileInfo(file).fileName());
  player_->setSource(QUrl::fromLocalFile(file));
  slider_->setEnabled(true);
  pause_->setEnabled(true);
  stop_->setEnabled(true);
  player_->play();
}

void PlayerPanel::stop() {
  // May be called before any play(), with no player yet. The empty source lets go of the file,
  // which the recordings window may be about to move to the trash.
  if (player_) {
    player_->stop();
    player_->setSource(QUrl());
  }
  file_.clear();
  playing_->clear();
  slider_->setValue(0);
  slider_->setEnabled(false);
  pause_->setEnabled(false);
  stop_->setEnabled(false);
  showPosition();
}

bool PlayerPanel::isPlaying() const { return player_ && player_->playbackState() == QMediaPlayer::PlayingState; }

void PlayerPanel::showPosition() {
  const qint64 position = player_ ? player_->position() : 0;
  const qint64 duration = player_ ? player_->duration() : 0;
  position_->setText(QStringLiteral("%1 / %2").arg(ClockText(position), ClockText(duration)));
}
