#include "os/blkzoned.h"

#include <cerrno>

// Windows gives no zone interface that kiv drives: every disk is not zoned,
// and zone requests are refused. Emulated drives (zone_emul) work as on Linux.

int kiv_zoned_model_of(const std::string& text, int* model) {
  if (text.rfind("none", 0) == 0) {
    *model = ZBD_NONE;
    return 0;
  }
  return -EINVAL;
}

int kiv_blkzoned_model(const std::string&, unsigned int, unsigned int, int* model) {
  *model = ZBD_NONE;
  return 0;
}

int kiv_blkzoned_max_open(const std::string&, unsigned int, unsigned int, unsigned int* max_open) {
  *max_open = 0;
  return 0;
}

int kiv_blkzoned_report(int, uint64_t, zbd_zone*, unsigned int) { return -EOPNOTSUPP; }

int kiv_blkzoned_manage(int, kiv_zone_op, uint64_t, uint64_t) { return -EOPNOTSUPP; }
