#pragma once
// What a client program does around the protocol: reach the session bus, and end cleanly on a signal.

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

// The bus at DBUS_SESSION_BUS_ADDRESS, or the standard session bus without that variable.
QDBusConnection ConnectToSessionBus(const QString& connectionName);

// SIGINT and SIGTERM run `quit` from the event loop (the handler itself only writes a byte to a socket
// pair), once. SIGPIPE is ignored: a reader that went away must not end the program.
void QuitOnTerminationSignals(QObject* context, std::function<void()> quit);
