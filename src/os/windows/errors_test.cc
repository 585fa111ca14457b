/*
 * Checks the code table through win_to_posix_error, first for listed codes and then for one that
 * takes the fallback. Both tests capture the log, because the message is what tells a listed EIO
 * from the fallback EIO.
 */
#include "os/windows/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/captured_log_test_util.h"

namespace {

// A sample of the table, one code of each row and its edges.
TEST(WinErrors, CodesTranslateToTheirErrorNumbers) {
  const struct {
    unsigned long code;
    int err;
  } cases[] = {
      {0, 0},         {2, ENOENT},      {161, ENOENT},  {5, EACCES},    {33, EACCES},
      {6, EBADF},     {14, ENOMEM},     {87, EINVAL},   {2202, EINVAL}, {1200, ENODEV},
      {17, EXDEV},    {19, EROFS},      {2402, EAGAIN}, {1117, EIO},    {36, ENOLCK},
      {112, ENOSPC},  {1129, ENOSPC},   {120, ENOSYS},  {183, EEXIST},  {80, EEXIST},
      {288, EPERM},   {104, EINTR},     {232, EPIPE},   {113, ENFILE},  {128, ECHILD},
      {2404, EBUSY},  {145, ENOTEMPTY}, {267, ENOTDIR}, {1067, EFAULT}, {1006, ENXIO},
      {1103, ESPIPE}, {1131, EDEADLK},
  };
  captured_log log;
  for (const auto& c : cases) EXPECT_EQ(win_to_posix_error(c.code), c.err) << c.code;
  // Code 1117 is listed as EIO, the same value the fallback returns. The empty log shows that the
  // table supplied it.
  EXPECT_EQ(log.err, "");
}

TEST(WinErrors, AnUnlistedCodeIsAnIoErrorAndSaysSo) {
  captured_log log;
  EXPECT_EQ(win_to_posix_error(995), EIO);
  EXPECT_EQ(log.err, "kiv: windows error 995 not handled\n");
}

}  // namespace
