#pragma once
#include_next <unistd.h>

#include "kiv_posix.h"
