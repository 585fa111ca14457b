#pragma once
#include_next <sys/time.h>

#include "kiv_posix.h"
