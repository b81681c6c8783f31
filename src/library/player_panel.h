#pragma once
// Plays one file of a call: the position as text and a slider that seeks. Qt Multimedia, to the
// desktop's default sound output.

#include <QWidget>

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QSlider;

class PlayerPanel : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerPanel(QWidget* parent = nullptr);

  // From `fromMs` into the file.
  void play(const QString& file, qint64 fromMs = 0);
  void stop();
  // The file playing or paused; empty when none.
  QString file() const { return file_; }
  bool isPlaying() const;

  QSlider* slider() const { return slider_; }
  QLabel* positionLabel() const { return position_; }
  QPushButton* pauseButton() const { return pause_; }

 signals:
  // Why a file could not be played, for the window's status line.
  void failed(const QString& message);

 private:
  void makePlayer();
  void showPosition();

  QMediaPlayer* player_ = nullptr;
  QAudioOutput* output_ = nullptr;
  QPushButton* pause_ = nullptr;
  QPushButton* stop_ = nullptr;
  QSlider* slider_ = nullptr;
  QLabel* position_ = nullptr;
  QLabel* playing_ = nullptr;
  QString file_;
  qint64 seekOnceLoadedMs_ = 0;
};
