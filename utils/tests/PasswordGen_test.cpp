/*
 * Checks random passwords for shape and variety, the index helper for its exact range, the built
 * program for its output, and both functions for the failure they report when the random source
 * breaks.
 */
#include "utils/PasswordGen.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

TEST(PasswordGen, EveryPasswordHasTheShape) {
  const std::regex shape("[a-z][1-9][a-z]{4}[1-9a-z]{3}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    char buf[10];
    ASSERT_TRUE(generate_password(buf));
    ASSERT_TRUE(std::regex_match(buf, shape)) << buf;
    seen.insert(buf);
  }
  // Passwords drawn at once differ: nothing is seeded from the clock.
  EXPECT_GT(seen.size(), 1990u);
}

TEST(PasswordGen, RandomIndexCoversItsRangeOnly) {
  std::set<int> hits;
  for (int i = 0; i < 5000; ++i) {
    int v = random_index(0, 35);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 35);
    hits.insert(v);
  }
  // 5000 draws over 35 values hit each about 143 times, so a value that never appears means a
  // wrong range and not bad luck.
  EXPECT_EQ(hits.size(), 35u);
  EXPECT_EQ(random_index(5, 5), 5);
}

TEST(PasswordGen, ProgramPrintsWithoutNewline) {
  FILE* p = popen(QLTPWGEN_PATH, "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(n, 9u);
}

namespace {
ssize_t BrokenSource(void*, size_t, unsigned int) {
  errno = ENOSYS;
  return -1;
}
}  // namespace

TEST(PasswordGen, AFailedGeneratorIsReported) {
  password_gen_set_random_source(BrokenSource);
  EXPECT_EQ(random_index(0, 35), -1);
  EXPECT_EQ(random_index(5, 5), 5);  // an empty range needs no draw
  char buf[10];
  EXPECT_FALSE(generate_password(buf));
  // The replaced source outlasts this test, so null puts the default back; the next draw confirms
  // it.
  password_gen_set_random_source(nullptr);
  EXPECT_GE(random_index(0, 35), 0);
}
