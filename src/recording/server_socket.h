#pragma once
// The loopback listeners through which the call client delivers raw PCM: a small event-driven TCP server
// on the window's event loop. A listener accepts any number of connections from processes of the
// recorder's own user; each read event of a connection is handed to the listener's read handler, which
// takes what it wants with ReceiveBuf. After its first bytes a connection raises its read event only once
// it holds the listener's ready amount, or when it ends: a client that sends a block every 20 ms then
// wakes the recorder once per two blocks, say, instead of once per block. What waits below that amount is
// taken by ReadWaiting.

#include "audio/unique_fd.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

class TReadWatch;
class TCallState;
class TServerSocket;

// The user owning the other end of an accepted TCP connection on 127.0.0.1, asked of the kernel's socket
// diagnostics by the connection's two addresses (SO_PEERCRED tells nothing for TCP). Also known for an
// end that its process has closed while it still holds bytes not taken by us; nothing once it is only a
// TIME_WAIT entry, or cannot be found.
std::optional<uid_t> PeerUid(int fd);

// One accepted connection.
class TClientSocket {
 public:
  TClientSocket(TServerSocket* server, UniqueFd fd, bool reading);
  ~TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  // One receive of at most `length` bytes. Returns the count taken; 0 when the peer has closed the
  // connection, -1 when no data was ready. Either end of the connection closes it (it is freed later);
  // a failure other than "no data ready" also throws std::system_error.
  long ReceiveBuf(void* buffer, std::size_t length);
  bool Connected() const { return static_cast<bool>(FFd); }
  void SetReading(bool enabled);

 private:
  friend class TServerSocket;
  // As ReceiveBuf, but a failure only closes the connection and is returned in `error` (0: none).
  long Receive(void* buffer, std::size_t length, int& error);
  void Close();

  TServerSocket* FServer;
  UniqueFd FFd;
  std::unique_ptr<TReadWatch> FReadNotifier;
  bool FWaitsForReadyBytes = false;  // its first bytes are read: its read event waits for the ready amount
};

class TServerSocket : public QObject {
  Q_OBJECT
 public:
  using ClientReadHandler = std::function<void(TServerSocket* Sender, TClientSocket* Socket)>;

  // Opens a listener on 127.0.0.1 on a port the system chooses; throws std::system_error on failure.
  // Connections of other users are closed as they are accepted. `readyBytes`: what a connection holds
  // before its read event is raised (after its first bytes, which are raised at once).
  TServerSocket(TCallState* record, ClientReadHandler onClientRead, std::size_t readyBytes);
  ~TServerSocket() override;

  int Port() const { return FPort; }
  TCallState* Record() const { return FRecord; }
  int ConnectionCount() const { return static_cast<int>(FConnections.size()); }

  // Stops reading every connection, present and future, until ResumeReading. While nothing is read, TCP
  // holds the sender back.
  void PauseReading();
  void ResumeReading();
  bool ReadingPaused() const { return FPaused; }

  // Raises the read event of every connection that holds bytes but less than the ready amount (a client
  // that paused or sends slowly), unless reading is paused.
  void ReadWaiting();

  using DataHandler = std::function<void(const char* data, std::size_t length)>;
  // Reads every connection, including those not accepted yet, and hands what it receives to `push`,
  // paused or not, until each has nothing more ready (or has ended), `deadline` has passed or `byteLimit`
  // bytes have been taken. It takes only what the client has sent already: it waits only for bytes that
  // the peer's socket has sent and we have not received yet, never for the client to send more. Runs
  // without the event loop: no read event is raised meanwhile. Returns the bytes taken.
  std::size_t Drain(const DataHandler& push, std::chrono::steady_clock::time_point deadline, std::size_t byteLimit);

 private:
  friend class TClientSocket;
  void AcceptPending();
  void ConnectionClosed(TClientSocket* connection);
  void SetReading(bool enabled);

  TCallState* FRecord;
  ClientReadHandler FOnClientRead;
  const int FReadyBytes;
  UniqueFd FFd;
  int FPort = 0;
  std::unique_ptr<TReadWatch> FAcceptNotifier;
  QTimer FAcceptRetry;  // after a failed accept (e.g. out of descriptors), try again a little later
  std::vector<std::unique_ptr<TClientSocket>> FConnections;
  // Closed connections are freed from the event loop, never inside their own notifier's signal.
  std::vector<std::unique_ptr<TClientSocket>> FClosed;
  QTimer FFreeClosed;
  bool FPaused = false;
};
