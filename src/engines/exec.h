// The exec engine's argument handling, shown for its tests.
#pragma once

#include <string>
#include <vector>

// arguments with every "%r" replaced by the run time limit in whole seconds,
// then every "%n" by the job name.
std::string exec_expand_arguments(const char* arguments, unsigned long long runtime_usec,
                                  const char* jobname);
// text split at runs of blanks.
std::vector<std::string> exec_split_words(const std::string& text);
