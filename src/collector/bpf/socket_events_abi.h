/* What the kernel side of the socket event source hands to user space through its ring
 * buffer. Plain C, read by the BPF program and by the engine alike; the includer brings
 * the fixed-width types (__u8 ... __u64): vmlinux.h in the program, <linux/types.h> in
 * the engine. */
#ifndef OSTREL_SOCKET_EVENTS_ABI_H
#define OSTREL_SOCKET_EVENTS_ABI_H

enum OstrelSocketEventKind {
  kOstrelTcpState = 1,      /* a TCP socket changed state (inet_sock_set_state) */
  kOstrelUdpBound = 2,      /* a UDP socket was bound (post_bind4/6) */
  kOstrelUdpReleased = 3,   /* a UDP socket was released (sock_release): only its cookie */
  kOstrelUdpConnecting = 4, /* a UDP socket is being connected (connect4/6): the remote end */
  /* a UDP socket released that bind() never bound (its first send or connect did): its ends,
   * and its creator as the owner (sock_create) */
  kOstrelUdpReleasedUnbound = 5
};

struct OstrelSocketEvent {
  __u64 atNs;      /* CLOCK_MONOTONIC, bpf_ktime_get_ns */
  __u64 createdNs; /* kOstrelUdpReleasedUnbound: when the socket was made; 0 otherwise */
  __u64 sock;      /* TCP: the kernel socket's address, UDP: its socket cookie; an identity only */
  __u32 tgid;      /* the task the kernel ran in: its process */
  __u32 device;    /* the interface the socket is bound to, 0 for none (TCP only) */
  __u8 kind;
  __u8 family; /* AF_INET or AF_INET6 */
  __u8 oldState;
  __u8 newState;   /* the kernel's TCP state numbers */
  __u16 localPort; /* host byte order */
  __u16 remotePort;
  __u8 localAddr[16];
  __u8 remoteAddr[16];
  char comm[16];
};

#endif
