#include "readiness/readiness_views.h"

#include "readiness/recording_readiness.h"

#include <QWidget>

#include <algorithm>

ReadinessViews::ReadinessViews(RecordingReadiness& readiness, QWidget& window, AppSettings& settings, QObject* parent)
    : QObject(parent), readiness_(readiness), window_(window), settings_(settings), caption_(window.windowTitle()),
      notices_(this) {
  sinceStart_.start();
  lasting_.setSingleShot(true);
  lasting_.setTimerType(Qt::PreciseTimer);  // a coarse one fires up to 5 % early: a notice before the state lasted
  connect(&lasting_, &QTimer::timeout, this, &ReadinessViews::lasted);
  connect(&readiness_, &RecordingReadiness::changed, this, &ReadinessViews::update);
  update();
}

void ReadinessViews::update() {
  const QString& problem = readiness_.problem();
  if (readiness_.canRecord())
    window_.setWindowTitle(caption_);
  else if (!problem.isEmpty())
    window_.setWindowTitle(caption_ + tr(" \u2014 not recording: %1").arg(problem));
  else
    window_.setWindowTitle(caption_ + tr(" \u2014 paused: calls are not recorded by themselves"));

  if (!problem.isEmpty()) {
    if (problem != shownProblem_) lasting_.start(std::max<qint64>(LastingMs, StartQuietMs - sinceStart_.elapsed()));
    return;
  }
  lasting_.stop();
  if (shownProblem_.isEmpty()) return;
  shownProblem_.clear();
  if (!settings_.value(settings::notices)) return;
  DesktopNotices::Notice notice;
  notice.summary = tr("Talvanne records again");
  notice.body = tr("Calls are recorded again.");
  notice.replaces = shownNotice_;
  notices_.show(notice, [this](std::uint32_t id) { shownNotice_ = id; });
}

void ReadinessViews::lasted() {
  const QString& problem = readiness_.problem();
  if (problem.isEmpty() || problem == shownProblem_) return;
  shownProblem_ = problem;
  if (!settings_.value(settings::notices)) return;
  DesktopNotices::Notice notice;
  notice.summary = tr("Talvanne is not recording");
  notice.body = tr("Calls cannot be recorded now: %1.").arg(notices_.showsBodyMarkup() ? problem.toHtmlEscaped() : problem);
  notice.replaces = shownNotice_;
  notices_.show(notice, [this](std::uint32_t id) { shownNotice_ = id; });
}
