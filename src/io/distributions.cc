/*
 * Prepares the skewed random choices of a job and draws from them. Set-up turns the job's options
 * into generator state stored in each file, for offsets, or in the job, for choosing files; the
 * two next functions then advance that state by one draw. Both sides select the generator from the
 * same option, so it must not change between set-up and draws. The zoned kinds use no generator
 * here, only tables of 100 slots for each direction, which can be rebuilt or freed repeatedly.
 */
#include "io/distributions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crc/jhash.h"
#include "files/file.h"
#include "job/thread_data.h"
#include "lib/gauss.h"
#include "lib/zipf.h"

namespace {

inline bool is_file_distribution(unsigned int kind) {
  return kind == KIV_RAND_DIST_ZIPF || kind == KIV_RAND_DIST_PARETO || kind == KIV_RAND_DIST_GAUSS;
}

// Normal generators count their values in 32 bits; a larger range is cut to
// the largest count rather than wrapped to a small one.
inline unsigned int gauss_ranges(uint64_t nranges) {
  // A count of 2^32 + 5 gives 4294967295, where the plain cast would give 5.
  return nranges > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(nranges);
}

}  // namespace

int td_zone_gen_index(thread_data* td) {
  const thread_options* o = &td->o;
  // Dropping the old tables first keeps a second call from leaking them.
  td_zone_free_index(td);
  if (!o->zone_split_nr[DDIR_READ] && !o->zone_split_nr[DDIR_WRITE] && !o->zone_split_nr[DDIR_TRIM])
    return 0;

  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    auto* zsi = static_cast<zone_split_index*>(calloc(100, sizeof(zone_split_index)));
    if (!zsi) {
      // Tables of earlier directions are already stored in td, so this releases them too.
      td_zone_free_index(td);
      return -ENOMEM;
    }
    td->zone_state_index[d] = zsi;

    // Running totals of the zones so far: a is the next free slot, s and size are where the next
    // zone begins. For 60/10 then 30/20, slots 0 to 59 get 0..10 and slots 60 to 89 get 10..30.
    unsigned int a = 0, s = 0;
    uint64_t size = 0;
    for (unsigned int i = 0; i < o->zone_split_nr[d]; i++) {
      const struct zone_split* zsp = &o->zone_split[d][i];
      // The option parser keeps the access shares at 100 in all.
      for (unsigned int j = a; j < a + zsp->access_perc && j < 100; j++) {
        zsi[j].size_perc_prev = static_cast<uint8_t>(s);
        zsi[j].size_perc = static_cast<uint8_t>(s + zsp->size_perc);
        zsi[j].size_prev = size;
        zsi[j].size = size + zsp->size;
      }
      a += zsp->access_perc;
      s += zsp->size_perc;
      size += zsp->size;
    }
  }
  return 0;
}

void td_zone_free_index(thread_data* td) {
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    free(td->zone_state_index[d]);
    // The null lets this run again without a double free.
    td->zone_state_index[d] = nullptr;
  }
}

void td_init_file_distributions(thread_data* td) {
  const thread_options* o = &td->o;
  const unsigned int kind = o->random_distribution;
  if (!is_file_distribution(kind)) return;

  uint64_t range_size =
      o->min_bs[DDIR_READ] < o->min_bs[DDIR_WRITE] ? o->min_bs[DDIR_READ] : o->min_bs[DDIR_WRITE];
  range_size = static_cast<uint32_t>(range_size);
  // Keeps the divisions below from dividing by zero.
  if (!range_size) range_size = 1;

  for (unsigned int i = 0; i < td->files_index; i++) {
    kiv_file* f = td->files[i];
    uint64_t len = f->real_file_size < f->io_size ? f->real_file_size : f->io_size;
    // A partial last block counts as one: 10000 bytes in units of 4096 give 3 ranges.
    uint64_t nranges = len / range_size + (len % range_size ? 1 : 0);
    uint32_t seed;
    if (o->rand_repeatable)
      seed = jhash(f->file_name, static_cast<uint32_t>(strlen(f->file_name)), 0) *
             static_cast<uint32_t>(td->thread_number);
    else
      seed = static_cast<uint32_t>(td->rand_seeds[KIV_RAND_BLOCK_OFF]);

    if (kind == KIV_RAND_DIST_ZIPF)
      zipf_init(&f->zipf, nranges, o->zipf_theta, o->random_center, seed);
    else if (kind == KIV_RAND_DIST_PARETO)
      pareto_init(&f->zipf, nranges, o->pareto_h, o->random_center, seed);
    else
      gauss_init(&f->gauss, gauss_ranges(nranges), o->gauss_dev, o->random_center, seed);
  }
}

uint64_t file_distribution_next(thread_data* td, kiv_file* f) {
  switch (td->o.random_distribution) {
    case KIV_RAND_DIST_ZIPF:
      return zipf_next(&f->zipf);
    case KIV_RAND_DIST_PARETO:
      return pareto_next(&f->zipf);
    // Every other kind lands here, so call this only for kinds that were set up above.
    default:
      return gauss_next(&f->gauss);
  }
}

void td_init_file_service_distribution(thread_data* td) {
  const unsigned int fst = td->o.file_service_type;
  if (!(fst & __KIV_FSERVICE_NONUNIFORM)) return;
  // Widened before the shift so that a large file count keeps its high bits. With 8 files there
  // are 8192 values, and value 3000 means file 2.
  const uint64_t nranges = static_cast<uint64_t>(td->o.nr_files) << KIV_FSERVICE_SHIFT;
  const uint64_t seed = td->rand_seeds[KIV_RAND_FILE_OFF];
  if (fst == KIV_FSERVICE_ZIPF) {
    // These parameters come from td, not td->o, so file choice and offsets can be shaped
    // differently.
    zipf_init(&td->next_file_zipf, nranges, td->zipf_theta, td->random_center, seed);
    zipf_disable_hash(&td->next_file_zipf);
  } else if (fst == KIV_FSERVICE_PARETO) {
    pareto_init(&td->next_file_zipf, nranges, td->pareto_h, td->random_center, seed);
    zipf_disable_hash(&td->next_file_zipf);
  } else {
    gauss_init(&td->next_file_gauss, gauss_ranges(nranges), td->gauss_dev, td->random_center, seed);
    gauss_disable_hash(&td->next_file_gauss);
  }
}

uint64_t file_service_next(thread_data* td) {
  switch (td->o.file_service_type) {
    case KIV_FSERVICE_ZIPF:
      return zipf_next(&td->next_file_zipf);
    case KIV_FSERVICE_PARETO:
      return pareto_next(&td->next_file_zipf);
    default:
      return gauss_next(&td->next_file_gauss);
  }
}
