#include "session/window_fit.h"

#include <QElapsedTimer>
#include <QApplication>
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
// How long after its last change the window must have stayed on the screen: Qt takes its own move and
// resize for done at once, and the window manager's answer (a size it kept, say) comes later.
constexpr int kQuietAfterChangeMs = 1500;

// The frame's margins around a top-level window.
QMargins MarginsOf(const QWidget* window) {
  const QRect frame = window->frameGeometry(), client = window->geometry();
  return QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                  frame.bottom() - client.bottom());
}

// The margins the window's frame has or will have: its own once Qt knows them, else those of another framed
// window of the program, which the same window manager frames alike. (Under load Qt can go on taking a
// new window for unframed long after the window manager framed it: a fit to the whole screen then puts the
// frame's title above it.)
QMargins FrameMargins(const QWidget* window) {
  if (const QMargins own = MarginsOf(window); !own.isNull()) return own;
  for (const QWidget* other : QApplication::topLevelWidgets())
    if (other != window && other->isVisible())
      if (const QMargins margins = MarginsOf(other); !margins.isNull()) return margins;
  return {};
}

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
    const bool onScreen = fit();
    const bool changedLately = sinceChange_.isValid() && sinceChange_.elapsed() < kQuietAfterChangeMs;
    if ((!onScreen || changedLately) && sinceShow_.elapsed() < kMostSettleMs) {
      QTimer::singleShot(kFrameLookMs, this, [this] { settle(); });
      return;
    }
    deleteLater();
  }

  // Returns whether the frame was on the screen already.
  bool fit() {
    const QRect client = window_->geometry();
    const QMargins margins = FrameMargins(window_);
    const QRect frame = client.marginsAdded(margins);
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
    window_->resize(fitted.marginsRemoved(margins).size().expandedTo(QSize(1, 1)));
    // A window's position is its frame's, where Qt knows the frame; else it places the window itself.
    window_->move(MarginsOf(window_).isNull() ? fitted.marginsRemoved(margins).topLeft() : fitted.topLeft());
    sinceChange_.start();
    return false;
  }

  QWidget* window_;
  QElapsedTimer sinceShow_;
  QElapsedTimer sinceChange_;  // since the fit last moved or resized the window; invalid: it never did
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
