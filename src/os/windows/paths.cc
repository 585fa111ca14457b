// Paths: absolute and normalised by the platform, compared without regard to
// case or to which separator a component uses.
#include "os/paths.h"

#include <windows.h>

#include <cctype>
#include <cerrno>

#include "kiv_posix.h"

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

}  // namespace

// The platform resolves the path as text, against the current directory where it is relative, so
// the path need not exist. *out is written only on success.
int kiv_resolve_path(const char* path, std::string* out) {
  if (!path || !*path) return -ENOENT;
  char buf[MAX_PATH];
  const DWORD n = GetFullPathNameA(path, sizeof(buf), buf, nullptr);
  if (!n) return -win_to_posix_error(GetLastError());
  // A result that fits is counted without its terminator, one that does not as the size needed
  // with it, so any count from MAX_PATH up means buf was not filled.
  if (n >= sizeof(buf)) return -ENAMETOOLONG;
  *out = buf;
  return 0;
}

bool kiv_path_within(const std::string& path, const std::string& dir) {
  if (path.size() < dir.size()) return false;
  for (size_t i = 0; i < dir.size(); i++) {
    const char a = path[i], b = dir[i];
    if (is_sep(a) && is_sep(b)) continue;
    if (tolower(static_cast<unsigned char>(a)) != tolower(static_cast<unsigned char>(b)))
      return false;
  }
  return path.size() == dir.size() || is_sep(path[dir.size()]) ||
         (!dir.empty() && is_sep(dir.back()));
}

int kiv_chdir(const char* dir) {
  return SetCurrentDirectoryA(dir) ? 0 : -win_to_posix_error(GetLastError());
}

int kiv_mkdir(const char* dir) {
  if (CreateDirectoryA(dir, nullptr)) return 0;
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attr = GetFileAttributesA(dir);
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  }
  return -win_to_posix_error(err);
}
