// The wire form of one disk's utilisation (cmd_du_pdu: the device's figures,
// then its members' aggregate), written field by field at fixed offsets.
// Pure conversions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stats/diskutil.h"

constexpr size_t DISK_UTIL_STAT_PACK_SIZE = 152;
constexpr size_t DISK_UTIL_AGG_PACK_SIZE = 104;
constexpr size_t CMD_DU_PDU_SIZE = DISK_UTIL_STAT_PACK_SIZE + DISK_UTIL_AGG_PACK_SIZE;
static_assert(CMD_DU_PDU_SIZE == 256);

void convert_du_to_net(uint8_t out[CMD_DU_PDU_SIZE], const disk_util_stat* dus,
                       const disk_util_agg* agg);
// The name always ends with a NUL, whatever the sender put there.
void convert_du_to_cpu(disk_util_stat* dus, disk_util_agg* agg, const uint8_t in[CMD_DU_PDU_SIZE]);
