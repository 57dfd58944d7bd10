/*
 * Checks the file helpers against a sample whose bytes text handling would change, a path that
 * does not exist, and a variable that is set, empty and unset in turn. The sample is made with
 * writeTempFile, so a failure there shows up here too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvia_test/files.h"
#include "orvia_test/temp_files.h"

namespace {

// A file written here byte by byte, with a zero byte and a CR LF that text
// modes or C strings would alter.
std::string writeSample(const std::string& bytes) {
  const std::string path = orvia_test::writeTempFile("orvia_test_files_", bytes.data(), bytes.size());
  EXPECT_FALSE(path.empty()) << "no scratch file in " << orvia_test::tempDir();
  return path;
}

TEST(TestFiles, ReadsEveryByte) {
  // The explicit length 6 keeps the zero byte; from the literal alone the string would end after
  // "ab".
  const std::string bytes("ab\0\r\n\xff", 6);
  const std::string path = writeSample(bytes);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(orvia_test::readFileText(path), bytes);
  const std::vector<uint8_t> read = orvia_test::readFileBytes(path);
  EXPECT_EQ(std::string(read.begin(), read.end()), bytes);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // One byte is consumed first, so readStream must return the five bytes that remain, not the
  // whole file.
  std::fgetc(f);
  EXPECT_EQ(orvia_test::readStream(f), bytes.substr(1));
  std::fclose(f);
  std::remove(path.c_str());
}

TEST(TestFiles, MissingFileIsEmpty) {
  EXPECT_TRUE(orvia_test::readFileBytes("/nonexistent/orvia/file").empty());
  EXPECT_TRUE(orvia_test::readFileText("/nonexistent/orvia/file").empty());
}

TEST(TestFiles, DataDirPrefersANonEmptyVariable) {
  ::setenv("ORVIA_TEST_FILES_DIR", "/from/env", 1);
  EXPECT_EQ(orvia_test::dataDir("ORVIA_TEST_FILES_DIR", "/built/in"), "/from/env");
  ::setenv("ORVIA_TEST_FILES_DIR", "", 1);
  EXPECT_EQ(orvia_test::dataDir("ORVIA_TEST_FILES_DIR", "/built/in"), "/built/in");
  ::unsetenv("ORVIA_TEST_FILES_DIR");
  EXPECT_EQ(orvia_test::dataDir("ORVIA_TEST_FILES_DIR", "/built/in"), "/built/in");
}

}  // namespace
