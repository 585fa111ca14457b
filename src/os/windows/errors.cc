// Platform error codes to the errno values kiv reports.
#include "os/windows/errors.h"

#include <cerrno>

#include "base/log.h"

namespace {

// One pair of the table: a platform code and the errno value it becomes.
struct code_errno {
  unsigned long code;
  int err;
};

// The rows are grouped by errno value and not sorted by code, so the lookup has to be a linear
// scan. The entry for 0 lets success translate to 0 without a message.
constexpr code_errno kTable[] = {
    {0, 0},           {2, ENOENT},    {3, ENOENT},     {123, ENOENT},  {161, ENOENT},
    {5, EACCES},      {32, EACCES},   {33, EACCES},    {6, EBADF},     {8, ENOMEM},
    {14, ENOMEM},     {13, EINVAL},   {87, EINVAL},    {131, EINVAL},  {206, EINVAL},
    {208, EINVAL},    {209, EINVAL},  {210, EINVAL},   {230, EINVAL},  {1008, EINVAL},
    {2202, EINVAL},   {15, ENODEV},   {20, ENODEV},    {1200, ENODEV}, {17, EXDEV},
    {19, EROFS},      {21, EAGAIN},   {89, EAGAIN},    {164, EAGAIN},  {234, EAGAIN},
    {2401, EAGAIN},   {2402, EAGAIN}, {23, EIO},       {110, EIO},     {156, EIO},
    {205, EIO},       {1117, EIO},    {36, ENOLCK},    {39, ENOSPC},   {112, ENOSPC},
    {1100, ENOSPC},   {1104, ENOSPC}, {1129, ENOSPC},  {50, ENOSYS},   {120, ENOSYS},
    {80, EEXIST},     {183, EEXIST},  {82, EPERM},     {288, EPERM},   {104, EINTR},
    {109, EPIPE},     {232, EPIPE},   {113, ENFILE},   {128, ECHILD},  {129, EBUSY},
    {162, EBUSY},     {170, EBUSY},   {231, EBUSY},    {535, EBUSY},   {2404, EBUSY},
    {145, ENOTEMPTY}, {267, ENOTDIR}, {998, EFAULT},   {1067, EFAULT}, {1006, ENXIO},
    {1102, ESPIPE},   {1103, ESPIPE}, {1131, EDEADLK},
};

}  // namespace

// Returns the errno value and leaves setting errno to the caller. The socket layer also sends its
// codes here when it has no case of its own for them.
int win_to_posix_error(unsigned long code) {
  // The first match wins, so a second entry for the same code would have no effect.
  for (const code_errno& e : kTable)
    if (e.code == code) return e.err;
  log_err("kiv: windows error %lu not handled\n", code);
  return EIO;
}
