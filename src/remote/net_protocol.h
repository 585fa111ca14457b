// The client/server wire protocol: the 24-byte command header, fragments of at
// most 1024 payload bytes with a CRC-16 on header and payload, the command
// codes, the small payload records and reply tracking by tag.
//
// All integers on the wire are little-endian and written byte by byte at
// explicit offsets, so nothing here depends on the host's layout. The send and
// receive routines may be called from any thread; callers serialise writes to
// one socket themselves (the server's xmit lock, the client's single thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/gettime.h"

#define KIV_SERVER_VER 97
constexpr size_t KIV_NET_CMD_SIZE = 24;
constexpr size_t KIV_NET_CMD_CRC_SZ = 20;
constexpr size_t KIV_SERVER_MAX_FRAGMENT_PDU = 1024;
constexpr uint64_t KIV_SERVER_MAX_CMD_MB = 2048;
constexpr unsigned int KIV_NET_PORT = 8765;
// A request unanswered for this long is dropped by the client.
constexpr unsigned int KIV_NET_CLIENT_TIMEOUT = 5000;
// A peer that stops sending in the middle of a command, or stops reading
// what is sent to it, for this long is treated as gone, so that one stalled
// peer cannot hold a loop for ever.
constexpr int KIV_NET_STALL_MSEC = 10000;
// The largest job description (JOB, JOBLINE or LOAD_FILE payload) a server
// takes: room for a job file of thousands of sections, while a peer cannot
// make a connection process hold more than this for one command.
constexpr size_t KIV_NET_MAX_JOB_PDU = 4U << 20;

enum : uint32_t { KIV_NET_CMD_F_MORE = 1 };

enum {
  KIV_NET_CMD_QUIT = 1,
  KIV_NET_CMD_EXIT = 2,
  KIV_NET_CMD_JOB = 3,
  KIV_NET_CMD_JOBLINE = 4,
  KIV_NET_CMD_TEXT = 5,
  KIV_NET_CMD_TS = 6,
  KIV_NET_CMD_GS = 7,
  KIV_NET_CMD_SEND_ETA = 8,
  KIV_NET_CMD_ETA = 9,
  KIV_NET_CMD_PROBE = 10,
  KIV_NET_CMD_START = 11,
  KIV_NET_CMD_STOP = 12,
  KIV_NET_CMD_DU = 13,
  KIV_NET_CMD_SERVER_START = 14,
  KIV_NET_CMD_ADD_JOB = 15,
  KIV_NET_CMD_RUN = 16,
  KIV_NET_CMD_IOLOG = 17,
  KIV_NET_CMD_UPDATE_JOB = 18,
  KIV_NET_CMD_LOAD_FILE = 19,
  KIV_NET_CMD_VTRIGGER = 20,
  KIV_NET_CMD_SENDFILE = 21,
  KIV_NET_CMD_JOB_OPT = 22,
  KIV_NET_CMD_NR = 23,
};

enum { KIV_PROBE_FLAG_ZLIB = 1 };

// A received command: the header fields in host order and the joined payload
// of all its fragments, followed by one NUL byte that is not counted.
struct kiv_net_cmd {
  uint16_t version = 0;
  uint16_t opcode = 0;
  uint32_t flags = 0;
  uint64_t tag = 0;
  uint32_t pdu_len = 0;
  uint16_t cmd_crc16 = 0;
  uint16_t pdu_crc16 = 0;
  std::vector<uint8_t> payload;  // pdu_len + 1 bytes

  const uint8_t* pdu() const { return payload.data(); }
};

// One outstanding request. Its address is the tag sent on the wire; replies
// are matched by comparing tags with the addresses of the list's records, so
// a tag from the peer is never dereferenced.
struct kiv_net_cmd_reply {
  timespec ts;
  uint64_t saved_tag;
  uint32_t opcode;
};
using net_reply_list = std::vector<std::unique_ptr<kiv_net_cmd_reply>>;

// Set to stop every send and receive loop (server exit, client signal).
extern std::atomic<bool> exit_backend;
// How long a send or a receive in the middle of a command may make no
// progress before the connection counts as gone (KIV_NET_STALL_MSEC unless a
// server's time-out says otherwise). Set before connections are served.
extern int kiv_net_stall_msec;

const char* kiv_server_op(unsigned int op);

// Encodes a header (in host order, pdu_len of this fragment) into 24 wire
// bytes, computing cmd_crc16 over bytes 0 to 19 and pdu_crc16 over payload.
void kiv_net_cmd_encode(uint8_t* out, uint16_t opcode, uint32_t flags, uint64_t tag,
                        const void* payload, uint32_t pdu_len);

// 0 on success, non-zero when the connection failed or exit was asked.
int kiv_net_send_cmd(int fd, uint16_t opcode, const void* buf, size_t size, uint64_t* tagptr,
                     net_reply_list* list);
int kiv_net_send_simple_cmd(int sk, uint16_t opcode, uint64_t tag, net_reply_list* list);
int kiv_net_send_quit(int sk);
// As kiv_net_send_cmd with a fixed tag, but the last fragment carries flags:
// with KIV_NET_CMD_F_MORE the next call continues the same command.
int kiv_send_cmd_ext_pdu(int sk, uint16_t opcode, const void* buf, size_t size, uint64_t tag,
                         uint32_t flags);
// The next whole command, or null on a framing error, end of stream or exit.
// wait makes each read wait for all requested bytes (the socket is read until
// complete either way; a peer that stalls mid-command is dropped).
std::unique_ptr<kiv_net_cmd> kiv_net_recv_cmd(int sk, bool wait);
// As kiv_net_recv_cmd, for a peer that is not trusted: a command whose total
// payload would pass max_pdu(opcode) bytes is refused as soon as a header
// says so (before its bytes are read), and the whole command must arrive
// within timeout_msec.
std::unique_ptr<kiv_net_cmd> kiv_net_recv_cmd_bounded(int sk, size_t (*max_pdu)(uint16_t opcode),
                                                      int timeout_msec);

// An error that both the peer (while the log goes to it) and the local error
// stream should see.
void kiv_net_log_err_both(const char* msg);

// Removes and returns the outstanding request whose tag is tag; null if none.
std::unique_ptr<kiv_net_cmd_reply> kiv_net_take_reply(net_reply_list* list, uint64_t tag);

// --- little-endian fields at explicit offsets ---

static inline void put_u8(uint8_t* p, uint8_t v) { p[0] = v; }
static inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
static inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static inline uint16_t get_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
static inline uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
static inline uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
template <typename T>
static inline void load_u32(const uint8_t* p, T* dst) {
  *dst = static_cast<T>(get_u32(p));
}
template <typename T>
static inline void load_u64(const uint8_t* p, T* dst) {
  *dst = static_cast<T>(get_u64(p));
}
template <typename T>
static inline void put_u64s(uint8_t* p, const T* src, size_t n) {
  for (size_t i = 0; i < n; i++) put_u64(p + 8 * i, static_cast<uint64_t>(src[i]));
}
template <typename T>
static inline void get_u64s(const uint8_t* p, T* dst, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = static_cast<T>(get_u64(p + 8 * i));
}
template <typename T>
static inline void put_u32s(uint8_t* p, const T* src, size_t n) {
  for (size_t i = 0; i < n; i++) put_u32(p + 4 * i, static_cast<uint32_t>(src[i]));
}
template <typename T>
static inline void get_u32s(const uint8_t* p, T* dst, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = static_cast<T>(get_u32(p + 4 * i));
}

// Text into a fixed field of size bytes: cut to size - 1, NUL-filled. A null
// string is an empty field.
void put_str(uint8_t* p, size_t size, const char* s);
// A fixed text field into dst (dst_size bytes), always NUL-terminated even
// when the peer sent no NUL within the field.
void get_str_array(const uint8_t* p, size_t size, char* dst, size_t dst_size);
// A fixed text field as a new malloc'd string in *dst (the old one is freed);
// an empty field leaves *dst null.
void get_str(const uint8_t* p, size_t size, char** dst);

// A file name a peer sent, for a file in the working directory: 0 when it is
// a plain name (not empty, no "/", not "." or ".."), else -EINVAL.
int net_plain_file_name(const char* name);

// Floating point as a 64-bit IEEE 754 pattern built arithmetically.
uint64_t pack754(long double f, unsigned int bits, unsigned int expbits);
long double unpack754(uint64_t i, unsigned int bits, unsigned int expbits);
// A 16-byte slot: the pattern little-endian in the first 8 bytes, then zeros.
void put_fp(uint8_t* p, double v);
double get_fp(const uint8_t* p);

// --- small payload records ---

// A probe reply may go on after its 112 bytes with the server's wall clock
// (64-bit nanoseconds) at the time of the reply; a receiver of 112 bytes
// only knows no clock. RUN may carry a start time and SERVER_START the time
// the jobs started, both 64-bit nanoseconds of the server's wall clock
// (KIV_TIME_PDU_SIZE bytes).
enum {
  KIV_CLIENT_PROBE_PDU_SIZE = 136,
  KIV_PROBE_REPLY_PDU_SIZE = 112,
  KIV_PROBE_REPLY_CLOCK_SIZE = 120,
  KIV_TIME_PDU_SIZE = 8,
};
enum { KIV_START_PDU_SIZE = 8, KIV_END_PDU_SIZE = 8, KIV_TEXT_PDU_HDR = 24 };
enum { KIV_JOB_OPTION_SIZE = 200, KIV_SENDFILE_SIZE = 256, KIV_SENDFILE_REPLY_HDR = 8 };
enum { KIV_VTRIGGER_PDU_HDR = 2 };

struct cmd_probe_reply_pdu {
  char hostname[64];
  uint8_t bigendian;
  char kiv_version[32];
  uint8_t os;
  uint8_t arch;
  uint8_t bpp;
  uint32_t cpus;
  uint64_t flags;
  bool has_clock;  // the reply carries clock_ns
  int64_t clock_ns;
};
// With has_clock the reply is KIV_PROBE_REPLY_CLOCK_SIZE bytes, else
// KIV_PROBE_REPLY_PDU_SIZE.
void encode_probe_reply(const cmd_probe_reply_pdu& r, uint8_t out[KIV_PROBE_REPLY_CLOCK_SIZE]);
// -EINVAL when len is too short.
int decode_probe_reply(const uint8_t* p, size_t len, cmd_probe_reply_pdu* r);

// The job text payload: buf_len, client type, the text and its NUL.
std::vector<uint8_t> encode_job_pdu(const char* text, size_t buf_len, uint32_t client_type);
// The argument vector payload; -E2BIG when an argument or the count does not
// fit its 16-bit field.
int encode_line_pdu(const std::vector<std::string>& args, uint16_t client_type,
                    std::vector<uint8_t>* out);
// -EINVAL on a count or length that runs past len or a string without its
// NUL inside its length.
int decode_line_pdu(const uint8_t* p, size_t len, std::vector<std::string>* args,
                    uint16_t* client_type);
std::vector<uint8_t> encode_text_pdu(uint32_t level, const char* buf, size_t len);
// The text of a TEXT payload (cut to the bytes received); -EINVAL when short.
int decode_text_pdu(const uint8_t* p, size_t len, uint32_t* level, std::string* text);
