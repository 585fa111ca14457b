// Lists of names separated by colons, as file-name options take them.
#pragma once

#include <string>
#include <vector>

// The name at position index (modulo their number) of a ":"-separated list;
// "\\:" is a colon inside a name and empty names are skipped. Empty when the
// list names nothing.
std::string get_name_by_idx(const char* list, int index);
// Every name of such a list, in order.
std::vector<std::string> split_name_list(const char* list);
