#pragma once
#include_next <time.h>

#include "kiv_posix.h"
