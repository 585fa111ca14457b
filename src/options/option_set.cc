/*
 * Finds an entry's bit from its index in the installed table: entry 70 is bit 6 of word 1. Marking
 * and asking share this rule, so bits hold only for the table they were set with.
 */
#include "options/option_set.h"

bool exitall_on_terminate;

namespace {

const kiv_option* job_table;

}  // namespace

void kiv_option_set_table(const kiv_option* table) { job_table = table; }

bool __kiv_option_is_set(const thread_options* o, unsigned int off1) {
  if (!job_table) return false;
  for (int i = 0; i < KIV_MAX_OPTS && job_table[i].name; i++) {
    const kiv_option* e = &job_table[i];
    // Several entries may share an off1, hence the search continues after an unset one.
    if (e->off1 != off1 || e->prof_opts) continue;
    if (o->set_options[i / 64] & (1ULL << (i % 64))) return true;
  }
  return false;
}

void kiv_option_mark_set(thread_options* o, const kiv_option* entry) {
  if (!job_table || entry < job_table || entry >= job_table + KIV_MAX_OPTS) return;
  size_t i = static_cast<size_t>(entry - job_table);
  o->set_options[i / 64] |= 1ULL << (i % 64);
}
