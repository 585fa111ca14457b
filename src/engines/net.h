// The net engine's wire records and the pieces of its logic that need no
// socket: the multicast test, the datagram trailer and the drop count, the
// local socket path check. The engine itself is in net.cc.
#pragma once

#include <cstddef>
#include <cstdint>

// Protocol numbers, the values of the "protocol" option.
enum {
  KIV_TYPE_TCP = 1,
  KIV_TYPE_UDP = 2,
  KIV_TYPE_UNIX = 3,
  KIV_TYPE_TCP_V6 = 4,
  KIV_TYPE_UDP_V6 = 5,
};

#define KIV_LINK_OPEN_CLOSE_MAGIC 0x6C696E6BU
#define KIV_LINK_OPEN 0x98U
#define KIV_LINK_CLOSE 0x89U
#define KIV_UDP_SEQ_MAGIC 0x657375716E556563ULL

// The link-close message: both fields little-endian on the wire.
struct udp_close_msg {
  uint32_t magic;
  uint32_t cmd;
};
static_assert(sizeof(udp_close_msg) == 8);

// The trailer over the last 24 bytes of a datagram, little-endian fields.
struct udp_seq {
  uint64_t magic;
  uint64_t seq;
  uint64_t bs;
};
static_assert(sizeof(udp_seq) == 24);

// The 8 bytes of the link-open message (big-endian fields) and of the
// link-close message (little-endian fields).
void net_link_open_msg(unsigned char out[8]);
void net_link_close_msg(unsigned char out[8]);
bool net_is_link_close(const void* buf, size_t len);

// Whether the dotted name is an IPv4 multicast group (224.0.0.0 to
// 239.255.255.255).
bool net_is_multicast(const char* host);

// Writes the trailer {magic, seq, len} over the last 24 bytes of buf.
void net_stamp_seq(void* buf, size_t len, uint64_t seq);

// The receive side's view of datagram sequence numbers.
struct net_seq_state {
  uint64_t expected = 0;  // number expected next
  bool off = false;       // a trailer disagreed with its datagram's length
};
// Looks at the trailer of a datagram of len bytes in buf; the datagrams
// found missing (only when the number jumps ahead: a late or repeated
// datagram counts nothing).
uint64_t net_check_seq(net_seq_state* s, const void* buf, size_t len);

// The longest path a local socket can be bound to here.
size_t net_unix_path_max(void);
