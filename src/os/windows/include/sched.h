#pragma once
#include_next <sched.h>

#include "kiv_posix.h"
