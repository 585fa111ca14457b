#pragma once
#include "kiv_sockets.h"
