// Shared by the BPF programs and the daemon: the one entry of the per-interface configuration
// map, written by user space before the programs are attached.
#ifndef LINKWARP_INTERCEPT_CONFIG_H
#define LINKWARP_INTERCEPT_CONFIG_H

#include <linux/types.h>

#define INTERCEPT_CAPTURE_OUTGOING 1u
#define INTERCEPT_CAPTURE_INCOMING 2u

struct intercept_config {
  __u32 x_ifindex;
  __u32 k_ifindex;
  __u32 injection_mark;
  __u32 outgoing_mark;
  __u32 incoming_mark;
  __u32 capture;  // INTERCEPT_CAPTURE_* bits; a direction not captured passes untouched
};

#endif
