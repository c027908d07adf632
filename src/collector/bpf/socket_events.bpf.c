// The kernel side of the engine's socket events: TCP state changes and UDP creations, binds,
// connects and releases of the engine's own network namespace, into one ring buffer. It observes
// only: every cgroup hook lets the operation through.

// The kernel's types come first: libbpf's headers and ours are written over them.
// clang-format off
#include "vmlinux.h"
// clang-format on

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "socket_events_abi.h"

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

char LICENSE[] SEC("license") = "GPL";

// The network namespace whose sockets count, set by the loader before the load.
const volatile __u64 engineNetnsCookie = 0;

// 4 MiB: about 43,000 events, several seconds of a busy machine between two reads.
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 22);
} events SEC(".maps");

// Events that found the ring full, read by the engine through the mapped .bss.
__u64 ringFull = 0;

// The task that made each UDP socket bind() has not bound yet, by socket cookie. A socket
// bound by its first send or connect passes no bind hook, and its release may run in
// another task (a child that inherited it, the last holder of a passed descriptor): this
// is how its owner is known. An entry goes at the bind or at the release, so the table
// holds the machine's live unbound UDP sockets; one that finds it full is counted.
struct UdpCreator {
  __u64 createdNs;
  __u32 tgid;
  char comm[16];
};
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 16384);
  __type(key, __u64);
  __type(value, struct UdpCreator);
} udpCreators SEC(".maps");

// UDP sockets made while udpCreators was full, read like ringFull.
__u64 creatorsFull = 0;

static __always_inline struct OstrelSocketEvent* reserveEvent(void) {
  struct OstrelSocketEvent* e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    __sync_fetch_and_add(&ringFull, 1);
    return 0;
  }
  __builtin_memset(e, 0, sizeof(*e));
  e->atNs = bpf_ktime_get_ns();
  e->tgid = bpf_get_current_pid_tgid() >> 32;
  bpf_get_current_comm(e->comm, sizeof(e->comm));
  return e;
}

// A socket's ports, addresses and device as the kernel holds them.
static __always_inline void readEnds(struct sock* sk, __u16 family, struct OstrelSocketEvent* e) {
  e->localPort = BPF_CORE_READ(sk, __sk_common.skc_num);
  e->remotePort = __builtin_bswap16(BPF_CORE_READ(sk, __sk_common.skc_dport));
  e->device = BPF_CORE_READ(sk, __sk_common.skc_bound_dev_if);
  if (family == AF_INET) {
    __u32 local = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    __u32 remote = BPF_CORE_READ(sk, __sk_common.skc_daddr);
    __builtin_memcpy(e->localAddr, &local, 4);
    __builtin_memcpy(e->remoteAddr, &remote, 4);
  } else {
    BPF_CORE_READ_INTO(&e->localAddr, sk, __sk_common.skc_v6_rcv_saddr);
    BPF_CORE_READ_INTO(&e->remoteAddr, sk, __sk_common.skc_v6_daddr);
  }
}

SEC("raw_tracepoint/inet_sock_set_state")
int onTcpState(struct bpf_raw_tracepoint_args* ctx) {
  struct sock* sk = (struct sock*)ctx->args[0];
  if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP) return 0;
  if (BPF_CORE_READ(sk, __sk_common.skc_net.net, net_cookie) != engineNetnsCookie) return 0;
  __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (family != AF_INET && family != AF_INET6) return 0;

  struct OstrelSocketEvent* e = reserveEvent();
  if (!e) return 0;
  e->kind = kOstrelTcpState;
  e->sock = (__u64)sk;
  e->family = family;
  e->oldState = (__u8)ctx->args[1];
  e->newState = (__u8)ctx->args[2];
  readEnds(sk, family, e);
  bpf_ringbuf_submit(e, 0);
  return 0;
}

SEC("cgroup/sock_create")
int onCreate(struct bpf_sock* ctx) {
  if (ctx->protocol != IPPROTO_UDP) return 1;
  if (bpf_get_netns_cookie(ctx) != engineNetnsCookie) return 1;
  struct UdpCreator creator = {};
  creator.createdNs = bpf_ktime_get_ns();
  creator.tgid = bpf_get_current_pid_tgid() >> 32;
  bpf_get_current_comm(creator.comm, sizeof(creator.comm));
  __u64 cookie = bpf_get_socket_cookie(ctx);
  if (bpf_map_update_elem(&udpCreators, &cookie, &creator, BPF_NOEXIST) != 0) {
    __sync_fetch_and_add(&creatorsFull, 1);
  }
  return 1;
}

static __always_inline void udpBound(struct bpf_sock* ctx, int ipv6) {
  if (ctx->protocol != IPPROTO_UDP) return;
  if (bpf_get_netns_cookie(ctx) != engineNetnsCookie) return;
  __u64 cookie = bpf_get_socket_cookie(ctx);
  // Its bind tells it, with the binding task; the release needs no more than its cookie.
  bpf_map_delete_elem(&udpCreators, &cookie);
  struct OstrelSocketEvent* e = reserveEvent();
  if (!e) return;
  e->kind = kOstrelUdpBound;
  e->sock = cookie;
  e->family = ipv6 ? AF_INET6 : AF_INET;
  e->localPort = ctx->src_port;
  if (ipv6) {
    __u32 addr[4] = {ctx->src_ip6[0], ctx->src_ip6[1], ctx->src_ip6[2], ctx->src_ip6[3]};
    __builtin_memcpy(e->localAddr, addr, 16);
  } else {
    __u32 addr = ctx->src_ip4;
    __builtin_memcpy(e->localAddr, &addr, 4);
  }
  bpf_ringbuf_submit(e, 0);
}

SEC("cgroup/post_bind4")
int onBind4(struct bpf_sock* ctx) {
  udpBound(ctx, 0);
  return 1;
}

SEC("cgroup/post_bind6")
int onBind6(struct bpf_sock* ctx) {
  udpBound(ctx, 1);
  return 1;
}

// A program that binds a UDP socket and connects it at once (a resolver picking a
// random port) is a client, not a listener: the connect tells which.
static __always_inline void udpConnecting(struct bpf_sock_addr* ctx, int ipv6) {
  if (ctx->protocol != IPPROTO_UDP) return;
  if (bpf_get_netns_cookie(ctx) != engineNetnsCookie) return;
  struct OstrelSocketEvent* e = reserveEvent();
  if (!e) return;
  e->kind = kOstrelUdpConnecting;
  e->sock = bpf_get_socket_cookie(ctx);
  e->family = ipv6 ? AF_INET6 : AF_INET;
  e->remotePort = __builtin_bswap16((__u16)ctx->user_port);
  if (ipv6) {
    __u32 addr[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    __builtin_memcpy(e->remoteAddr, addr, 16);
  } else {
    __u32 addr = ctx->user_ip4;
    __builtin_memcpy(e->remoteAddr, &addr, 4);
  }
  bpf_ringbuf_submit(e, 0);
}

SEC("cgroup/connect4")
int onConnect4(struct bpf_sock_addr* ctx) {
  udpConnecting(ctx, 0);
  return 1;
}

SEC("cgroup/connect6")
int onConnect6(struct bpf_sock_addr* ctx) {
  udpConnecting(ctx, 1);
  return 1;
}

// A UDP socket that bind() never bound: its ends as the kernel holds them at the release,
// read from the socket itself (the release hook's context offers no port).
static __always_inline void udpReleasedUnbound(struct bpf_sock* ctx, __u64 cookie, struct UdpCreator* creator) {
  struct sock* sk = (struct sock*)ctx;
  __u16 port = BPF_CORE_READ(sk, __sk_common.skc_num);
  if (port == 0) return;  // never sent nor connected: it had no endpoint
  struct OstrelSocketEvent* e = reserveEvent();
  if (!e) return;
  e->kind = kOstrelUdpReleasedUnbound;
  e->sock = cookie;
  e->createdNs = creator->createdNs;
  e->tgid = creator->tgid;
  __builtin_memcpy(e->comm, creator->comm, sizeof(e->comm));
  e->family = ctx->family;
  readEnds(sk, ctx->family, e);
  bpf_ringbuf_submit(e, 0);
}

SEC("cgroup/sock_release")
int onRelease(struct bpf_sock* ctx) {
  if (ctx->protocol != IPPROTO_UDP) return 1;
  if (bpf_get_netns_cookie(ctx) != engineNetnsCookie) return 1;
  __u64 cookie = bpf_get_socket_cookie(ctx);
  struct UdpCreator* creator = bpf_map_lookup_elem(&udpCreators, &cookie);
  if (creator) {
    udpReleasedUnbound(ctx, cookie, creator);
    bpf_map_delete_elem(&udpCreators, &cookie);
    return 1;
  }
  struct OstrelSocketEvent* e = reserveEvent();
  if (!e) return 1;
  e->kind = kOstrelUdpReleased;
  e->sock = cookie;
  e->family = ctx->family;
  bpf_ringbuf_submit(e, 0);
  return 1;
}
