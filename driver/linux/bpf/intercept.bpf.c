// The kernel half of interception: tcx programs on the intercepted interface X and on the
// capture veth pair K/U. Frames never wait here; they are steered by their mark.
#include <linux/bpf.h>
#include <linux/pkt_cls.h>
#include <bpf/bpf_helpers.h>

#include "intercept_config.h"

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct intercept_config);
} lw_config SEC(".maps");

static __always_inline struct intercept_config* config(void) {
  __u32 key = 0;
  return bpf_map_lookup_elem(&lw_config, &key);
}

// A frame the daemon injected passes once, its mark cleared so that nothing behind us sees it;
// every other frame leaves the path towards K, marked with its direction.
static __always_inline int capture(struct __sk_buff* skb, __u32 direction) {
  struct intercept_config* c = config();
  // Not configured yet: fail open.
  if (!c || c->k_ifindex == 0) return TC_ACT_OK;
  if (skb->mark == c->injection_mark) {
    skb->mark = 0;
    return TC_ACT_OK;
  }
  if (!(c->capture & direction)) return TC_ACT_OK;
  skb->mark = direction == INTERCEPT_CAPTURE_OUTGOING ? c->outgoing_mark : c->incoming_mark;
  return bpf_redirect(c->k_ifindex, 0);
}

SEC("tc")
int x_egress(struct __sk_buff* skb) { return capture(skb, INTERCEPT_CAPTURE_OUTGOING); }

SEC("tc")
int x_ingress(struct __sk_buff* skb) { return capture(skb, INTERCEPT_CAPTURE_INCOMING); }

// What the daemon sends on U arrives here: only its injections go on, into X's receive path.
SEC("tc")
int k_ingress(struct __sk_buff* skb) {
  struct intercept_config* c = config();
  if (!c || c->x_ifindex == 0 || skb->mark != c->injection_mark) return TC_ACT_SHOT;
  return bpf_redirect(c->x_ifindex, BPF_F_INGRESS);
}

// U exists only for the daemon's packet sockets, which see frames before this runs.
SEC("tc")
int u_ingress(struct __sk_buff* skb) {
  (void)skb;
  return TC_ACT_SHOT;
}

// Only helpers open to any licence are used.
char LICENSE[] SEC("license") = "Proprietary";
