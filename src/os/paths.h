// Where a path leads: resolving a name the way the kernel walks it, before
// anything is opened or created under it, and changing the working directory.
#pragma once

#include <string>

// The absolute path that path names (a relative one from the working
// directory): every component that exists resolved with its symbolic links,
// the components that do not exist yet appended as they are. 0, -ENOENT for
// a symbolic link that points nowhere (creating through it would create its
// target), -EINVAL for ".." after a component that does not exist (nothing to
// resolve it against), or another -errno.
int kiv_resolve_path(const char* path, std::string* out);
// Whether the resolved path is dir or lies below it (dir resolved too).
bool kiv_path_within(const std::string& path, const std::string& dir);
// 0 or -errno.
int kiv_chdir(const char* dir);
// Creates the directory (mode 0755 before the umask) unless it exists. 0 or
// -errno.
int kiv_mkdir(const char* dir);
