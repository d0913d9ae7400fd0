#pragma once

#include "platform/Netlink.h"

namespace driver::daemon {

// What rtnetlink tells the daemon about one interface.
using LinkRecord = platform::LinkInfo;
using platform::ParseLinkMessage;

// True for an interface the daemon attaches to: Ethernet framing, not loopback and not one of its
// own capture veth ends.
bool IsEthernetLike(const LinkRecord& link);
// Up and with a working lower layer: the adapter is running.
bool IsRunning(const LinkRecord& link);

}  // namespace driver::daemon
