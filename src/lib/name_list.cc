/*
 * Splits a colon-separated list in one pass over its characters and picks one name from the result
 * by index.
 */
#include "lib/name_list.h"

#include <vector>

std::vector<std::string> split_name_list(const char* list) {
  std::vector<std::string> names;
  std::string cur;
  for (const char* p = list; *p; p++) {
    // Reading p[1] stays in bounds because p[0] is not the terminator. A backslash before another
    // character is kept in the name.
    if (p[0] == '\\' && p[1] == ':') {
      cur += ':';
      p++;
    } else if (*p == ':') {
      if (!cur.empty()) names.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) names.push_back(cur);
  return names;
}

std::string get_name_by_idx(const char* list, int index) {
  std::vector<std::string> names = split_name_list(list);
  // A list of separators only names nothing.
  if (names.empty()) return std::string();
  return names[static_cast<size_t>(index) % names.size()];
}
