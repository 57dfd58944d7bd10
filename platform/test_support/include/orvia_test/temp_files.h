// Scratch files for the tests, and for the tools and benchmarks that link this
// library: always under the folder the test framework names, never under a
// fixed /tmp, and each with a name no other process can hold, so that suites
// running side by side (ctest -j, two build folders) never meet in one file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace orvia_test {

// The folder for scratch files, chosen as GoogleTest's ::testing::TempDir()
// chooses it: TEST_TMPDIR, else TMPDIR (each when set and not empty), else
// /tmp; always with a trailing '/'. Tools link this library without
// GoogleTest, hence the same rule here rather than a call to it.
std::string tempDir();

// A new empty file (mkstemp) or folder (mkdtemp) in tempDir() whose name is
// `stem` followed by six random characters. Empty, with errno set, when it
// cannot be created.
std::string makeTempFile(const std::string& stem);
std::string makeTempDir(const std::string& stem);

// A new file as makeTempFile makes it, holding the `size` bytes at `data`.
// Empty when it cannot be created or written in full; no file is left then.
std::string writeTempFile(const std::string& stem, const void* data, size_t size);

// A stream to write and read back, as std::tmpfile() gives, but in tempDir()
// (tmpfile() uses /tmp whatever the environment says): its file loses its name
// at once and goes with fclose. Null when it cannot be made.
FILE* tempStream();

}  // namespace orvia_test
