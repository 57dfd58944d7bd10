#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace fs = std::filesystem;

namespace {

// The value of `entry` in CMake's cache, empty when it is not there.
std::string cacheEntry(const std::string& cache, const std::string& entry) {
  const size_t at = cache.find("\n" + entry + ":INTERNAL=");
  if (at == std::string::npos) return "";
  const size_t begin = cache.find('=', at) + 1;
  return cache.substr(begin, cache.find('\n', begin) - begin);
}

// CMake's own record of the two trees, which the helper does not read: the
// build tree holds CMakeCache.txt, and the cache names both trees.
TEST(TreePaths, AgreeWithCMakesCache) {
  const std::string cache = orvia_test::readFileText(orvia_test::buildPath("CMakeCache.txt"));
  ASSERT_FALSE(cache.empty()) << orvia_test::buildPath("CMakeCache.txt");
  const std::string source = cacheEntry(cache, "CMAKE_HOME_DIRECTORY");
  const std::string build = cacheEntry(cache, "CMAKE_CACHEFILE_DIR");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(build.empty());
  EXPECT_TRUE(fs::equivalent(orvia_test::sourcePath(""), source)) << orvia_test::sourcePath("") << " " << source;
  EXPECT_TRUE(fs::equivalent(orvia_test::buildPath(""), build)) << orvia_test::buildPath("") << " " << build;
}

TEST(TreePaths, NameFilesOfBothTrees) {
  const std::string self = orvia_test::sourcePath("platform/test_support/tests/tree_paths_test.cpp");
  EXPECT_NE(orvia_test::readFileText(self).find("AgreeWithCMakesCache"), std::string::npos) << self;
  EXPECT_TRUE(fs::is_regular_file(orvia_test::buildPath("bin/orvia_test_support_tests")));
}

TEST(TreePaths, LeaveAbsolutePathsAlone) {
  EXPECT_EQ(orvia_test::sourcePath("/usr/share/x"), "/usr/share/x");
  EXPECT_EQ(orvia_test::buildPath("/usr/lib/y.so"), "/usr/lib/y.so");
}

}  // namespace
