// The ftruncate engine: every write unit sets the file's length to the
// unit's offset.
#include <unistd.h>

#include <cerrno>

#include "engines/ioengines.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/td_error.h"
#include "job/thread_data.h"

namespace {

// Resizes the unit's file through its open descriptor, ignoring the unit's buffer and length. A
// lower offset discards the data beyond it; a higher one extends the file with zeros. Other
// directions get EINVAL. Failures also return KIV_Q_COMPLETED, with the cause in u->error and the
// job's error.
kiv_q_status ftruncate_queue(thread_data* td, io_u* u) {
  if (u->ddir != DDIR_WRITE)
    u->error = EINVAL;
  else if (ftruncate(u->file->fd, static_cast<off_t>(u->offset)) < 0)
    u->error = static_cast<unsigned int>(errno);
  if (u->error) record_job_error(td, static_cast<int>(u->error), "ftruncate");
  return KIV_Q_COMPLETED;
}

}  // namespace

ioengine_ops ioengine_ftruncate = {
    .name = "ftruncate",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_FAKEIO,
    .queue = ftruncate_queue,
    .open_file = generic_open_file,
    .close_file = generic_close_file,
    .get_file_size = generic_get_file_size,
};
