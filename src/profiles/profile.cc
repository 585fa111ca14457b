/*
 * Keeps the registry of workload profiles and turns a chosen one into jobs. Registering binds a
 * profile's options to its data and links it into a list that is searched by name. Loading runs
 * the profile's generator and hands the texts to add_job_opts, while profile_add_hooks copies the
 * profile's hooks into a job. Both sides share loading_profile, which stands in for the selected
 * name while that is cleared.
 */
#include "profiles/profile.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "jobfile/init.h"
#include "jobfile/options.h"
#include "options/parse.h"

namespace {

flist_head profile_list = {&profile_list, &profile_list};
// The profile whose jobs load_profile is creating: its name is no longer
// selected then, so that the generated "size=..." reaches the job option.
const profile_ops* loading_profile;

}  // namespace

int register_profile(profile_ops* ops) {
  dprint(FD_PROFILE, "register profile '%s'\n", ops->name);
  for (kiv_option* o = ops->options; o && o->name; o++) {
    o->prof_name = ops->name;
    o->prof_opts = ops->opt_data;
    if (add_option(o)) {
      // Takes back the options already added, and since the profile is not linked yet,
      // find_profile never returns a half-registered one.
      invalidate_profile_options(ops->name);
      return 1;
    }
  }
  flist_add_tail(&ops->list, &profile_list);
  add_opt_posval("profile", ops->name, ops->desc);
  return 0;
}

void unregister_profile(profile_ops* ops) {
  dprint(FD_PROFILE, "unregister profile '%s'\n", ops->name);
  flist_del_init(&ops->list);
  invalidate_profile_options(ops->name);
  del_opt_posval("profile", ops->name);
}

profile_ops* find_profile(const char* name) {
  for (flist_head* n = profile_list.next; n != &profile_list; n = n->next) {
    profile_ops* ops = flist_entry(n, profile_ops, list);
    if (!strcmp(ops->name, name)) return ops;
  }
  return nullptr;
}

int load_profile(const char* name) {
  dprint(FD_PROFILE, "loading profile '%s'\n", name);
  profile_ops* ops = find_profile(name);
  if (!ops) {
    log_err("kiv: profile '%s' not found\n", name);
    return 1;
  }
  if (ops->prep_cmd && ops->prep_cmd()) {
    log_err("kiv: profile %s prep failed\n", name);
    return 1;
  }
  // Kept as a copy and put back whether or not the jobs could be created, so no return may come
  // between here and the restore.
  const std::string selected = exec_profile;
  exec_profile.clear();
  loading_profile = ops;
  int ret = add_job_opts(ops->cmdline, KIV_CLIENT_TYPE_CLI);
  loading_profile = nullptr;
  exec_profile = selected;
  return ret ? 1 : 0;
}

void profile_add_hooks(thread_data* td) {
  // A clone starts without the record of the job it was copied from.
  td->prof_data = nullptr;
  td->flags &= ~TD_F_PROFILE_OPS;
  const profile_ops* ops = loading_profile;
  if (!ops && !exec_profile.empty()) ops = find_profile(exec_profile.c_str());
  // A profile without hooks, such as tiobench, leaves the flag cleared above.
  if (!ops || !ops->io_ops) return;
  td->prof_hooks = *ops->io_ops;
  td->flags |= TD_F_PROFILE_OPS;
}

void register_builtin_profiles(void) {
  static bool done;
  if (done) return;
  // Set before registering, so a failed registration is not tried again.
  done = true;
  if (register_profile(&tiobench_profile)) log_err("kiv: failed to register profile 'tiobench'\n");
  if (register_profile(&act_profile)) log_err("kiv: failed to register profile 'act'\n");
}
