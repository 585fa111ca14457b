// Wake-up channels: the platform layer's stand-in for a non-blocking pipe
// whose only use is to wake a waiting thread. Both ends are ints from a range
// of their own, so that kiv_win_poll can wait on them beside sockets.
// Thread-safe; writing is safe from the console control handler's thread.
#pragma once

#include <windows.h>

bool kiv_wake_is_fd(int fd);
// Whether a byte is waiting; the event is signalled while one is.
bool kiv_wake_readable(int fd);
HANDLE kiv_wake_event(int fd);
// Closes one end; the channel goes when both have. 0, or -1 with errno.
int kiv_wake_close_end(int fd);
