/*
 * Checks path resolution against a real tree with links, and containment on plain strings that
 * need not exist. The tree is built anew under the directory that test_dir provides.
 */
#include "os/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "os/test_dir_test_util.h"

namespace {

// A directory with a subdirectory, a file, a link into the subdirectory, a
// link out of the directory and a link that points nowhere.
struct tree : test_dir {
  std::string& top = path;
  tree() {
    EXPECT_EQ(0, mkdir((top + "/d").c_str(), 0755));
    EXPECT_EQ(0, mkdir((top + "/d/sub").c_str(), 0755));
    FILE* f = fopen((top + "/d/file").c_str(), "w");
    if (f) fclose(f);
    // A relative target counts from the link's own directory, so d/in leads to d/sub; d/out has an
    // absolute target.
    EXPECT_EQ(0, symlink("sub", (top + "/d/in").c_str()));
    EXPECT_EQ(0, symlink(top.c_str(), (top + "/d/out").c_str()));
    EXPECT_EQ(0, symlink("nowhere", (top + "/d/dangling").c_str()));
  }
};

TEST(Paths, ResolveFollowsLinksAndAppendsWhatDoesNotExist) {
  tree t;
  // Expected paths are built from t.top, so they match only if it contains no symbolic links
  // itself. In "/in/../..", the steps are d/sub, d, then the top.
  const std::string d = t.top + "/d";
  const struct {
    std::string path;
    int ret;
    std::string resolved;
  } cases[] = {
      {d + "/file", 0, d + "/file"},
      {d + "/new", 0, d + "/new"},
      {d + "/new/deeper/x", 0, d + "/new/deeper/x"},
      {d + "//./sub/../file", 0, d + "/file"},
      {d + "/in/x", 0, d + "/sub/x"},
      {d + "/out/x", 0, t.top + "/x"},
      {d + "/in/../..", 0, t.top},
      {d + "/new/../x", -EINVAL, ""},
      {d + "/dangling", -ENOENT, ""},
      {d + "/file/x", -ENOTDIR, ""},
      {"", -ENOENT, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(c.ret, kiv_resolve_path(c.path.c_str(), &out)) << c.path;
    if (!c.ret) {
      EXPECT_EQ(c.resolved, out) << c.path;
    }
  }
}

TEST(Paths, WithinComparesWholeComponents) {
  EXPECT_TRUE(kiv_path_within("/a/b", "/a/b"));
  EXPECT_TRUE(kiv_path_within("/a/b/c", "/a/b"));
  // "/a/b" is a string prefix of "/a/bc", but the next character is not a slash.
  EXPECT_FALSE(kiv_path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(kiv_path_within("/a", "/a/b"));
  EXPECT_TRUE(kiv_path_within("/x", "/"));
}

}  // namespace
