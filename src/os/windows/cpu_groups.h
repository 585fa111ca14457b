// Processor groups: a thread runs on the CPUs of one group, so a CPU mask must
// lie within one. Pure arithmetic over the mask's 8 rows of 64 bits and the
// active groups' sizes, so that the Linux build can test it too.
#pragma once

#include <cstdint>

inline constexpr int KIV_CPU_ROWS = 8;

// Lowest and highest set CPU of the mask, -1 when none is set.
int kiv_mask_first_cpu(const uint64_t* rows);
int kiv_mask_last_cpu(const uint64_t* rows);
// The group among the active ones (sizes[0] to sizes[groups - 1], in order)
// that holds every CPU of the mask, and the mask shifted so that the group's
// first CPU is bit 0: 0, or -1 after saying why.
int kiv_mask_group(const uint64_t* rows, const unsigned int* sizes, int groups, int* group,
                   uint64_t* group_mask);
