// Keywords and substitutions in option values: "${VAR}" is replaced by the
// environment variable, the keywords "$pagesize", "$mb_memory" and "$ncpus" by
// their values, and a value that used a keyword and has arithmetic in it is
// evaluated in process (lib/calc.h).
//
// The table is filled once at start-up (kiv_keywords_init) and released at
// exit; the main thread reads it while option texts are parsed.
#pragma once

#include <string>

// Longest option text after substitution.
#define OPT_LEN_MAX 8192

struct kiv_keyword {
  const char* word;  // null ends the table
  const char* desc;
  std::string replace;  // the value as a decimal string; empty until filled
};

extern kiv_keyword kiv_keywords[];

// Fills the values from the system: page size, memory in MiB (0 when unknown)
// and processors online.
void kiv_keywords_init(void);
void kiv_keywords_exit(void);

// Substitutes one option text into *out. Returns 0, or (with *out unchanged)
// -ENAMETOOLONG when the text grows past OPT_LEN_MAX ("OPT_LEN_MAX (%d) is too
// small\n") and -EINVAL when its arithmetic does not evaluate; the text is then
// dropped and its parse fails.
int kiv_option_dup_subs(const char* text, std::string* out);
