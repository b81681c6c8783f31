#pragma once
// The call objects of the client component: each holds only what identifies it (a call id, a participant
// index, the ids or count it was given) and asks the call client for everything else when it is read.

#include "skype/dbus_client_link.h"
#include "skype/skype.h"

#include <cstdint>
#include <memory>
#include <vector>

ICallPtr makeDBusCall(std::int32_t id, std::weak_ptr<DBusClientLink> link);
ICallCollectionPtr makeDBusCallCollection(std::vector<std::int32_t> ids, std::weak_ptr<DBusClientLink> link);
