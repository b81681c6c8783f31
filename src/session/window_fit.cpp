#include "session/window_fit.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace {
// Long enough for a window manager under load to put its frame around the window (seen taking over 3 s
// on a busy machine); short enough that a person's own move afterwards is left alone. A window still off
// the screen by then is looked at a while longer.
constexpr int kSettleMs = 6000;
constexpr int kMostSettleMs = 30000;
constexpr int kFrameLookMs = 500;

class FirstShowFit final : public QObject {
 public:
  explicit FirstShowFit(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Show:
        if (!sinceShow_.isValid()) {
          sinceShow_.start();
          QTimer::singleShot(kSettleMs, this, [this] { settle(); });
        }
        fit();
        break;
      case QEvent::Move:
      case QEvent::Resize:
        if (sinceShow_.isValid()) fit();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  // The last fit, once the frame is on the screen: under load, a move can land where the window manager puts
  // the client rather than the frame (seen: the frame's top 18 pixels above the screen after 6 s).
  void settle() {
    if (!fit() && sinceShow_.elapsed() < kMostSettleMs) {
      QTimer::singleShot(kFrameLookMs, this, [this] { settle(); });
      return;
    }
    deleteLater();
  }

  // Returns whether the frame was on the screen already.
  bool fit() {
    const QRect frame = window_->frameGeometry();
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = window_->screen();
    if (!screen) return true;
    QRect available = screen->availableGeometry();
    // Scaled (2, or 1.5 at 144 dpi), the frame's margins reach Qt rounded to whole device-independent
    // pixels (a border of 1 pixel is half of one at scale 2): up to one more on each side may be the
    // window manager's.
    if (window_->devicePixelRatioF() != 1.0) available = available.marginsRemoved(QMargins(1, 1, 1, 1));
    const QRect fitted = FittedFrame(frame, available);
    if (fitted == frame) return true;
    const QRect client = window_->geometry();
    const QSize frameExtra = frame.size() - client.size();
    window_->resize((fitted.size() - frameExtra).expandedTo(QSize(1, 1)));
    window_->move(fitted.topLeft());  // a window's position is its frame's
    return false;
  }

  QWidget* window_;
  QElapsedTimer sinceShow_;
};
}  // namespace

QRect FittedFrame(const QRect& frame, const QRect& available) {
  if (available.isEmpty() || available.contains(frame)) return frame;
  const int width = std::min(frame.width(), available.width());
  const int height = std::min(frame.height(), available.height());
  const int left = std::clamp(frame.left(), available.left(), available.left() + available.width() - width);
  const int top = std::clamp(frame.top(), available.top(), available.top() + available.height() - height);
  return QRect(left, top, width, height);
}

void KeepOnScreenAtFirstShow(QWidget* window) { new FirstShowFit(window); }
