#pragma once
#include "kiv_posix.h"
