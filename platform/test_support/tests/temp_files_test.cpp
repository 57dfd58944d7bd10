/*
 * Tests the scratch file helpers by pointing TEST_TMPDIR and TMPDIR at chosen folders and looking
 * at what appears there. ScopedVariable puts the environment back at the end of a scope, and the
 * fixture gives its tests a private folder, so finding that folder empty shows that a helper left
 * nothing behind. Failures are provoked with a folder that does not exist and with a file size
 * limit on the process.
 */
#include "orvia_test/temp_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied, because setenv below may overwrite the storage getenv points to. An unset variable
    // leaves `old_` without a value, which the destructor tells apart from one set to an empty
    // string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::string contentsOf(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char buffer[256];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// A private folder, named by the test framework's rule, that the test points
// TMPDIR at; removed afterwards with whatever the helpers left in it.
class TempFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "orvia_temp_files_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
    // Set only after mkdtemp succeeds: GoogleTest runs TearDown even when SetUp failed, and an
    // empty `dir_` tells it there is nothing to remove.
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string dir_;
};

TEST(TempDir, IsTheFolderGoogleTestNames) {
  struct Case {
    const char* test_tmpdir;
    const char* tmpdir;
    const char* expected;
  };
  // An empty variable counts as unset: with TEST_TMPDIR "" and TMPDIR "/scratch/a" the result is
  // "/scratch/a/". TEST_TMPDIR wins when both have a value, and the slash is added only where it
  // is missing.
  for (const Case& c : {Case{nullptr, nullptr, "/tmp/"}, Case{nullptr, "", "/tmp/"},
                        Case{nullptr, "/scratch/a", "/scratch/a/"}, Case{nullptr, "/scratch/a/", "/scratch/a/"},
                        Case{"/scratch/t", "/scratch/a", "/scratch/t/"}, Case{"", "/scratch/a", "/scratch/a/"}}) {
    ScopedVariable test_tmpdir("TEST_TMPDIR", c.test_tmpdir);
    ScopedVariable tmpdir("TMPDIR", c.tmpdir);
    SCOPED_TRACE(std::string("TEST_TMPDIR=") + (c.test_tmpdir ? c.test_tmpdir : "(unset)") +
                 " TMPDIR=" + (c.tmpdir ? c.tmpdir : "(unset)"));
    EXPECT_EQ(orvia_test::tempDir(), c.expected);
    EXPECT_EQ(orvia_test::tempDir(), ::testing::TempDir());
  }
}

TEST_F(TempFilesTest, FilesAndFoldersGetFreshNamesInTheFolder) {
  // tempDir() looks at TEST_TMPDIR first, so a value inherited from the test run would hide the
  // TMPDIR set next.
  ScopedVariable test_tmpdir("TEST_TMPDIR", nullptr);
  ScopedVariable tmpdir("TMPDIR", dir_.c_str());
  const std::string prefix = dir_ + "/scratch_";

  const std::string a = orvia_test::makeTempFile("scratch_");
  const std::string b = orvia_test::makeTempFile("scratch_");
  const std::string folder = orvia_test::makeTempDir("scratch_");
  for (const std::string& path : {a, b, folder}) {
    ASSERT_EQ(path.size(), prefix.size() + 6) << path;
    EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
  }
  EXPECT_NE(a, b);
  EXPECT_NE(a, folder);
  EXPECT_TRUE(fs::is_regular_file(a));
  EXPECT_EQ(fs::file_size(a), 0u);
  EXPECT_TRUE(fs::is_directory(folder));

  // As mkstemp makes it: the owner's alone.
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(TempFilesTest, WrittenFileHoldsEveryByte) {
  ScopedVariable test_tmpdir("TEST_TMPDIR", nullptr);
  ScopedVariable tmpdir("TMPDIR", dir_.c_str());
  std::string bytes("\0\r\n\xff", 4);
  // The cast keeps the low eight bits; 7 and 256 share no factor, so every 256 steps in a row give
  // each byte value once.
  for (int k = 0; k < 70000; ++k) bytes += char(k * 7);
  const std::string path = orvia_test::writeTempFile("written_", bytes.data(), bytes.size());
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_));
  EXPECT_EQ(contentsOf(path), bytes);
  // With size 0 the write loop never runs, so the null pointer is not read and the new file stays
  // empty.
  const std::string empty = orvia_test::writeTempFile("written_", nullptr, 0);
  ASSERT_FALSE(empty.empty());
  EXPECT_NE(empty, path);
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST_F(TempFilesTest, MissingFolderGivesNoName) {
  const std::string missing = dir_ + "/missing";
  ScopedVariable test_tmpdir("TEST_TMPDIR", missing.c_str());
  errno = 0;
  EXPECT_EQ(orvia_test::makeTempFile("x_"), "");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(orvia_test::makeTempDir("x_"), "");
  EXPECT_EQ(orvia_test::writeTempFile("x_", "abc", 3), "");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TempFilesTest, StreamIsNamelessInTheFolder) {
  ScopedVariable test_tmpdir("TEST_TMPDIR", dir_.c_str());
  FILE* stream = orvia_test::tempStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(fs::is_empty(dir_));
  struct stat st {};
  ASSERT_EQ(fstat(fileno(stream), &st), 0);
  // No links left means that no folder names the file; fstat can still reach it through the open
  // descriptor.
  EXPECT_EQ(st.st_nlink, 0u);
  const std::string text("line\n\0end", 9);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), stream), text.size());
  // A stream needs a repositioning call between writing and reading; this one also goes back to
  // the first byte.
  std::rewind(stream);
  char back[16] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof(back), stream), text.size());
  EXPECT_EQ(std::string(back, text.size()), text);
  std::fclose(stream);

  // Where std::tmpfile() would still succeed in /tmp.
  const std::string missing = dir_ + "/missing";
  // Destroyed before `test_tmpdir`, so the variable returns to `dir_` first and then to its value
  // from before the test.
  ScopedVariable nowhere("TEST_TMPDIR", missing.c_str());
  EXPECT_EQ(orvia_test::tempStream(), nullptr);
}

TEST_F(TempFilesTest, ShortWriteLeavesNoFile) {
  ScopedVariable test_tmpdir("TEST_TMPDIR", nullptr);
  ScopedVariable tmpdir("TMPDIR", dir_.c_str());
  // A file size limit makes write() stop short (EFBIG once SIGXFSZ is
  // ignored), as a full disk would.
  rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit goes down; with the hard limit untouched, the process may raise it again
  // without privileges.
  small.rlim_cur = 1000;
  // Nothing buffered for a log file may be written while the limit holds.
  std::fflush(nullptr);
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string bytes(5000, 'x');
  errno = 0;
  // The first write() takes 1000 of the 5000 bytes and the next fails, so a partly filled file
  // exists that writeTempFile has to delete.
  const std::string path = orvia_test::writeTempFile("short_", bytes.data(), bytes.size());
  // Saved at once, because the calls that restore the limit and the handler may change errno.
  const int error = errno;
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(path, "");
  EXPECT_EQ(error, EFBIG);
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
