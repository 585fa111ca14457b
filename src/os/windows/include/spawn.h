// Starting a program beside this one. This platform has no process cloning
// (the layer's fork logs "fork is not implemented" and fails with ENOSYS), so
// every spawn fails the same way, after the layer's message, and the caller
// takes its ordinary path for a program that could not be started.
#pragma once

#include "kiv_posix.h"

typedef struct {
  int unused;
} posix_spawn_file_actions_t;
typedef struct {
  int unused;
} posix_spawnattr_t;

inline int posix_spawn_file_actions_init(posix_spawn_file_actions_t*) { return 0; }
inline int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t*) { return 0; }
inline int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t*, int, int) { return 0; }

// A positive error number, as posix_spawnp returns it.
inline int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]) {
  return fork() < 0 ? errno : ENOSYS;
}
