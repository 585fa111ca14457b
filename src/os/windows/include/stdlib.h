#pragma once
#include_next <stdlib.h>

#include "kiv_posix.h"
