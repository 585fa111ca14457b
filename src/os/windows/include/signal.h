#pragma once
#include_next <signal.h>

#include "kiv_posix.h"
