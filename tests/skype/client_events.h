#pragma once
// Records the events a TSkype raises, and whether one was raised while the test was inside an operation.

#include "skype/skype.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ClientEvents {
  explicit ClientEvents(TSkype& skype) {
    skype.OnAttachmentStatus = [this, &skype](ISkype* sender, TAttachmentStatus status) {
      senderWasComponent = senderWasComponent && sender == &skype;
      raisedInsideOperation = raisedInsideOperation || insideOperation;
      attachments.push_back(status);
    };
    skype.OnCallStatus = [this, &skype](ISkype* sender, const ICallPtr& call, TCallStatus status) {
      senderWasComponent = senderWasComponent && sender == &skype;
      raisedInsideOperation = raisedInsideOperation || insideOperation;
      calls.emplace_back(call->Id(), status);
      callObjects.push_back(call);
    };
    skype.OnError = [this](ISkype*, const QString& message) { errors.push_back(message.toStdString()); };
  }

  // Runs an operation of the component with the marker set.
  template <typename Operation>
  auto inside(Operation operation) {
    insideOperation = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{insideOperation};
    return operation();
  }

  std::vector<TAttachmentStatus> attachments;
  std::vector<std::pair<std::int32_t, TCallStatus>> calls;
  std::vector<ICallPtr> callObjects;
  std::vector<std::string> errors;
  bool insideOperation = false;
  bool raisedInsideOperation = false;
  bool senderWasComponent = true;
};
