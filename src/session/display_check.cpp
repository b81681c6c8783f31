#include "session/display_check.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {
struct HeldMessage {
  QtMsgType type;
  QString category;
  QString text;
};

QtMessageHandler previousHandler = nullptr;
QList<HeldMessage>* heldMessages = nullptr;

QByteArray EnvironmentValue(const char* name) {
  const QByteArray value = qgetenv(name);
  return value.isEmpty() ? QByteArrayLiteral("unset") : value;
}

void HoldPlatformMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    // The reason is the platform's own first warning ("could not connect to display :5"), not the plugin
    // loader's that follows it.
    QString reason = heldMessages->isEmpty() ? QString() : heldMessages->first().text;
    for (const HeldMessage& held : *heldMessages)
      if (held.category != QLatin1String("qt.qpa.plugin")) {
        reason = held.text;
        break;
      }
    std::fprintf(stderr, "talvanne: the display cannot be opened (DISPLAY=%s, WAYLAND_DISPLAY=%s, QT_QPA_PLATFORM=%s)%s%s\n",
                 EnvironmentValue("DISPLAY").constData(), EnvironmentValue("WAYLAND_DISPLAY").constData(),
                 EnvironmentValue("QT_QPA_PLATFORM").constData(), reason.isEmpty() ? "" : ": ",
                 reason.simplified().toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
  }
  heldMessages->append({type, QString::fromLatin1(context.category ? context.category : ""), text});
}
}  // namespace

DisplayCheck::DisplayCheck() {
  heldMessages = new QList<HeldMessage>;
  previousHandler = qInstallMessageHandler(HoldPlatformMessages);
}

DisplayCheck::~DisplayCheck() {
  qInstallMessageHandler(previousHandler);
  for (const HeldMessage& held : *heldMessages) {
    const QByteArray category = held.category.toLatin1();
    const QMessageLogContext context(nullptr, 0, nullptr, category.isEmpty() ? nullptr : category.constData());
    qt_message_output(held.type, context, held.text);
  }
  delete heldMessages;
  heldMessages = nullptr;
}
