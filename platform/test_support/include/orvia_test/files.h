// File helpers for the test suites: one implementation of reading a whole
// file (or what a program wrote to a stream) instead of one per test file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orvia_test {

// The whole file; empty when it cannot be opened, so a caller's
// ASSERT_FALSE(bytes.empty()) << path names what is missing.
std::vector<uint8_t> readFileBytes(const std::string& path);
std::string readFileText(const std::string& path);

// Everything from the current position of `stream` to its end.
std::string readStream(FILE* stream);

// The directory named by the environment variable `variable` when it is set
// and not empty, else `builtIn` (the path the build compiled in).
std::string dataDir(const char* variable, const char* builtIn);

}  // namespace orvia_test
