/*
 * Classifies rtnetlink link records by ARP type and interface flags, leaving out loopback, unnamed
 * links and the daemon's capture links.
 */
#include "driver/daemon/LinkMessages.h"

#include <linux/if.h>
#include <linux/if_arp.h>

#include "driver/linux/CaptureVeth.h"

namespace driver::daemon {

bool IsEthernetLike(const LinkRecord& link) {
  return link.Type == ARPHRD_ETHER && (link.Flags & IFF_LOOPBACK) == 0 && !link.Name.empty() &&
         !linux_binding::IsCaptureLinkName(link.Name);
}

bool IsRunning(const LinkRecord& link) { return (link.Flags & IFF_UP) != 0 && (link.Flags & IFF_RUNNING) != 0; }

}  // namespace driver::daemon
