#include "io/io_u_fill.h"

#include "exec/thread_data.h"
#include "io/io_u.h"

namespace {

// Direction of the next unit. Mixed jobs alternate read and write; the full
// choice (rwmixread, sequencer, trim-then-write) comes with the offset and
// block-size generator.
int next_ddir(thread_data* td) {
  if (td_rw(td)) return (td->io_issues[DDIR_READ] + td->io_issues[DDIR_WRITE]) & 1;
  if (td_write(td)) return DDIR_WRITE;
  if (td_trim(td)) return DDIR_TRIM;
  return DDIR_READ;
}

}  // namespace

// Sequential offsets over [0, size) with the direction's largest block size,
// wrapping at the end.
int fill_io_u(thread_data* td, io_u* u) {
  u->ddir = next_ddir(td);
  u->buflen = td->o.max_bs[u->ddir];
  unsigned long long span = td->o.size;
  if (span && td->next_offset + u->buflen > span) td->next_offset = 0;
  u->offset = td->next_offset;
  td->next_offset += u->buflen;
  return 0;
}


