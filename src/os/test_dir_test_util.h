// Tests: a fresh directory under /tmp, by its resolved path (no link in it),
// removed with all it holds when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

struct test_dir {
  std::string path;
  test_dir() {
    char name[] = "/tmp/kiv-test.XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(name));
    char* real = realpath(name, nullptr);
    path = real ? real : name;
    free(real);
  }
  ~test_dir() {
    const std::string cmd = "rm -rf '" + path + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  test_dir(const test_dir&) = delete;
  test_dir& operator=(const test_dir&) = delete;
};
