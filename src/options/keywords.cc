/*
 * Expands an option text in stages: environment variables, then keywords from a table, then
 * arithmetic if a keyword was replaced. The table has to be filled before texts are expanded,
 * because entries with an empty value are skipped. The work happens on a local copy, and the
 * caller's string is assigned only on success.
 */
#include "options/keywords.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/log.h"
#include "lib/calc.h"

// kiv_keywords_init fills the entries by index, so their order must match it.
kiv_keyword kiv_keywords[] = {
    {"$pagesize", "Page size in the system", {}},
    {"$mb_memory", "Megabytes of memory online", {}},
    {"$ncpus", "Number of CPUs online in the system", {}},
    {nullptr, nullptr, {}},
};

void kiv_keywords_init(void) {
  long page = sysconf(_SC_PAGESIZE);
  long pages = sysconf(_SC_PHYS_PAGES);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  unsigned long long mb = 0;
  // Multiplied in a wide unsigned type before the shift: 262144 pages of 4096 bytes give 1024.
  if (page > 0 && pages > 0)
    mb = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page) >> 20;
  kiv_keywords[0].replace = std::to_string(page > 0 ? page : 0);
  kiv_keywords[1].replace = std::to_string(mb);
  kiv_keywords[2].replace = std::to_string(cpus > 0 ? cpus : 1);
}

void kiv_keywords_exit(void) {
  for (kiv_keyword* kw = kiv_keywords; kw->word; kw++) kw->replace.clear();
}

namespace {

bool too_long(const std::string& s) {
  if (s.size() <= OPT_LEN_MAX) return false;
  log_err("OPT_LEN_MAX (%d) is too small\n", OPT_LEN_MAX);
  return true;
}

// "${VAR}" becomes the variable's value, or nothing when it is not set.
// Substituted values are not scanned again.
std::string substitute_env(const char* text) {
  std::string s;
  const char* p = text;
  for (;;) {
    const char* start = strstr(p, "${");
    const char* end = start ? strchr(start + 2, '}') : nullptr;
    // An unclosed "${" is kept literally, along with everything after it.
    if (!end) {
      s += p;
      return s;
    }
    s.append(p, static_cast<size_t>(start - p));
    std::string name(start + 2, static_cast<size_t>(end - start - 2));
    if (const char* val = getenv(name.c_str())) s += val;
    p = end + 1;
  }
}

bool substitute_keywords(std::string* s) {
  bool replaced = false;
  for (const kiv_keyword* kw = kiv_keywords; kw->word; kw++) {
    if (kw->replace.empty()) continue;
    size_t len = strlen(kw->word);
    // Resumes behind the inserted value, so that value is not searched again for the same word.
    for (size_t pos = s->find(kw->word); pos != std::string::npos;
         pos = s->find(kw->word, pos + kw->replace.size())) {
      s->replace(pos, len, kw->replace);
      replaced = true;
    }
  }
  return replaced;
}

}  // namespace

int kiv_option_dup_subs(const char* text, std::string* out) {
  // Variables go first, so a keyword inside a variable's value is still replaced. Either stage can
  // lengthen the text, hence two length checks.
  std::string s = substitute_env(text);
  if (too_long(s)) return -ENAMETOOLONG;
  bool replaced = substitute_keywords(&s);
  if (too_long(s)) return -ENAMETOOLONG;

  size_t eq = s.find('=');
  // Only the part after the first '=' is evaluated: with 4096-byte pages, "size=$pagesize*4"
  // becomes "size=4096*4" and 4096*4 is calculated. Texts with a single quote, without '=' or over
  // the length limits pass through unevaluated.
  if (replaced && s.find_first_of("+-*/") != std::string::npos &&
      s.find('\'') == std::string::npos && eq != std::string::npos && s.size() < 128 &&
      s.size() - eq - 1 <= 100) {
    std::string result;
    int ret = calc_evaluate(s.c_str() + eq + 1, &result);
    if (ret) {
      dprint(FD_PARSE, "failed evaluating <%s>: %s\n", s.c_str() + eq + 1, strerror(-ret));
      return -EINVAL;
    }
    s.erase(eq + 1);
    s += result;
  }
  *out = std::move(s);
  return 0;
}
