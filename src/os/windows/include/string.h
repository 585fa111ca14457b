#pragma once
#include_next <string.h>

#include "kiv_posix.h"
