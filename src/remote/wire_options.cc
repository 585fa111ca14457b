/*
 * Converts a job's options to a fixed-size byte record and back, so that a client and a server can
 * exchange them without sharing a struct layout. Each field has a literal byte offset that appears
 * in the layout table, in the writing conversion and in the reading one, and the three have to
 * agree. The writer leaves gaps untouched, so its callers clear the record first. The reader fills
 * string members that are later released with convert_thread_options_free. A round-trip check
 * compares two encoded records, and the add-job encoder puts an eight-byte header before the
 * record.
 */
#include "remote/wire_options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "options/thread_options.h"
#include "remote/net_protocol.h"
#include "remote/wire_layout.h"

namespace {

// Offset and size of every field of the record, in order. The check below
// proves that the offsets used by the conversions leave no gap and no
// overlap and add up to the record's size.
constexpr wire_field kOptionsLayout[] = {
    {0, 64},      {64, 256},     {320, 256},   {576, 256},   {832, 256},   {1088, 256},
    {1344, 256},  {1600, 256},   {1856, 256},  {2112, 256},  {2368, 4},    {2372, 4},
    {2376, 4},    {2380, 4},     {2384, 4},    {2388, 8},    {2396, 4},    {2400, 4},
    {2404, 4},    {2408, 4},     {2412, 4},    {2416, 4},    {2420, 4},    {2424, 8},
    {2432, 8},    {2440, 4},     {2444, 4},    {2448, 4},    {2452, 4},    {2456, 4},
    {2460, 4},    {2464, 4},     {2468, 4},    {2472, 8},    {2480, 8},    {2488, 8},
    {2496, 8},    {2504, 4},     {2508, 4},    {2512, 24},   {2536, 24},   {2560, 24},
    {2584, 24},   {2608, 3072},  {5680, 12},   {5692, 1536}, {7228, 12},   {7240, 4},
    {7244, 4},    {7248, 4},     {7252, 4},    {7256, 4},    {7260, 4},    {7264, 4},
    {7268, 4},    {7272, 4},     {7276, 4},    {7280, 4},    {7284, 4},    {7288, 4},
    {7292, 4},    {7296, 4},     {7300, 4},    {7304, 4},    {7308, 4},    {7312, 4},
    {7316, 512},  {7828, 4},     {7832, 4},    {7836, 4},    {7840, 4},    {7844, 8},
    {7852, 4},    {7856, 4},     {7860, 4},    {7864, 4},    {7868, 4},    {7872, 4},
    {7876, 4},    {7880, 4},     {7884, 4},    {7888, 4},    {7892, 4},    {7896, 4},
    {7900, 8},    {7908, 4},     {7912, 4},    {7916, 4},    {7920, 4},    {7924, 4},
    {7928, 4},    {7932, 4},     {7936, 4},    {7940, 4},    {7944, 4},    {7948, 4},
    {7952, 4},    {7956, 4},     {7960, 4},    {7964, 4},    {7968, 4},    {7972, 4},
    {7976, 4},    {7980, 12288}, {20268, 12},  {20280, 16},  {20296, 16},  {20312, 16},
    {20328, 16},  {20344, 4},    {20348, 12},  {20360, 4},   {20364, 8},   {20372, 4},
    {20376, 4},   {20380, 4},    {20384, 8},   {20392, 8},   {20400, 8},   {20408, 8},
    {20416, 8},   {20424, 8},    {20432, 4},   {20436, 16},  {20452, 4},   {20456, 4},
    {20460, 4},   {20464, 4},    {20468, 8},   {20476, 8},   {20484, 8},   {20492, 8},
    {20500, 8},   {20508, 4},    {20512, 4},   {20516, 4},   {20520, 4},   {20524, 4},
    {20528, 4},   {20532, 4},    {20536, 4},   {20540, 4},   {20544, 4},   {20548, 4},
    {20552, 4},   {20556, 12},   {20568, 4},   {20572, 4},   {20576, 4},   {20580, 4},
    {20584, 4},   {20588, 4},    {20592, 4},   {20596, 4},   {20600, 4},   {20604, 4},
    {20608, 4},   {20612, 512},  {21124, 4},   {21128, 4},   {21132, 4},   {21136, 4},
    {21140, 4},   {21144, 4},    {21148, 4},   {21152, 4},   {21156, 4},   {21160, 4},
    {21164, 4},   {21168, 4},    {21172, 4},   {21176, 4},   {21180, 4},   {21184, 4},
    {21188, 4},   {21192, 4},    {21196, 4},   {21200, 4},   {21204, 8},   {21212, 4},
    {21216, 4},   {21220, 4},    {21224, 4},   {21228, 4},   {21232, 320}, {21552, 256},
    {21808, 256}, {22064, 256},  {22320, 320}, {22640, 320}, {22960, 4},   {22964, 4},
    {22968, 4},   {22972, 4},    {22976, 256}, {23232, 256}, {23488, 256}, {23744, 256},
    {24000, 256}, {24256, 256},  {24512, 256}, {24768, 4},   {24772, 4},   {24776, 4},
    {24780, 4},   {24784, 4},    {24788, 24},  {24812, 24},  {24836, 4},   {24840, 4},
    {24844, 12},  {24856, 12},   {24868, 4},   {24872, 4},   {24876, 256}, {25132, 4},
    {25136, 256}, {25392, 256},  {25648, 4},   {25652, 4},   {25656, 4},   {25660, 4},
    {25664, 4},   {25668, 4},    {25672, 8},   {25680, 8},   {25688, 8},   {25696, 8},
    {25704, 24},  {25728, 16},   {25744, 4},   {25748, 4},   {25752, 4},   {25756, 4},
    {25760, 4},   {25764, 4},    {25768, 4},   {25772, 4},   {25776, 4},   {25780, 4},
    {25784, 4},   {25788, 4},    {25792, 4},   {25796, 4},   {25800, 4},   {25804, 4},
    {25808, 4},   {25812, 4}};

// The assertion sees the table alone, not the literals in the conversions, so a moved or added
// field has to be changed in the table and in both conversions. With dense set, each entry must
// start where the one before it ends, and the last, 25812 + 4, must end exactly at the record size
// of 25816.
static_assert(layout_fits(kOptionsLayout, THREAD_OPTIONS_PACK_SIZE, true));

// bssplit entries: bs 64-bit, perc 32-bit, 4 bytes padding; the counts at
// 5680. More entries than the record holds are cut, the count kept.
void put_bssplits(uint8_t* p, const thread_options* o) {
  // Here p points at the split area, offset 2608 of the record, not at the record's start. That is
  // why the counts are addressed as 5680 - 2608 = 3072 bytes further on. Those 3072 bytes are the
  // room for three directions of 64 entries with 16 bytes each.
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    unsigned int nr = o->bssplit_nr[d];
    put_u32(p + (5680 - 2608) + 4 * d, nr);
    // Without this cut, entries would run out of their direction's slots. With 64 slots per
    // direction, entry 64 of direction 0 would fall on entry 0 of direction 1, and entry 64 of
    // direction 2 at 16 x 192 = 3072, right on the counts. The error is only logged; the
    // conversion goes on with the entries that fit.
    if (nr > BSSPLIT_MAX) {
      log_err("kiv: BSSPLIT_MAX is too small\n");
      nr = BSSPLIT_MAX;
    }
    for (unsigned int i = 0; i < nr; i++) {
      // Slots are placed by the maximum, not by the actual count, so the reader finds a direction
      // without knowing the counts of those before it. With 64 per direction, entry 2 of direction
      // 1 is at 16 x (64 + 2) = 1056. Bytes 12 to 15 of the slot are not written and keep what the
      // caller put there.
      uint8_t* e = p + 16 * (d * BSSPLIT_MAX + i);
      put_u64(e, o->bssplit[d][i].bs);
      put_u32(e + 8, o->bssplit[d][i].perc);
    }
  }
}

// Reverse of put_bssplits, with the same p at offset 2608. The count comes from the peer and may
// be larger than the table, since the writer sends it uncut, so it is capped before it is stored
// or used as a bound.
void get_bssplits(const uint8_t* p, thread_options* o) {
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    unsigned int nr = get_u32(p + (5680 - 2608) + 4 * d);
    if (nr > BSSPLIT_MAX) nr = BSSPLIT_MAX;
    o->bssplit_nr[d] = nr;
    // Runs over the whole table, not just nr entries, so that an options object used before keeps
    // no old entries behind the new ones. With a count of 2, entries 0 and 1 are read and the rest
    // become zero, whatever bytes the peer left in those slots.
    for (unsigned int i = 0; i < BSSPLIT_MAX; i++) {
      const uint8_t* e = p + 16 * (d * BSSPLIT_MAX + i);
      o->bssplit[d][i].bs = i < nr ? get_u64(e) : 0;
      o->bssplit[d][i].perc = i < nr ? get_u32(e + 8) : 0;
    }
  }
}

// zone_split entries: access_perc and size_perc bytes; size is not carried.
// The counts sit at 20268.
void put_zone_splits(uint8_t* p, const thread_options* o) {
  // Works like put_bssplits, with p at offset 7980 of the record. The counts follow 20268 - 7980 =
  // 12288 bytes later, which is room for three directions of 256 entries with 16 bytes each.
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    unsigned int nr = o->zone_split_nr[d];
    put_u32(p + (20268 - 7980) + 4 * d, nr);
    // The count has already been written uncut, so the receiver sees the sender's number and
    // applies its own cap. The cut here keeps the entries inside their direction's slots and off
    // the counts behind the last direction.
    if (nr > ZONESPLIT_MAX) {
      log_err("kiv: ZONESPLIT_MAX is too small\n");
      nr = ZONESPLIT_MAX;
    }
    for (unsigned int i = 0; i < nr; i++) {
      // Only the first two of the slot's 16 bytes are written. The other 14 rely on the caller
      // having cleared the record.
      uint8_t* e = p + 16 * (d * ZONESPLIT_MAX + i);
      e[0] = o->zone_split[d][i].access_perc;
      e[1] = o->zone_split[d][i].size_perc;
    }
  }
}

// Reverse of put_zone_splits. As with the block size splits, the peer's count is capped before use
// and the slots beyond it are cleared rather than left as they were.
void get_zone_splits(const uint8_t* p, thread_options* o) {
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    unsigned int nr = get_u32(p + (20268 - 7980) + 4 * d);
    if (nr > ZONESPLIT_MAX) nr = ZONESPLIT_MAX;
    o->zone_split_nr[d] = nr;
    for (unsigned int i = 0; i < ZONESPLIT_MAX; i++) {
      const uint8_t* e = p + 16 * (d * ZONESPLIT_MAX + i);
      o->zone_split[d][i].access_perc = i < nr ? e[0] : 0;
      o->zone_split[d][i].size_perc = i < nr ? e[1] : 0;
      // The record has no place for size, so it is reset for used and unused entries alike; a
      // value from earlier use of the object would not match the percentages just read.
      o->zone_split[d][i].size = 0;
    }
  }
}

}  // namespace

// Releases the strings that convert_thread_options_to_cpu reads with get_str. Each pointer must be
// null or come from the malloc family, as free is called on it. The list has to match the get_str
// calls there: a string option added to the conversion but not here would leak. The member
// mmapfile is absent because it is an array inside the object and must not be freed.
void convert_thread_options_free(thread_options* o) {
  char** list[] = {&o->name,
                   &o->description,
                   &o->wait_for,
                   &o->filename,
                   &o->directory,
                   &o->ioengine,
                   &o->exec_prerun,
                   &o->exec_postrun,
                   &o->cgroup,
                   &o->filename_format,
                   &o->opendir,
                   &o->write_iolog_file,
                   &o->read_iolog_file,
                   &o->replay_redirect,
                   &o->merge_blktrace_file,
                   &o->bw_log_file,
                   &o->lat_log_file,
                   &o->iops_log_file,
                   &o->hist_log_file,
                   &o->profile,
                   &o->ioscheduler};
  // The list holds the addresses of the members, not their values, so that the members themselves
  // can be set to null. A second call on the same object then does nothing, because free accepts
  // null.
  for (char** s : list) {
    free(*s);
    *s = nullptr;
  }
}

// Writes the options into a record that the caller has already cleared. Padding and fields marked
// as not held are skipped here, so they are zero on the wire only because of that clearing. The
// order of the statements does not matter, as each has its own offset, but keeping them in offset
// order makes a comparison with the table and the reader easy.
void convert_thread_options_to_net(thread_options_pack* top, const thread_options* o) {
  uint8_t* p = top->b;
  put_u64s(p + 0, o->set_options, 8);
  put_str(p + 64, 256, o->description);
  put_str(p + 320, 256, o->name);
  put_str(p + 576, 256, o->wait_for);
  put_str(p + 832, 256, o->directory);
  put_str(p + 1088, 256, o->filename);
  put_str(p + 1344, 256, o->filename_format);
  put_str(p + 1600, 256, o->opendir);
  put_str(p + 1856, 256, o->ioengine);
  put_str(p + 2112, 256, o->mmapfile);
  put_u32(p + 2368, o->td_ddir);
  put_u32(p + 2372, o->rw_seq);
  put_u32(p + 2376, o->kb_base);
  put_u32(p + 2380, o->unit_base);
  put_u32(p + 2384, o->ddir_seq_nr);
  // This 64-bit field starts at 2388, which is not a multiple of 8. The record therefore can't be
  // overlaid with an ordinarily aligned struct, and values have to go through the byte-offset
  // helpers. The fields at 7844, 7900, 20364 and 20468 are placed the same way.
  put_u64(p + 2388, o->ddir_seq_add);
  put_u32(p + 2396, o->iodepth);
  put_u32(p + 2400, o->iodepth_low);
  put_u32(p + 2404, o->iodepth_batch);
  put_u32(p + 2408, o->iodepth_batch_complete_min);
  put_u32(p + 2412, o->iodepth_batch_complete_max);
  put_u32(p + 2416, o->serialize_overlap);
  // Bytes 2420 to 2423 are padding that the table lists as a field of its own, so the 64-bit
  // values start at 2424, a multiple of 8. The gaps at 2468, 2508 and 7896 are skipped likewise.
  put_u64(p + 2424, o->size);
  put_u64(p + 2432, o->io_size);
  put_u32(p + 2440, o->size_percent);
  put_u32(p + 2444, o->size_nz);
  put_u32(p + 2448, o->io_size_percent);
  put_u32(p + 2452, o->io_size_nz);
  put_u32(p + 2456, o->fill_device);
  put_u32(p + 2460, o->file_append);
  put_u32(p + 2464, o->unique_filename);
  put_u64(p + 2472, o->file_size_low);
  put_u64(p + 2480, o->file_size_high);
  put_u64(p + 2488, o->start_offset);
  put_u64(p + 2496, o->start_offset_align);
  put_u32(p + 2504, o->start_offset_nz);
  // Three 64-bit values take 24 bytes, so bs covers 2512 to 2535 and ba starts at 2536. A change
  // in the number of directions would move each field behind these arrays.
  put_u64s(p + 2512, o->bs, 3);
  put_u64s(p + 2536, o->ba, 3);
  put_u64s(p + 2560, o->min_bs, 3);
  put_u64s(p + 2584, o->max_bs, 3);
  // Covers two table entries in one call: 3072 bytes of splits from 2608 and 12 bytes of counts
  // from 5680, which ends at 5692.
  put_bssplits(p + 2608, o);
  // 5692 ignore_error and its counts: left zero, not read back.
  put_u32(p + 7240, o->error_dump);
  put_u32(p + 7244, o->nr_files);
  put_u32(p + 7248, o->open_files);
  put_u32(p + 7252, o->file_lock_mode);
  put_u32(p + 7256, o->odirect);
  put_u32(p + 7260, o->oatomic);
  put_u32(p + 7264, o->invalidate_cache);
  put_u32(p + 7268, o->create_serialize);
  put_u32(p + 7272, o->create_fsync);
  put_u32(p + 7276, o->create_on_open);
  put_u32(p + 7280, o->create_only);
  put_u32(p + 7284, o->end_fsync);
  put_u32(p + 7288, o->pre_read);
  put_u32(p + 7292, o->sync_io);
  // 7296 write_hint: not held by this build; zero on the wire.
  put_u32(p + 7300, o->verify);
  put_u32(p + 7304, o->do_verify);
  put_u32(p + 7308, o->verify_interval);
  put_u32(p + 7312, o->verify_offset);
  // The full 512 bytes are copied whatever verify_pattern_bytes says, so the field has a fixed
  // size and the length travels separately. The length is sent as it is held; the reader caps it.
  memcpy(p + 7316, o->verify_pattern, 512);
  put_u32(p + 7828, o->verify_pattern_bytes);
  put_u32(p + 7832, o->verify_fatal);
  put_u32(p + 7836, o->verify_dump);
  put_u32(p + 7840, o->verify_async);
  put_u64(p + 7844, o->verify_backlog);
  put_u32(p + 7852, o->verify_batch);
  put_u32(p + 7856, o->experimental_verify);
  put_u32(p + 7860, o->verify_state);
  put_u32(p + 7864, o->verify_state_save);
  put_u32(p + 7868, o->use_thread);
  put_u32(p + 7872, o->unlink);
  put_u32(p + 7876, o->unlink_each_loop);
  put_u32(p + 7880, o->do_disk_util);
  put_u32(p + 7884, o->override_sync);
  put_u32(p + 7888, o->rand_repeatable);
  put_u32(p + 7892, o->allrand_repeatable);
  put_u64(p + 7900, o->rand_seed);
  put_u32(p + 7908, o->log_avg_msec);
  put_u32(p + 7912, o->log_hist_msec);
  put_u32(p + 7916, o->log_hist_coarseness);
  put_u32(p + 7920, o->log_max);
  put_u32(p + 7924, o->log_offset);
  put_u32(p + 7928, o->log_gz);
  put_u32(p + 7932, o->log_gz_store);
  put_u32(p + 7936, o->log_unix_epoch);
  put_u32(p + 7940, o->log_alternate_epoch);
  put_u32(p + 7944, o->log_alternate_epoch_clock_id);
  put_u32(p + 7948, o->norandommap);
  put_u32(p + 7952, o->softrandommap);
  put_u32(p + 7956, o->bs_unaligned);
  put_u32(p + 7960, o->fsync_on_close);
  put_u32(p + 7964, o->bs_is_seq_rand);
  put_u32(p + 7968, o->random_distribution);
  put_u32(p + 7972, o->exitall_error);
  put_u32(p + 7976, o->sync_file_range);
  // Covers the entries from 7980 and the three counts from 20268, so the next field starts at
  // 20280.
  put_zone_splits(p + 7980, o);
  // A floating-point value takes a 16-byte slot on the wire, twice the size of a 64-bit integer,
  // so these four fields are 16 bytes apart.
  put_fp(p + 20280, o->zipf_theta);
  put_fp(p + 20296, o->pareto_h);
  put_fp(p + 20312, o->gauss_dev);
  put_fp(p + 20328, o->random_center);
  put_u32(p + 20344, o->random_generator);
  put_u32s(p + 20348, o->perc_rand, 3);
  put_u32(p + 20360, o->hugepage_size);
  put_u64(p + 20364, o->rw_min_bs);
  put_u32(p + 20372, o->fsync_blocks);
  put_u32(p + 20376, o->fdatasync_blocks);
  put_u32(p + 20380, o->barrier_blocks);
  put_u64(p + 20384, o->start_delay);
  put_u64(p + 20392, o->start_delay_high);
  put_u64(p + 20400, o->timeout);
  put_u64(p + 20408, o->ramp_time);
  put_u64(p + 20416, o->ss_dur);
  put_u64(p + 20424, o->ss_ramp_time);
  put_u32(p + 20432, o->ss_state);
  put_fp(p + 20436, o->ss_limit);
  put_u32(p + 20452, o->overwrite);
  put_u32(p + 20456, o->bw_avg_time);
  put_u32(p + 20460, o->iops_avg_time);
  put_u32(p + 20464, o->loops);
  put_u64(p + 20468, o->zone_range);
  put_u64(p + 20476, o->zone_size);
  put_u64(p + 20484, o->zone_capacity);
  put_u64(p + 20492, o->zone_skip);
  put_u64(p + 20500, o->lockmem);
  put_u32(p + 20508, o->zone_skip_nz);
  put_u32(p + 20512, o->mem_type);
  put_u32(p + 20516, o->mem_align);
  put_u32(p + 20520, o->exit_what);
  put_u32(p + 20524, o->stonewall);
  put_u32(p + 20528, o->new_group);
  put_u32(p + 20532, o->numjobs);
  // 20536 gpu_dev_id: not held by this build; zero on the wire.
  put_u32(p + 20540, o->start_offset_percent);
  put_u32(p + 20544, o->cpus_allowed_policy);
  // 20548 iolog: not held by this build; zero on the wire.
  // 20552 rwmixcycle: not held by this build; zero on the wire.
  put_u32s(p + 20556, o->rwmix, 3);
  put_u32(p + 20568, o->nice);
  put_u32(p + 20572, o->ioprio);
  put_u32(p + 20576, o->ioprio_class);
  put_u32(p + 20580, o->file_service_type);
  put_u32(p + 20584, o->group_reporting);
  put_u32(p + 20588, o->stats);
  put_u32(p + 20592, o->fadvise_hint);
  put_u32(p + 20596, o->fallocate_mode);
  put_u32(p + 20600, o->zero_buffers);
  put_u32(p + 20604, o->refill_buffers);
  put_u32(p + 20608, o->scramble_buffers);
  memcpy(p + 20612, o->buffer_pattern, 512);
  put_u32(p + 21124, o->buffer_pattern_bytes);
  put_u32(p + 21128, o->compress_percentage);
  put_u32(p + 21132, o->compress_chunk);
  put_u32(p + 21136, o->dedupe_percentage);
  put_u32(p + 21140, o->dedupe_mode);
  put_u32(p + 21144, o->dedupe_working_set_percentage);
  put_u32(p + 21148, o->dedupe_global);
  put_u32(p + 21152, o->time_based);
  put_u32(p + 21156, o->disable_lat);
  put_u32(p + 21160, o->disable_clat);
  put_u32(p + 21164, o->disable_slat);
  put_u32(p + 21168, o->disable_bw);
  put_u32(p + 21172, o->unified_rw_rep);
  put_u32(p + 21176, o->gtod_reduce);
  put_u32(p + 21180, o->gtod_cpu);
  put_u32(p + 21184, o->clocksource);
  put_u32(p + 21188, o->no_stall);
  put_u32(p + 21192, o->trim_percentage);
  put_u32(p + 21196, o->trim_batch);
  put_u32(p + 21200, o->trim_zero);
  put_u64(p + 21204, o->trim_backlog);
  put_u32(p + 21212, o->clat_percentiles);
  put_u32(p + 21216, o->lat_percentiles);
  put_u32(p + 21220, o->slat_percentiles);
  put_u32(p + 21224, o->percentile_precision);
  // Twenty slots of 16 bytes make the 320 bytes of the table entry. The last one starts at 21232 +
  // 16 x 19 = 21536 and ends at 21552, where the next string begins. The two merge_blktrace arrays
  // below are laid out the same way.
  for (int i = 0; i < 20; i++) put_fp(p + 21232 + 16 * i, o->percentile_list[i]);
  put_str(p + 21552, 256, o->read_iolog_file);
  put_str(p + 21808, 256, o->write_iolog_file);
  put_str(p + 22064, 256, o->merge_blktrace_file);
  for (int i = 0; i < 20; i++) put_fp(p + 22320 + 16 * i, o->merge_blktrace_scalars[i]);
  for (int i = 0; i < 20; i++) put_fp(p + 22640 + 16 * i, o->merge_blktrace_iters[i]);
  put_u32(p + 22960, o->write_bw_log);
  put_u32(p + 22964, o->write_lat_log);
  put_u32(p + 22968, o->write_iops_log);
  put_u32(p + 22972, o->write_hist_log);
  put_str(p + 22976, 256, o->bw_log_file);
  put_str(p + 23232, 256, o->lat_log_file);
  put_str(p + 23488, 256, o->iops_log_file);
  put_str(p + 23744, 256, o->hist_log_file);
  put_str(p + 24000, 256, o->replay_redirect);
  put_str(p + 24256, 256, o->exec_prerun);
  put_str(p + 24512, 256, o->exec_postrun);
  put_u32(p + 24768, o->thinktime);
  put_u32(p + 24772, o->thinktime_spin);
  put_u32(p + 24776, o->thinktime_blocks);
  put_u32(p + 24780, o->thinktime_blocks_type);
  put_u32(p + 24784, o->thinktime_iotime);
  put_u64s(p + 24788, o->rate, 3);
  put_u64s(p + 24812, o->ratemin, 3);
  put_u32(p + 24836, o->ratecycle);
  put_u32(p + 24840, o->io_submit_mode);
  put_u32s(p + 24844, o->rate_iops, 3);
  put_u32s(p + 24856, o->rate_iops_min, 3);
  put_u32(p + 24868, o->rate_process);
  put_u32(p + 24872, o->rate_ign_think);
  put_str(p + 24876, 256, o->ioscheduler);
  put_u32(p + 25132, o->continue_on_error);
  put_str(p + 25136, 256, o->profile);
  put_str(p + 25392, 256, o->cgroup);
  put_u32(p + 25648, o->cgroup_weight);
  put_u32(p + 25652, o->cgroup_nodelete);
  put_u32(p + 25656, o->uid);
  put_u32(p + 25660, o->gid);
  put_u32(p + 25664, o->offset_increment_percent);
  put_u32(p + 25668, o->offset_increment_nz);
  put_u64(p + 25672, o->offset_increment);
  put_u64(p + 25680, o->number_ios);
  put_u64(p + 25688, o->latency_target);
  put_u64(p + 25696, o->latency_window);
  put_u64s(p + 25704, o->max_latency, 3);
  put_fp(p + 25728, o->latency_percentile);
  put_u32(p + 25744, o->latency_run);
  put_u32(p + 25748, o->flow_id);
  put_u32(p + 25752, o->flow);
  put_u32(p + 25756, o->flow_sleep);
  put_u32(p + 25760, o->sig_figs);
  put_u32(p + 25764, o->block_error_hist);
  put_u32(p + 25768, o->replay_align);
  put_u32(p + 25772, o->replay_scale);
  put_u32(p + 25776, o->replay_time_scale);
  put_u32(p + 25780, o->replay_skip);
  put_u32(p + 25784, o->per_job_logs);
  put_u32(p + 25788, o->allow_create);
  put_u32(p + 25792, o->allow_mounted_write);
  put_u32(p + 25796, o->zone_mode);
  put_u32(p + 25800, o->max_open_zones);
  put_u32(p + 25804, o->ignore_zone_limits);
  put_u32(p + 25808, o->log_entries);
  // The last field ends at 25816, the size of the record. A field appended after it changes the
  // record size and with it the size of the add-job message, so both peers must agree on it.
  put_u32(p + 25812, o->log_prio);
}

// Mirror of convert_thread_options_to_net, with the same offsets. The string members it fills
// belong to the options object until convert_thread_options_free releases them. The counts of the
// two split tables and the lengths of the two patterns are capped here; the other numbers are
// stored as the peer sent them, without a range check. Members that have no field in the record
// are not touched.
void convert_thread_options_to_cpu(thread_options* o, const thread_options_pack* top) {
  const uint8_t* p = top->b;
  get_u64s(p + 0, o->set_options, 8);
  get_str(p + 64, 256, &o->description);
  get_str(p + 320, 256, &o->name);
  get_str(p + 576, 256, &o->wait_for);
  get_str(p + 832, 256, &o->directory);
  get_str(p + 1088, 256, &o->filename);
  get_str(p + 1344, 256, &o->filename_format);
  get_str(p + 1600, 256, &o->opendir);
  get_str(p + 1856, 256, &o->ioengine);
  // Unlike the strings around it, mmapfile is an array inside the options, so the reader is given
  // the destination's size as well as the field's and there is nothing to free later.
  get_str_array(p + 2112, 256, o->mmapfile, sizeof(o->mmapfile));
  load_u32(p + 2368, &o->td_ddir);
  load_u32(p + 2372, &o->rw_seq);
  load_u32(p + 2376, &o->kb_base);
  load_u32(p + 2380, &o->unit_base);
  load_u32(p + 2384, &o->ddir_seq_nr);
  load_u64(p + 2388, &o->ddir_seq_add);
  load_u32(p + 2396, &o->iodepth);
  load_u32(p + 2400, &o->iodepth_low);
  load_u32(p + 2404, &o->iodepth_batch);
  load_u32(p + 2408, &o->iodepth_batch_complete_min);
  load_u32(p + 2412, &o->iodepth_batch_complete_max);
  load_u32(p + 2416, &o->serialize_overlap);
  load_u64(p + 2424, &o->size);
  load_u64(p + 2432, &o->io_size);
  load_u32(p + 2440, &o->size_percent);
  load_u32(p + 2444, &o->size_nz);
  load_u32(p + 2448, &o->io_size_percent);
  load_u32(p + 2452, &o->io_size_nz);
  load_u32(p + 2456, &o->fill_device);
  load_u32(p + 2460, &o->file_append);
  load_u32(p + 2464, &o->unique_filename);
  load_u64(p + 2472, &o->file_size_low);
  load_u64(p + 2480, &o->file_size_high);
  load_u64(p + 2488, &o->start_offset);
  load_u64(p + 2496, &o->start_offset_align);
  load_u32(p + 2504, &o->start_offset_nz);
  get_u64s(p + 2512, o->bs, 3);
  get_u64s(p + 2536, o->ba, 3);
  get_u64s(p + 2560, o->min_bs, 3);
  get_u64s(p + 2584, o->max_bs, 3);
  // Also sets the three counts, which lie behind the entries at 5680, already capped to the table
  // size.
  get_bssplits(p + 2608, o);
  // 5692 ignore_error and its counts: left zero, not read back.
  load_u32(p + 7240, &o->error_dump);
  load_u32(p + 7244, &o->nr_files);
  load_u32(p + 7248, &o->open_files);
  load_u32(p + 7252, &o->file_lock_mode);
  load_u32(p + 7256, &o->odirect);
  load_u32(p + 7260, &o->oatomic);
  load_u32(p + 7264, &o->invalidate_cache);
  load_u32(p + 7268, &o->create_serialize);
  load_u32(p + 7272, &o->create_fsync);
  load_u32(p + 7276, &o->create_on_open);
  load_u32(p + 7280, &o->create_only);
  load_u32(p + 7284, &o->end_fsync);
  load_u32(p + 7288, &o->pre_read);
  load_u32(p + 7292, &o->sync_io);
  // 7296 write_hint: not held by this build; zero on the wire.
  load_u32(p + 7300, &o->verify);
  load_u32(p + 7304, &o->do_verify);
  load_u32(p + 7308, &o->verify_interval);
  load_u32(p + 7312, &o->verify_offset);
  // Copies the whole field before the length is known. This is in bounds for any length the peer
  // claims, because the copy does not depend on it.
  memcpy(o->verify_pattern, p + 7316, 512);
  load_u32(p + 7828, &o->verify_pattern_bytes);
  // A count beyond the pattern array would be read past it.
  o->verify_pattern_bytes = std::min<unsigned int>(o->verify_pattern_bytes, 512);
  load_u32(p + 7832, &o->verify_fatal);
  load_u32(p + 7836, &o->verify_dump);
  load_u32(p + 7840, &o->verify_async);
  load_u64(p + 7844, &o->verify_backlog);
  load_u32(p + 7852, &o->verify_batch);
  load_u32(p + 7856, &o->experimental_verify);
  load_u32(p + 7860, &o->verify_state);
  load_u32(p + 7864, &o->verify_state_save);
  load_u32(p + 7868, &o->use_thread);
  load_u32(p + 7872, &o->unlink);
  load_u32(p + 7876, &o->unlink_each_loop);
  load_u32(p + 7880, &o->do_disk_util);
  load_u32(p + 7884, &o->override_sync);
  load_u32(p + 7888, &o->rand_repeatable);
  load_u32(p + 7892, &o->allrand_repeatable);
  load_u64(p + 7900, &o->rand_seed);
  load_u32(p + 7908, &o->log_avg_msec);
  load_u32(p + 7912, &o->log_hist_msec);
  load_u32(p + 7916, &o->log_hist_coarseness);
  load_u32(p + 7920, &o->log_max);
  load_u32(p + 7924, &o->log_offset);
  load_u32(p + 7928, &o->log_gz);
  load_u32(p + 7932, &o->log_gz_store);
  load_u32(p + 7936, &o->log_unix_epoch);
  load_u32(p + 7940, &o->log_alternate_epoch);
  load_u32(p + 7944, &o->log_alternate_epoch_clock_id);
  load_u32(p + 7948, &o->norandommap);
  load_u32(p + 7952, &o->softrandommap);
  load_u32(p + 7956, &o->bs_unaligned);
  load_u32(p + 7960, &o->fsync_on_close);
  load_u32(p + 7964, &o->bs_is_seq_rand);
  load_u32(p + 7968, &o->random_distribution);
  load_u32(p + 7972, &o->exitall_error);
  load_u32(p + 7976, &o->sync_file_range);
  // Reads the entries and their counts up to 20280, and clears each entry's size, which does not
  // travel.
  get_zone_splits(p + 7980, o);
  o->zipf_theta = get_fp(p + 20280);
  o->pareto_h = get_fp(p + 20296);
  o->gauss_dev = get_fp(p + 20312);
  o->random_center = get_fp(p + 20328);
  load_u32(p + 20344, &o->random_generator);
  get_u32s(p + 20348, o->perc_rand, 3);
  load_u32(p + 20360, &o->hugepage_size);
  load_u64(p + 20364, &o->rw_min_bs);
  load_u32(p + 20372, &o->fsync_blocks);
  load_u32(p + 20376, &o->fdatasync_blocks);
  load_u32(p + 20380, &o->barrier_blocks);
  load_u64(p + 20384, &o->start_delay);
  load_u64(p + 20392, &o->start_delay_high);
  load_u64(p + 20400, &o->timeout);
  load_u64(p + 20408, &o->ramp_time);
  load_u64(p + 20416, &o->ss_dur);
  load_u64(p + 20424, &o->ss_ramp_time);
  load_u32(p + 20432, &o->ss_state);
  o->ss_limit = get_fp(p + 20436);
  load_u32(p + 20452, &o->overwrite);
  load_u32(p + 20456, &o->bw_avg_time);
  load_u32(p + 20460, &o->iops_avg_time);
  load_u32(p + 20464, &o->loops);
  load_u64(p + 20468, &o->zone_range);
  load_u64(p + 20476, &o->zone_size);
  load_u64(p + 20484, &o->zone_capacity);
  load_u64(p + 20492, &o->zone_skip);
  load_u64(p + 20500, &o->lockmem);
  load_u32(p + 20508, &o->zone_skip_nz);
  load_u32(p + 20512, &o->mem_type);
  load_u32(p + 20516, &o->mem_align);
  load_u32(p + 20520, &o->exit_what);
  load_u32(p + 20524, &o->stonewall);
  load_u32(p + 20528, &o->new_group);
  load_u32(p + 20532, &o->numjobs);
  // 20536 gpu_dev_id: not held by this build; zero on the wire.
  load_u32(p + 20540, &o->start_offset_percent);
  load_u32(p + 20544, &o->cpus_allowed_policy);
  // 20548 iolog: not held by this build; zero on the wire.
  // 20552 rwmixcycle: not held by this build; zero on the wire.
  get_u32s(p + 20556, o->rwmix, 3);
  load_u32(p + 20568, &o->nice);
  load_u32(p + 20572, &o->ioprio);
  load_u32(p + 20576, &o->ioprio_class);
  load_u32(p + 20580, &o->file_service_type);
  load_u32(p + 20584, &o->group_reporting);
  load_u32(p + 20588, &o->stats);
  load_u32(p + 20592, &o->fadvise_hint);
  load_u32(p + 20596, &o->fallocate_mode);
  load_u32(p + 20600, &o->zero_buffers);
  load_u32(p + 20604, &o->refill_buffers);
  load_u32(p + 20608, &o->scramble_buffers);
  memcpy(o->buffer_pattern, p + 20612, 512);
  load_u32(p + 21124, &o->buffer_pattern_bytes);
  // Capped for the same reason as verify_pattern_bytes: a claimed length of 4000 becomes 512, the
  // size of the array. Naming unsigned int for the comparison matters for huge values: 0xffffffff
  // compares as about four billion and is cut, where a signed comparison would take it for -1 and
  // keep it.
  o->buffer_pattern_bytes = std::min<unsigned int>(o->buffer_pattern_bytes, 512);
  load_u32(p + 21128, &o->compress_percentage);
  load_u32(p + 21132, &o->compress_chunk);
  load_u32(p + 21136, &o->dedupe_percentage);
  load_u32(p + 21140, &o->dedupe_mode);
  load_u32(p + 21144, &o->dedupe_working_set_percentage);
  load_u32(p + 21148, &o->dedupe_global);
  load_u32(p + 21152, &o->time_based);
  load_u32(p + 21156, &o->disable_lat);
  load_u32(p + 21160, &o->disable_clat);
  load_u32(p + 21164, &o->disable_slat);
  load_u32(p + 21168, &o->disable_bw);
  load_u32(p + 21172, &o->unified_rw_rep);
  load_u32(p + 21176, &o->gtod_reduce);
  load_u32(p + 21180, &o->gtod_cpu);
  load_u32(p + 21184, &o->clocksource);
  load_u32(p + 21188, &o->no_stall);
  load_u32(p + 21192, &o->trim_percentage);
  load_u32(p + 21196, &o->trim_batch);
  load_u32(p + 21200, &o->trim_zero);
  load_u64(p + 21204, &o->trim_backlog);
  load_u32(p + 21212, &o->clat_percentiles);
  load_u32(p + 21216, &o->lat_percentiles);
  load_u32(p + 21220, &o->slat_percentiles);
  load_u32(p + 21224, &o->percentile_precision);
  // Uses the writer's step of 16 bytes per value. A step of sizeof(double) would read the second
  // half of the first slot as the second value.
  for (int i = 0; i < 20; i++) o->percentile_list[i] = get_fp(p + 21232 + 16 * i);
  get_str(p + 21552, 256, &o->read_iolog_file);
  get_str(p + 21808, 256, &o->write_iolog_file);
  get_str(p + 22064, 256, &o->merge_blktrace_file);
  for (int i = 0; i < 20; i++) o->merge_blktrace_scalars[i] = get_fp(p + 22320 + 16 * i);
  for (int i = 0; i < 20; i++) o->merge_blktrace_iters[i] = get_fp(p + 22640 + 16 * i);
  load_u32(p + 22960, &o->write_bw_log);
  load_u32(p + 22964, &o->write_lat_log);
  load_u32(p + 22968, &o->write_iops_log);
  load_u32(p + 22972, &o->write_hist_log);
  get_str(p + 22976, 256, &o->bw_log_file);
  get_str(p + 23232, 256, &o->lat_log_file);
  get_str(p + 23488, 256, &o->iops_log_file);
  get_str(p + 23744, 256, &o->hist_log_file);
  get_str(p + 24000, 256, &o->replay_redirect);
  get_str(p + 24256, 256, &o->exec_prerun);
  get_str(p + 24512, 256, &o->exec_postrun);
  load_u32(p + 24768, &o->thinktime);
  load_u32(p + 24772, &o->thinktime_spin);
  load_u32(p + 24776, &o->thinktime_blocks);
  load_u32(p + 24780, &o->thinktime_blocks_type);
  load_u32(p + 24784, &o->thinktime_iotime);
  get_u64s(p + 24788, o->rate, 3);
  get_u64s(p + 24812, o->ratemin, 3);
  load_u32(p + 24836, &o->ratecycle);
  load_u32(p + 24840, &o->io_submit_mode);
  get_u32s(p + 24844, o->rate_iops, 3);
  get_u32s(p + 24856, o->rate_iops_min, 3);
  load_u32(p + 24868, &o->rate_process);
  load_u32(p + 24872, &o->rate_ign_think);
  get_str(p + 24876, 256, &o->ioscheduler);
  load_u32(p + 25132, &o->continue_on_error);
  get_str(p + 25136, 256, &o->profile);
  get_str(p + 25392, 256, &o->cgroup);
  load_u32(p + 25648, &o->cgroup_weight);
  load_u32(p + 25652, &o->cgroup_nodelete);
  load_u32(p + 25656, &o->uid);
  load_u32(p + 25660, &o->gid);
  load_u32(p + 25664, &o->offset_increment_percent);
  load_u32(p + 25668, &o->offset_increment_nz);
  load_u64(p + 25672, &o->offset_increment);
  load_u64(p + 25680, &o->number_ios);
  load_u64(p + 25688, &o->latency_target);
  load_u64(p + 25696, &o->latency_window);
  get_u64s(p + 25704, o->max_latency, 3);
  o->latency_percentile = get_fp(p + 25728);
  load_u32(p + 25744, &o->latency_run);
  load_u32(p + 25748, &o->flow_id);
  load_u32(p + 25752, &o->flow);
  load_u32(p + 25756, &o->flow_sleep);
  load_u32(p + 25760, &o->sig_figs);
  load_u32(p + 25764, &o->block_error_hist);
  load_u32(p + 25768, &o->replay_align);
  load_u32(p + 25772, &o->replay_scale);
  load_u32(p + 25776, &o->replay_time_scale);
  load_u32(p + 25780, &o->replay_skip);
  load_u32(p + 25784, &o->per_job_logs);
  load_u32(p + 25788, &o->allow_create);
  load_u32(p + 25792, &o->allow_mounted_write);
  load_u32(p + 25796, &o->zone_mode);
  load_u32(p + 25800, &o->max_open_zones);
  load_u32(p + 25804, &o->ignore_zone_limits);
  load_u32(p + 25808, &o->log_entries);
  load_u32(p + 25812, &o->log_prio);
}

// Encodes the options, decodes them, encodes the result again and compares the two records;
// returns 0 if they are equal and 1 if not. It catches a field whose offsets differ between the
// conversions, or one that is written but not read back, provided its value differs from the
// default. It can't notice an option missing from both conversions. Options with more split
// entries than the table holds give 1, since the first record has the uncut count and the second
// the capped one.
int kiv_test_cconv(const thread_options* o) {
  // Each record is 25816 bytes, so the working copies are put on the heap rather than on the
  // stack.
  auto top1 = std::make_unique<thread_options_pack>();
  auto top2 = std::make_unique<thread_options_pack>();
  auto back = std::make_unique<thread_options>();
  // The comparison at the end covers the padding and the skipped fields too. The conversion does
  // not write those, so both records must start with the same bytes there.
  memset(top1->b, 0, sizeof(top1->b));
  memset(top2->b, 0, sizeof(top2->b));
  convert_thread_options_to_net(top1.get(), o);
  convert_thread_options_to_cpu(back.get(), top1.get());
  convert_thread_options_to_net(top2.get(), back.get());
  // Must come after the second encoding, which still reads these strings, and before back goes
  // away, since the string members are plain pointers that have to be freed explicitly.
  convert_thread_options_free(back.get());
  return memcmp(top1->b, top2->b, sizeof(top1->b)) ? 1 : 0;
}

// Builds the message that adds a job: thread number at 0, group number at 4, and the options
// record from 8. The array size in the parameter is not enforced by the language, so the caller
// must supply a buffer of CMD_ADD_JOB_PDU_SIZE bytes, which has to cover at least 8 + 25816 =
// 25824.
void encode_add_job_pdu(uint8_t out[CMD_ADD_JOB_PDU_SIZE], uint32_t thread_number, uint32_t groupid,
                        const thread_options* o) {
  memset(out, 0, CMD_ADD_JOB_PDU_SIZE);
  put_u32(out, thread_number);
  put_u32(out + 4, groupid);
  auto top = std::make_unique<thread_options_pack>();
  // Clearing out above does not help here, because the record is built in its own buffer and then
  // copied over that area whole. Without this, the bytes the conversion skips would not be certain
  // to be zero in the message.
  memset(top->b, 0, sizeof(top->b));
  convert_thread_options_to_net(top.get(), o);
  memcpy(out + 8, top->b, sizeof(top->b));
}
