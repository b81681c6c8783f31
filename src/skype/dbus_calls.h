#pragma once
// The call objects of the client component: each holds what identifies it (a call id, the ids it was
// given) and reads the rest from the component's copy; changing a device is sent to the client.

#include "skype/call_copy.h"
#include "skype/dbus_client_link.h"
#include "skype/skype.h"

#include <cstdint>
#include <memory>
#include <vector>

ICallPtr makeDBusCall(std::int32_t id, std::weak_ptr<DBusClientLink> link, std::weak_ptr<CallCopy> copy);
ICallCollectionPtr makeDBusCallCollection(std::shared_ptr<const std::vector<std::int32_t>> ids,
                                          std::weak_ptr<DBusClientLink> link, std::weak_ptr<CallCopy> copy);
