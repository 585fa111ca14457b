#pragma once
#include_next <fcntl.h>

#include "kiv_posix.h"
