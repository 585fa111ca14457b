// Workload profiles: built-in benchmark recipes with options of their own, a
// generator that turns those options into job option texts, and hooks into
// the start, end and every completion of the jobs made from them.
//
// Registration and loading run on the main thread (before the command line
// is read, and when the runner starts); the hooks run as prof_io_ops
// (job/thread_data.h) describes.
#pragma once

#include "job/thread_data.h"
#include "lib/flist.h"

struct kiv_option;

struct profile_ops {
  flist_head list;
  char name[32];
  char desc[64];
  int flags;
  // Ends with an entry whose name is null; bound to this profile (and to
  // opt_data) when it is registered.
  kiv_option* options;
  void* opt_data;
  // Fills cmdline from the options; 0, or non-zero with the reason logged.
  int (*prep_cmd)(void);
  const char** cmdline;  // null-terminated
  prof_io_ops* io_ops;
};

int register_profile(profile_ops* ops);
void unregister_profile(profile_ops* ops);
profile_ops* find_profile(const char* name);
// Runs the profile's generator and creates its jobs; 0, or 1 (logged).
int load_profile(const char* name);
// At job creation: the hooks of the selected (or loading) profile.
void profile_add_hooks(thread_data* td);
// The built-in profiles, registered once; later calls do nothing.
void register_builtin_profiles(void);

// The built-in profiles' tables (each in its own file).
extern profile_ops tiobench_profile;
extern profile_ops act_profile;
