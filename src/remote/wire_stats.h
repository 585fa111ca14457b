// The wire forms of a job's results (cmd_ts_pdu with its per-priority and
// steady-state extension), of a group's results (group_run_stats) and of the
// progress record (jobs_eta), written field by field at fixed offsets. Pure
// conversions; safe from any thread on records the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stats/eta.h"
#include "stats/stat.h"

constexpr size_t THREAD_STAT_PACK_SIZE = 183888;
constexpr size_t GROUP_RUN_STATS_PACK_SIZE = 164;
constexpr size_t CMD_TS_PDU_SIZE = THREAD_STAT_PACK_SIZE + GROUP_RUN_STATS_PACK_SIZE + 4;
constexpr size_t CLAT_PRIO_STAT_PACK_SIZE = 14912;
constexpr size_t JOBS_ETA_PACK_SIZE = 168;
static_assert(CMD_TS_PDU_SIZE == 184056);

void convert_group_stats_to_net(uint8_t out[GROUP_RUN_STATS_PACK_SIZE], const group_run_stats* rs);
void convert_group_stats_to_cpu(group_run_stats* rs, const uint8_t in[GROUP_RUN_STATS_PACK_SIZE]);

// The TS payload of ts and rs: 184056 bytes, plus the extension when ts has
// per-priority statistics or steady-state data.
std::vector<uint8_t> encode_ts_pdu(const thread_stat* ts, const group_run_stats* rs);

// A received TS payload. ts owns its per-priority arrays (free with
// free_thread_stat); its steady-state pointers point into ss_iops/ss_bw.
struct received_ts {
  thread_stat* ts = nullptr;
  group_run_stats rs;
  std::vector<uint64_t> ss_iops, ss_bw;

  received_ts() = default;
  received_ts(const received_ts&) = delete;
  received_ts& operator=(const received_ts&) = delete;
  ~received_ts() { free_thread_stat(ts); }
};
// -EINVAL when the payload is shorter than its record, or a count or offset
// of the extension runs past it; -ENOMEM when out of memory.
int decode_ts_pdu(const uint8_t* p, size_t len, received_ts* out);

// The ETA payload: 168 bytes and the run string with its NUL. A null je gives
// 168 zero bytes.
std::vector<uint8_t> encode_eta_pdu(const jobs_eta* je);
// A new record (free_jobs_eta) holding the received ETA with its run string
// cut to the bytes received; null when the payload is short or out of memory.
jobs_eta* decode_eta_pdu(const uint8_t* p, size_t len);
