#pragma once
#include_next <sys/stat.h>

#include "kiv_posix.h"
