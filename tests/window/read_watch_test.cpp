// The read watches of the audio listeners and connections.

#include "recording/read_watch.h"
#include "support/phonesim_process.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A paused connection (reading held back while its encoder catches up) whose client resets it: epoll
// reports an error or a hang-up whatever it was asked to watch, so a watch that stayed in the set would
// wake the window's loop on every pass for as long as the pause lasts.
TEST(ReadWatch, APausedConnectionResetByItsClientLeavesTheLoopAsleep) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(connection, 0);

  int calls = 0;
  {
    TReadWatch watch(connection, [&] { ++calls; }, /*enabled=*/false);
    const linger abortive{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(client);  // a reset, not an orderly close

    int passes = 0;
    const auto counting = QObject::connect(QAbstractEventDispatcher::instance(),
                                           &QAbstractEventDispatcher::aboutToBlock, [&] { ++passes; });
    QEventLoop loop;  // one that sleeps between wake-ups, so that each wake-up is one pass
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(counting);
    EXPECT_EQ(calls, 0);
    EXPECT_LT(passes, 1000) << "the loop woke on every pass while the connection was paused";

    watch.setEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return calls > 0; })) << "once reading resumes, the reset is seen";
  }
  close(connection);
  close(listener);
}

}  // namespace
