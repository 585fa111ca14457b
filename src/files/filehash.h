// The process-wide file hash, which finds the record of a file another job
// already opened so that both share its "lockfile" lock, and the Bloom
// filter over file names added by jobs with clones. Created once at start-up
// (file_hash_init) and destroyed at the end; every call below takes the file
// hash lock unless its name begins with "__".
#pragma once

#include "files/file.h"

void file_hash_init(void);
void file_hash_exit(void);
// Nothing while the hash does not exist.
void kiv_file_hash_lock(void);
void kiv_file_hash_unlock(void);

kiv_file* lookup_file_hash(const char* name);
kiv_file* __lookup_file_hash(const char* name);
// Null when f was added (or already was in the hash); otherwise the record
// already hashed under f's name, and f is not added.
kiv_file* add_file_hash(kiv_file* f);
void remove_file_hash(kiv_file* f);
// The name filter (bloom_string); true (maybe seen) when it does not exist.
bool file_bloom_exists(const char* name, bool set);
