#include "exec/job_devices.h"

#include "files/file.h"
#include "io/ioengine_ops.h"
#include "job/thread_data.h"
#include "stats/diskutil.h"

namespace {

constexpr const char* kSysfs = "/sys";

// The files whose devices matter: real files and block devices.
bool on_device(const kiv_file* f) {
  return f->filetype == KIV_TYPE_FILE || f->filetype == KIV_TYPE_BLOCK;
}

}  // namespace

void td_init_disk_util(thread_data* td) {
  if (!td->o.do_disk_util || td_ioengine_flagged(td, KIV_DISKLESSIO | KIV_NODISKUTIL)) return;
  for (unsigned int i = 0; i < td->files_index; i++) {
    const kiv_file* f = td->files[i];
    if (on_device(f)) disk_util_add_path(f->file_name, kSysfs);
  }
}
