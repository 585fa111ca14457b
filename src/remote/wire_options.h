// The wire form of a job's options: the 25816-byte record
// thread_options_pack, written field by field at fixed offsets, and the
// add-job / update-job payload that carries it. Pure conversions; safe from
// any thread on records the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>

struct thread_options;

constexpr size_t THREAD_OPTIONS_PACK_SIZE = 25816;
constexpr size_t CMD_ADD_JOB_PDU_SIZE = 8 + THREAD_OPTIONS_PACK_SIZE;

struct thread_options_pack {
  uint8_t b[THREAD_OPTIONS_PACK_SIZE];
};
static_assert(sizeof(thread_options_pack) == 25816);

// Fills top (zeroed by the caller) from o.
void convert_thread_options_to_net(thread_options_pack* top, const thread_options* o);
// Fills o from top. Text fields become new malloc'd strings (the old ones are
// freed, so o's strings must be owned or null); counts of lists are capped at
// the sizes of the lists they describe.
void convert_thread_options_to_cpu(thread_options* o, const thread_options_pack* top);
// Frees the text fields of o that convert_thread_options_to_cpu made.
void convert_thread_options_free(thread_options* o);
// 0 when o -> record -> options -> record gives two identical records.
int kiv_test_cconv(const thread_options* o);

// cmd_add_job_pdu: thread number, group id, options record.
void encode_add_job_pdu(uint8_t out[CMD_ADD_JOB_PDU_SIZE], uint32_t thread_number, uint32_t groupid,
                        const thread_options* o);
