/*
 * Moves commands over a socket and converts their payloads between structs and bytes. Sending goes
 * through send_fragments, which cuts a payload into pieces, and write_fragment, which puts a
 * header and its piece on the wire. Receiving goes through recv_cmd, which checks each header and
 * piece and joins them into one kiv_net_cmd. A sender that expects an answer queues a
 * kiv_net_cmd_reply whose address serves as the tag, and kiv_net_take_reply finds it again.
 * exit_backend and kiv_net_stall_msec are shared by both directions. The remaining functions
 * encode and decode strings, floating-point values and whole payloads at fixed offsets.
 */
#include "remote/net_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/debug.h"
#include "base/log.h"
#include "crc/crc16.h"

// Read between socket calls in both directions, so a wait already under way finishes before the
// flag is seen. Relaxed loads suffice because no other data is published through it.
std::atomic<bool> exit_backend{false};
// Longest wait for a single poll, not for a whole command: each time bytes move, the wait starts
// anew.
int kiv_net_stall_msec = KIV_NET_STALL_MSEC;

namespace {

// Indexed by opcode, so the order must follow the opcode numbers and a new opcode needs its name
// here. A missing tail entry would be a null pointer. Entry 0 is a filler that kiv_server_op does
// not return.
const char* const kiv_server_ops[KIV_NET_CMD_NR] = {
    "",           "QUIT",      "EXIT",         "JOB",      "JOBLINE", "TEXT",
    "TS",         "GS",        "SEND_ETA",     "ETA",      "PROBE",   "START",
    "STOP",       "DISK_UTIL", "SERVER_START", "ADD_JOB",  "RUN",     "IOLOG",
    "UPDATE_JOB", "LOAD_FILE", "VTRIGGER",     "SENDFILE", "JOB_OPT",
};

// Sends header and payload together, going on after partial sends; 0, or 1 on failure, stall or
// exit. If the first sendmsg takes the header and 10 of 100 payload bytes, cur moves to the second
// entry, which then has 90 left.
int write_fragment(int fd, const uint8_t* hdr, const void* payload, size_t len) {
  iovec iov[2];
  iov[0].iov_base = const_cast<uint8_t*>(hdr);
  iov[0].iov_len = KIV_NET_CMD_SIZE;
  iov[1].iov_base = const_cast<void*>(payload);
  iov[1].iov_len = len;
  // Without a payload just the header entry is used, so a null payload is fine when len is 0.
  int nr = len ? 2 : 1;
  iovec* cur = iov;
  while (nr) {
    if (exit_backend.load(std::memory_order_relaxed)) return 1;
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = static_cast<size_t>(nr);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    ssize_t ret = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (ret < 0) {
      if (errno == EINTR) continue;
      // The socket buffer is full: waits for room, and gives up when none appears within the stall
      // limit.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, kiv_net_stall_msec) <= 0) return 1;
        continue;
      }
      return 1;
    }
    size_t done = static_cast<size_t>(ret);
    while (nr && done >= cur->iov_len) {
      done -= cur->iov_len;
      cur++;
      nr--;
    }
    if (nr) {
      cur->iov_base = static_cast<uint8_t*>(cur->iov_base) + done;
      cur->iov_len -= done;
    }
  }
  return 0;
}

// Reads exactly len bytes. false on end of stream, error, exit, a stall
// longer than kiv_net_stall_msec, or the passing of deadline (when not null).
bool read_full(int fd, uint8_t* buf, size_t len, const timespec* deadline) {
  size_t got = 0;
  while (got < len) {
    if (exit_backend.load(std::memory_order_relaxed)) return false;
    int wait = kiv_net_stall_msec;
    if (deadline) {
      timespec now;
      kiv_get_mono_time(&now);
      // The nanosecond part may be negative: from 9.9 s to a deadline of 10.2 s gives 1000 - 700 =
      // 300 ms. Less than a whole millisecond left counts as passed.
      const long long left =
          (deadline->tv_sec - now.tv_sec) * 1000LL + (deadline->tv_nsec - now.tv_nsec) / 1000000;
      if (left <= 0) return false;
      // The shorter of stall limit and remaining time wins, so the deadline holds even while bytes
      // keep trickling in.
      if (left < wait) wait = static_cast<int>(left);
    }
    pollfd pfd{fd, POLLIN, 0};
    int pr = poll(&pfd, 1, wait);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (pr == 0) return false;
    ssize_t ret = recv(fd, buf + got, len - got, 0);
    if (ret < 0) {
      // Readiness can prove false by the time recv runs, so this goes back to poll, where the
      // limits apply again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    if (ret == 0) return false;
    got += static_cast<size_t>(ret);
  }
  return true;
}

// The loop body runs at least once, so an empty command still sends its header. A payload of two
// full fragments plus 10 bytes goes out as three, the first two flagged KIV_NET_CMD_F_MORE and the
// last carrying last_flags. After a failure part of the command may be on the wire, so the
// connection cannot carry another.
int send_fragments(int fd, uint16_t opcode, const void* buf, size_t size, uint64_t tag,
                   uint32_t last_flags) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint8_t hdr[KIV_NET_CMD_SIZE];
  do {
    size_t this_len = size > KIV_SERVER_MAX_FRAGMENT_PDU ? KIV_SERVER_MAX_FRAGMENT_PDU : size;
    uint32_t flags = size > this_len ? KIV_NET_CMD_F_MORE : last_flags;
    kiv_net_cmd_encode(hdr, opcode, flags, tag, p, static_cast<uint32_t>(this_len));
    if (write_fragment(fd, hdr, p, this_len)) return 1;
    size -= this_len;
    if (p) p += this_len;
  } while (size);
  return 0;
}

}  // namespace

// The text for an unknown opcode sits in a per-thread buffer and lasts until that thread asks for
// another unknown one.
const char* kiv_server_op(unsigned int op) {
  static thread_local char buf[32];
  if (op > 0 && op < KIV_NET_CMD_NR) return kiv_server_ops[op];
  snprintf(buf, sizeof(buf), "UNKNOWN/%u", op);
  return buf;
}

// The header checksum is computed after the fields in front of it are written, so it must come
// after them. Payload checksums cover a single fragment, and an empty one has 0, which recv_cmd
// expects too.
void kiv_net_cmd_encode(uint8_t* out, uint16_t opcode, uint32_t flags, uint64_t tag,
                        const void* payload, uint32_t pdu_len) {
  put_u16(out + 0, KIV_SERVER_VER);
  put_u16(out + 2, opcode);
  put_u32(out + 4, flags);
  put_u64(out + 8, tag);
  put_u32(out + 16, pdu_len);
  put_u16(out + 20, kiv_crc16(out, KIV_NET_CMD_CRC_SZ));
  put_u16(out + 22, pdu_len ? kiv_crc16(payload, pdu_len) : 0);
}

int kiv_net_send_cmd(int fd, uint16_t opcode, const void* buf, size_t size, uint64_t* tagptr,
                     net_reply_list* list) {
  uint64_t tag = tagptr ? *tagptr : 0;
  std::unique_ptr<kiv_net_cmd_reply> reply;
  // With a list, tagptr must not be null: the entry's address replaces the caller's tag, which is
  // kept in saved_tag. The address is unique while the entry exists.
  if (list) {
    reply = std::make_unique<kiv_net_cmd_reply>();
    reply->saved_tag = tag;
    reply->opcode = opcode;
    kiv_gettime(&reply->ts);
    tag = reinterpret_cast<uintptr_t>(reply.get());
    *tagptr = tag;
  }
  int ret = send_fragments(fd, opcode, buf, size, tag, 0);
  // Moving the unique_ptr leaves the object where it is, so the tag already sent still matches.
  // After a failed send nothing is queued.
  if (!ret && reply) list->push_back(std::move(reply));
  return ret;
}

// tag is a local copy, so the caller does not see the replaced value; its own stays in the entry's
// saved_tag.
int kiv_net_send_simple_cmd(int sk, uint16_t opcode, uint64_t tag, net_reply_list* list) {
  return kiv_net_send_cmd(sk, opcode, nullptr, 0, &tag, list);
}

int kiv_net_send_quit(int sk) { return kiv_net_send_simple_cmd(sk, KIV_NET_CMD_QUIT, 0, nullptr); }

// Passing KIV_NET_CMD_F_MORE as flags leaves the command open, so further calls with the same
// opcode continue it and the receiver joins them all.
int kiv_send_cmd_ext_pdu(int sk, uint16_t opcode, const void* buf, size_t size, uint64_t tag,
                         uint32_t flags) {
  return send_fragments(sk, opcode, buf, size, tag, flags);
}

namespace {

// One whole command; max_pdu and deadline as kiv_net_recv_cmd_bounded says,
// both optional.
std::unique_ptr<kiv_net_cmd> recv_cmd(int sk, size_t (*max_pdu)(uint16_t opcode),
                                      const timespec* deadline) {
  std::unique_ptr<kiv_net_cmd> cmd;
  uint64_t total = 0;
  for (;;) {
    uint8_t hdr[KIV_NET_CMD_SIZE];
    if (!read_full(sk, hdr, sizeof(hdr), deadline)) return nullptr;

    // The checksum comes first, since no other header field means anything if it fails. Failures
    // in this function return null without resynchronising, so the stream cannot be read further.
    const uint16_t crc = kiv_crc16(hdr, KIV_NET_CMD_CRC_SZ);
    const uint16_t cmd_crc = get_u16(hdr + 20);
    char msg[160];
    if (crc != cmd_crc) {
      snprintf(msg, sizeof(msg), "kiv: server bad crc on command (got %x, wanted %x)\n", cmd_crc,
               crc);
      kiv_net_log_err_both(msg);
      return nullptr;
    }
    const uint16_t version = get_u16(hdr + 0);
    if (version != KIV_SERVER_VER) {
      log_err("kiv: bad server cmd version %d\n", version);
      fprintf(stderr, "kiv: client/server version mismatch (%d != %d)\n", version, KIV_SERVER_VER);
      return nullptr;
    }
    const uint16_t opcode = get_u16(hdr + 2);
    const uint32_t flags = get_u32(hdr + 4);
    const uint32_t pdu_len = get_u32(hdr + 16);
    if (pdu_len > KIV_SERVER_MAX_FRAGMENT_PDU) {
      log_err("kiv: command payload too large: %u\n", pdu_len);
      return nullptr;
    }
    // The first fragment supplies opcode, tag, flags and both stored checksums; later ones must
    // repeat the opcode and add their payload.
    if (!cmd) {
      cmd = std::make_unique<kiv_net_cmd>();
      cmd->version = version;
      cmd->opcode = opcode;
      cmd->flags = flags;
      cmd->tag = get_u64(hdr + 8);
      cmd->cmd_crc16 = cmd_crc;
      cmd->pdu_crc16 = get_u16(hdr + 22);
    } else {
      // Compares in KiB. total is 64-bit, so the sum does not wrap before it is checked.
      if ((total + pdu_len) / 1024 > KIV_SERVER_MAX_CMD_MB * 1024) {
        log_err("kiv: cmd+pdu too large (%llu)\n",
                static_cast<unsigned long long>(KIV_NET_CMD_SIZE + total + pdu_len));
        return nullptr;
      }
      if (opcode != cmd->opcode) {
        log_err("kiv: fragment opcode mismatch (%d != %d)\n", opcode, cmd->opcode);
        return nullptr;
      }
    }
    // Judged from the header, before the buffer grows or the payload is read. The limit is for the
    // joined command, so total counts as well.
    if (max_pdu && total + pdu_len > max_pdu(opcode)) {
      snprintf(msg, sizeof(msg), "kiv: %s command too large (more than %zu bytes)\n",
               kiv_server_op(opcode), max_pdu(opcode));
      kiv_net_log_err_both(msg);
      return nullptr;
    }
    // The buffer only ever grows by bytes that are about to be read.
    cmd->payload.resize(static_cast<size_t>(total + pdu_len) + 1);
    // Taken after the resize, which may have moved the buffer.
    uint8_t* frag = cmd->payload.data() + total;
    if (pdu_len && !read_full(sk, frag, pdu_len, deadline)) return nullptr;
    const uint16_t want = pdu_len ? kiv_crc16(frag, pdu_len) : 0;
    const uint16_t got = get_u16(hdr + 22);
    if (want != got) {
      snprintf(msg, sizeof(msg), "kiv: server bad crc on payload (got %x, wanted %x)\n", got, want);
      kiv_net_log_err_both(msg);
      return nullptr;
    }
    total += pdu_len;
    cmd->pdu_len = static_cast<uint32_t>(total);
    // The extra byte keeps a NUL behind the payload, so text in it can be read as a C string;
    // pdu_len does not count it.
    cmd->payload[total] = 0;
    if (!(flags & KIV_NET_CMD_F_MORE)) break;
  }
  // The flags came from the first fragment, which has the bit set when more followed; the joined
  // command is complete.
  cmd->flags &= ~KIV_NET_CMD_F_MORE;
  dprint(FD_NET, "net: got op %s, pdu=%u\n", kiv_server_op(cmd->opcode), cmd->pdu_len);
  return cmd;
}

}  // namespace

std::unique_ptr<kiv_net_cmd> kiv_net_recv_cmd(int sk, bool wait) {
  (void)wait;
  // No per-opcode limit and no deadline: the stall limit and the general size limits still hold.
  return recv_cmd(sk, nullptr, nullptr);
}

std::unique_ptr<kiv_net_cmd> kiv_net_recv_cmd_bounded(int sk, size_t (*max_pdu)(uint16_t opcode),
                                                      int timeout_msec) {
  // One absolute point in time for all fragments, on the monotonic clock, so a change of the wall
  // clock does not shift it.
  timespec deadline;
  kiv_get_mono_time(&deadline);
  timespec_add_msec(&deadline, static_cast<unsigned int>(timeout_msec));
  return recv_cmd(sk, max_pdu, &deadline);
}

void kiv_net_log_err_both(const char* msg) {
  // Passed as an argument, so a percent sign in msg is not taken as a format.
  log_err("%s", msg);
  if (kiv_log_sink) fputs(msg, stderr);
}

// The tag came over the wire, so it is compared with the addresses of queued entries and never
// dereferenced. The caller gets ownership of the match, or null for an unknown tag.
std::unique_ptr<kiv_net_cmd_reply> kiv_net_take_reply(net_reply_list* list, uint64_t tag) {
  for (auto it = list->begin(); it != list->end(); ++it) {
    if (reinterpret_cast<uintptr_t>(it->get()) != tag) continue;
    std::unique_ptr<kiv_net_cmd_reply> r = std::move(*it);
    list->erase(it);
    return r;
  }
  return nullptr;
}

// size must be at least 1. A longer string is cut to leave a final NUL: a 64-byte field holds 63
// characters. Clearing first keeps stale memory off the wire.
void put_str(uint8_t* p, size_t size, const char* s) {
  memset(p, 0, size);
  if (!s) return;
  size_t n = strnlen(s, size - 1);
  memcpy(p, s, n);
}

// The field may lack a NUL, so the length is bounded by size. dst_size must be at least 1; dst
// ends up terminated, with its rest zeroed.
void get_str_array(const uint8_t* p, size_t size, char* dst, size_t dst_size) {
  size_t n = strnlen(reinterpret_cast<const char*>(p), size);
  if (n > dst_size - 1) n = dst_size - 1;
  memcpy(dst, p, n);
  memset(dst + n, 0, dst_size - n);
}

// *dst must be null or come from malloc, as it is freed first. An empty field leaves it null;
// otherwise the caller owns the new copy. The field's last byte is not taken as text.
void get_str(const uint8_t* p, size_t size, char** dst) {
  free(*dst);
  *dst = nullptr;
  size_t n = strnlen(reinterpret_cast<const char*>(p), size - 1);
  if (!n) return;
  *dst = strndup(reinterpret_cast<const char*>(p), n);
}

int net_plain_file_name(const char* name) {
  if (!name || !*name || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, ".."))
    return -EINVAL;
  return 0;
}

// With 64 and 11 there are 52 fraction bits and a bias of 1023. For -2.5 the normalised value is
// 1.25 and shift is 1, so the exponent is 1024, the fraction 2^50 and the result
// 0xC004000000000000.
uint64_t pack754(long double f, unsigned int bits, unsigned int expbits) {
  const unsigned int significandbits = bits - expbits - 1;
  // Zero has no leading one to normalise, so it is handled apart. Negative zero loses its sign
  // here, and NaN travels as zero.
  if (f == 0.0L || std::isnan(f)) return 0;
  uint64_t sign = 0;
  long double fnorm = f;
  if (f < 0) {
    sign = 1;
    fnorm = -f;
  }
  const long long bias = (1LL << (expbits - 1)) - 1;
  const uint64_t exp_max = (1ULL << expbits) - 1;
  if (std::isinf(fnorm)) return (sign << (bits - 1)) | (exp_max << significandbits);
  // frexp gives [0.5, 1): the same halvings and doublings in one step.
  int e = 0;
  fnorm = std::frexp(fnorm, &e) * 2.0L;
  long long shift = e - 1;
  // Values beyond the format's range travel as infinity, values below its
  // normal range as zero of the same sign.
  if (shift + bias >= static_cast<long long>(exp_max))
    return (sign << (bits - 1)) | (exp_max << significandbits);
  if (shift + bias <= 0) return sign << (bits - 1);
  const uint64_t significand = static_cast<uint64_t>(
      (fnorm - 1.0L) * (std::ldexp(1.0L, static_cast<int>(significandbits)) + 0.5L));
  const uint64_t exp = static_cast<uint64_t>(shift + bias);
  return (sign << (bits - 1)) | (exp << significandbits) | significand;
}

// Reverses pack754: 0xC004000000000000 has fraction 2^50, giving 1.25, and exponent 1024 - 1023 =
// 1, giving -2.5.
long double unpack754(uint64_t i, unsigned int bits, unsigned int expbits) {
  const unsigned int significandbits = bits - expbits - 1;
  if (!i) return 0.0L;
  const uint64_t exp_max = (1ULL << expbits) - 1;
  const uint64_t frac = i & ((1ULL << significandbits) - 1);
  const uint64_t exp = (i >> significandbits) & exp_max;
  const bool neg = (i >> (bits - 1)) & 1;
  // A full exponent reads as infinity whatever the fraction, and a zero exponent below reads as a
  // signed zero, so NaN and subnormal patterns do not survive.
  if (exp == exp_max) return neg ? -HUGE_VALL : HUGE_VALL;
  if (exp == 0) return neg ? -0.0L : 0.0L;
  long double result = static_cast<long double>(frac);
  result = std::ldexp(result, -static_cast<int>(significandbits)) + 1.0L;
  const long long bias = (1LL << (expbits - 1)) - 1;
  result = std::ldexp(result, static_cast<int>(static_cast<long long>(exp) - bias));
  return neg ? -result : result;
}

// Fills a 16-byte field: the value in the first 8 bytes, zeros in the rest, which get_fp does not
// read.
void put_fp(uint8_t* p, double v) {
  put_u64(p, pack754(v, 64, 11));
  memset(p + 8, 0, 8);
}

double get_fp(const uint8_t* p) { return static_cast<double>(unpack754(get_u64(p), 64, 11)); }

void encode_probe_reply(const cmd_probe_reply_pdu& r, uint8_t out[KIV_PROBE_REPLY_CLOCK_SIZE]) {
  // Clearing the whole buffer first leaves no byte undefined. The clock comes last because
  // decode_probe_reply tells its presence by the length.
  memset(out, 0, KIV_PROBE_REPLY_CLOCK_SIZE);
  put_str(out + 0, 64, r.hostname);
  put_u8(out + 64, r.bigendian);
  put_str(out + 65, 32, r.kiv_version);
  put_u8(out + 97, r.os);
  put_u8(out + 98, r.arch);
  put_u8(out + 99, r.bpp);
  put_u32(out + 100, r.cpus);
  put_u64(out + 104, r.flags);
  put_u64(out + 112, static_cast<uint64_t>(r.has_clock ? r.clock_ns : 0));
}

int decode_probe_reply(const uint8_t* p, size_t len, cmd_probe_reply_pdu* r) {
  // The shorter form without a clock is accepted; clock_ns is then 0 and has_clock false.
  if (len < KIV_PROBE_REPLY_PDU_SIZE) return -EINVAL;
  get_str_array(p + 0, 64, r->hostname, sizeof(r->hostname));
  r->bigendian = p[64];
  get_str_array(p + 65, 32, r->kiv_version, sizeof(r->kiv_version));
  r->os = p[97];
  r->arch = p[98];
  r->bpp = p[99];
  r->cpus = get_u32(p + 100);
  r->flags = get_u64(p + 104);
  r->has_clock = len >= KIV_PROBE_REPLY_CLOCK_SIZE;
  r->clock_ns = r->has_clock ? static_cast<int64_t>(get_u64(p + 112)) : 0;
  return 0;
}

// buf_len is raised to hold the text and its NUL: "abc" with buf_len 2 becomes 4, for 12 bytes in
// all. A larger buf_len is kept and padded with zeros.
std::vector<uint8_t> encode_job_pdu(const char* text, size_t buf_len, uint32_t client_type) {
  const size_t n = strlen(text);
  if (buf_len < n + 1) buf_len = n + 1;
  std::vector<uint8_t> out(8 + buf_len, 0);
  put_u32(out.data(), static_cast<uint32_t>(buf_len));
  put_u32(out.data() + 4, client_type);
  memcpy(out.data() + 8, text, n);
  return out;
}

int encode_line_pdu(const std::vector<std::string>& args, uint16_t client_type,
                    std::vector<uint8_t>* out) {
  if (args.size() > UINT16_MAX) return -E2BIG;
  out->assign(4, 0);
  put_u16(out->data(), static_cast<uint16_t>(args.size()));
  put_u16(out->data() + 2, client_type);
  for (const std::string& a : args) {
    // The stored length includes the NUL and must fit 16 bits, so an argument can have at most
    // 65534 characters. {"a", "bc"} encodes to 4 + 4 + 5 = 13 bytes. On -E2BIG out may hold a
    // partial result.
    if (a.size() + 1 > UINT16_MAX) return -E2BIG;
    const size_t at = out->size();
    out->resize(at + 2 + a.size() + 1, 0);
    put_u16(out->data() + at, static_cast<uint16_t>(a.size() + 1));
    memcpy(out->data() + at + 2, a.data(), a.size());
  }
  return 0;
}

int decode_line_pdu(const uint8_t* p, size_t len, std::vector<std::string>* args,
                    uint16_t* client_type) {
  if (len < 4) return -EINVAL;
  const uint16_t lines = get_u16(p);
  *client_type = get_u16(p + 2);
  size_t at = 4;
  args->clear();
  for (uint16_t i = 0; i < lines; i++) {
    // at never exceeds len, since each advance is checked first, so the subtraction cannot wrap.
    if (len - at < 2) return -EINVAL;
    const uint16_t slen = get_u16(p + at);
    at += 2;
    // The final byte must be NUL, because the string is built from a bare pointer below and would
    // otherwise run on. On failure args keeps the lines read so far.
    if (!slen || slen > len - at || p[at + slen - 1] != '\0') return -EINVAL;
    args->emplace_back(reinterpret_cast<const char*>(p + at));
    at += slen;
  }
  return 0;
}

std::vector<uint8_t> encode_text_pdu(uint32_t level, const char* buf, size_t len) {
  std::vector<uint8_t> out(KIV_TEXT_PDU_HDR + len);
  timespec tv;
  // Wall-clock time, sent as seconds and microseconds; decode_text_pdu passes over it.
  clock_gettime(CLOCK_REALTIME, &tv);
  put_u32(out.data(), level);
  put_u32(out.data() + 4, static_cast<uint32_t>(len));
  put_u64(out.data() + 8, static_cast<uint64_t>(tv.tv_sec));
  put_u64(out.data() + 16, static_cast<uint64_t>(tv.tv_nsec / 1000));
  if (len) memcpy(out.data() + KIV_TEXT_PDU_HDR, buf, len);
  return out;
}

int decode_text_pdu(const uint8_t* p, size_t len, uint32_t* level, std::string* text) {
  if (len < KIV_TEXT_PDU_HDR) return -EINVAL;
  *level = get_u32(p);
  size_t n = get_u32(p + 4);
  // A buf_len beyond the bytes received is cut to what arrived.
  if (n > len - KIV_TEXT_PDU_HDR) n = len - KIV_TEXT_PDU_HDR;
  text->assign(reinterpret_cast<const char*>(p + KIV_TEXT_PDU_HDR), n);
  return 0;
}
