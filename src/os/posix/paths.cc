/*
 * Resolves names one component at a time, tests whether a path lies in a directory, and changes or
 * creates directories. Resolution keeps an absolute, link-free prefix that exists and extends it
 * until the first missing component; from there names are only appended. Containment is a pure
 * string test, so both of its arguments must already be resolved.
 */
#include "os/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// realpath of name into *out; 0 or -errno.
int real(const std::string& name, std::string* out) {
  char* r = realpath(name.c_str(), nullptr);
  if (!r) return -errno;
  *out = r;
  free(r);
  return 0;
}

void append(std::string* path, const std::string& comp) {
  // The root already ends in a slash: "/" and "x" give "/x", not "//x".
  if (path->empty() || path->back() != '/') *path += '/';
  *path += comp;
}

}  // namespace

int kiv_resolve_path(const char* path, std::string* out) {
  if (!path || !*path) return -ENOENT;
  std::string resolved;
  int ret = real(path[0] == '/' ? "/" : ".", &resolved);
  if (ret) return ret;
  bool missing = false;
  for (const char* p = path; *p;) {
    while (*p == '/') p++;
    const char* end = p;
    while (*end && *end != '/') end++;
    const std::string comp(p, static_cast<size_t>(end - p));
    p = end;
    if (comp.empty() || comp == ".") continue;
    if (missing) {
      if (comp == "..") return -EINVAL;
      append(&resolved, comp);
      continue;
    }
    std::string next = resolved;
    append(&next, comp);
    struct stat st;
    // lstat sees the link itself, so a dangling link counts as existing and fails in real below.
    // With stat it would pass for a missing component and be appended.
    if (lstat(next.c_str(), &st)) {
      if (errno != ENOENT) return -errno;
      if (comp == "..") return -EINVAL;
      missing = true;
      resolved = next;
      continue;
    }
    // A link that points nowhere fails here with ENOENT.
    if ((ret = real(next, &resolved))) return ret;
  }
  *out = resolved;
  return 0;
}

bool kiv_path_within(const std::string& path, const std::string& dir) {
  // The root needs its own case: in "/x" the character after the prefix "/" is "x", not a slash.
  if (dir == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, dir.size(), dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

int kiv_chdir(const char* dir) { return chdir(dir) ? -errno : 0; }

int kiv_mkdir(const char* dir) {
  if (!mkdir(dir, 0755)) return 0;
  struct stat st;
  // EEXIST is also the answer for a file of that name, so only a directory, or a link to one,
  // counts as success.
  if (errno == EEXIST && !stat(dir, &st) && S_ISDIR(st.st_mode)) return 0;
  return -errno;
}
