#pragma once
// Calls and a call client that exist only in this process, for what the simulated client cannot offer:
// names no client protocol carries, and audio connections that the test makes itself.

#include "skype/skype.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// The client protocol carries no line breaks or C0 controls in a name, and the simulated client refuses
// them; a stand-in client offers such names, as a faulty or hostile client might. With `nameDelay` it
// answers the partner's name as late as a slow client does: the window's thread waits that long.
class TNamedCall final : public ICall {
 public:
  TNamedCall(std::int32_t id, QString partner, QStringList participants,
             std::chrono::milliseconds nameDelay = std::chrono::milliseconds(0))
      : FId(id), FPartner(std::move(partner)), FParticipants(std::move(participants)), FNameDelay(nameDelay) {}
  std::int32_t Id() override { return FId; }
  TCallStatus Status() override { return callstatus::InProgress; }
  QString PartnerDisplayName() override {
    ++NameQueries;
    std::this_thread::sleep_for(FNameDelay);
    return FPartner;
  }
  IParticipantCollectionPtr Participants() override {
    struct Participant final : IParticipant {
      explicit Participant(QString n) : name(std::move(n)) {}
      QString DisplayName() override { return name; }
      QString name;
    };
    struct Collection final : IParticipantCollection {
      explicit Collection(QStringList n) : names(std::move(n)) {}
      int Count() override { return static_cast<int>(names.size()); }
      IParticipantPtr Item(int index) override { return std::make_shared<Participant>(names.at(index - 1)); }
      QStringList names;
    };
    return std::make_shared<Collection>(FParticipants);
  }
  void SetCaptureMicDevice(TCallIoDeviceType, const QString&) override {}
  void SetOutputDevice(TCallIoDeviceType, const QString&) override {}

  std::atomic<int> NameQueries{0};  // begun so far, on any thread

 private:
  std::int32_t FId;
  QString FPartner;
  QStringList FParticipants;
  std::chrono::milliseconds FNameDelay;
};

class TNamedCallsClient final : public ISkype {
 public:
  explicit TNamedCallsClient(std::vector<ICallPtr> calls) : FCalls(std::move(calls)) {}
  void Attach(int, bool) override {}
  IConvertPtr Convert() override { return nullptr; }
  ICallCollectionPtr ActiveCalls() override {
    struct Collection final : ICallCollection {
      explicit Collection(std::vector<ICallPtr> c) : calls(std::move(c)) {}
      int Count() override { return static_cast<int>(calls.size()); }
      ICallPtr Item(int index) override { return calls.at(static_cast<std::size_t>(index - 1)); }
      std::vector<ICallPtr> calls;
    };
    return std::make_shared<Collection>(FCalls);
  }

 private:
  std::vector<ICallPtr> FCalls;
};
