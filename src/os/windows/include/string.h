#pragma once
#include_next <string.h>

#include "kiv_posix.h"

// strerror with texts for the error numbers above the C library's own, the
// socket errors among them (../strerror.cc).
char* kiv_win_strerror(int err);
#define strerror kiv_win_strerror
