/*
 * Runs get_name_by_idx over a table covering wrap-around, skipped empty names, escaped colons and
 * lists without names.
 */
#include "lib/name_list.h"

#include <gtest/gtest.h>

namespace {

struct name_case {
  const char* list;
  int index;
  const char* expect;
};

TEST(GetNameByIdx, PicksTheNameOfTheClone) {
  // Index 4 of three names gives 4 % 3 = 1, hence b. The doubled backslash in these literals is a
  // single one in the list.
  const name_case cases[] = {
      {"a:b:c", 0, "a"},     {"a:b:c", 2, "c"},   {"a:b:c", 4, "b"},  // wraps around
      {"a::b", 1, "b"},      {":a:", 0, "a"},                         // empty names skipped
      {"x\\:y:z", 0, "x:y"}, {"x\\:y:z", 1, "z"},                     // escaped colon
      {"-", 3, "-"},         {"", 0, ""},         {":::", 2, ""},     // nothing named
  };
  for (const name_case& c : cases)
    EXPECT_EQ(get_name_by_idx(c.list, c.index), c.expect) << c.list << " [" << c.index << "]";
}

}  // namespace
