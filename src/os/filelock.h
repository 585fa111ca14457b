// Named locks: a pool of 1024 locks identified by the hash of a name, which
// serialise the writers of one output file (sample-log flushes). Created
// once at start-up (kiv_filelock_init) and removed at the end; any thread may
// lock and unlock. The pool lock is never held while waiting on a name.
#pragma once

// 0, or 1 when the pool could not be created (nothing is left behind).
int kiv_filelock_init(void);
void kiv_filelock_exit(void);
// Waits for the lock; returns false once it is held (true only when the pool
// cannot be created).
bool kiv_lock_file(const char* name);
// False when the lock was taken, true when it is busy.
bool kiv_trylock_file(const char* name);
// Releasing a name the calling thread does not hold is refused: an assertion
// in debug builds, a logged error otherwise.
void kiv_unlock_file(const char* name);
