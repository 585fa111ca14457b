#include "remote/wire_du.h"

#include <array>
#include <cstring>
#include <type_traits>

#include "remote/net_protocol.h"
#include "remote/wire_layout.h"

namespace {

// disk_util_stat: name, ios, merges, sectors, ticks, io_ticks,
// time_in_queue, msec; then disk_util_agg: ios, merges, sectors, ticks,
// io_ticks, time_in_queue, slavecount, pad, max_util.
constexpr wire_field kDuLayout[] = {{0, 64},  {64, 16}, {80, 16},  {96, 16},  {112, 16}, {128, 8},
                                    {136, 8}, {144, 8}, {152, 16}, {168, 16}, {184, 16}, {200, 16},
                                    {216, 8}, {224, 8}, {232, 4},  {236, 4},  {240, 16}};
static_assert(layout_fits(kDuLayout, CMD_DU_PDU_SIZE, true));

template <class T>
struct u64_field {
  size_t off;
  T* v;  // uint64_t, const when sending
};

// The 64-bit fields of both records in wire order: the counters of each
// record as the kernel orders them, the device's measured time after its own.
template <class S, class A>
auto u64_fields(S* dus, A* agg) {
  using T = std::remove_pointer_t<decltype(&dus->s.msec)>;
  auto counters = [](auto* c, size_t at) {
    return std::array<u64_field<T>, 10>{{{at, &c->ios[0]},
                                         {at + 8, &c->ios[1]},
                                         {at + 16, &c->merges[0]},
                                         {at + 24, &c->merges[1]},
                                         {at + 32, &c->sectors[0]},
                                         {at + 40, &c->sectors[1]},
                                         {at + 48, &c->ticks[0]},
                                         {at + 56, &c->ticks[1]},
                                         {at + 64, &c->io_ticks},
                                         {at + 72, &c->time_in_queue}}};
  };
  const auto d = counters(&dus->s, 64);
  const auto a = counters(agg, DISK_UTIL_STAT_PACK_SIZE);
  std::array<u64_field<T>, 21> all;
  for (size_t i = 0; i < 10; i++) {
    all[i] = d[i];
    all[11 + i] = a[i];
  }
  all[10] = {144, &dus->s.msec};
  return all;
}

// In the aggregate record.
constexpr size_t kSlavecountOff = DISK_UTIL_STAT_PACK_SIZE + 80;
constexpr size_t kMaxUtilOff = DISK_UTIL_STAT_PACK_SIZE + 88;

}  // namespace

void convert_du_to_net(uint8_t out[CMD_DU_PDU_SIZE], const disk_util_stat* dus,
                       const disk_util_agg* agg) {
  memset(out, 0, CMD_DU_PDU_SIZE);
  put_str(out, 64, dus->name);
  for (const auto& f : u64_fields(dus, agg)) put_u64(out + f.off, *f.v);
  put_u32(out + kSlavecountOff, agg->slavecount);
  put_fp(out + kMaxUtilOff, agg->max_util);
}

void convert_du_to_cpu(disk_util_stat* dus, disk_util_agg* agg, const uint8_t in[CMD_DU_PDU_SIZE]) {
  *dus = {};
  *agg = {};
  get_str_array(in, 64, dus->name, sizeof(dus->name));
  for (const auto& f : u64_fields(dus, agg)) *f.v = get_u64(in + f.off);
  agg->slavecount = get_u32(in + kSlavecountOff);
  agg->max_util = get_fp(in + kMaxUtilOff);
}
