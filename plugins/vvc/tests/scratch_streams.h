// Scratch files for a command's standard output and error in the VVC test
// programs (header-only: it reports through GoogleTest, which the stream
// library itself does not link).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "orvia_test/temp_files.h"

namespace vvc {
namespace test {

// Two scratch streams in the test's temporary folder; false, after a recorded
// test failure and with neither left open, when either cannot be had.
inline bool openScratchStreams(FILE** out, FILE** err) {
  *out = orvia_test::tempStream();
  *err = orvia_test::tempStream();
  if (*out != nullptr && *err != nullptr) return true;
  ADD_FAILURE() << "no scratch stream in " << orvia_test::tempDir();
  if (*out != nullptr) std::fclose(*out);
  if (*err != nullptr) std::fclose(*err);
  *out = *err = nullptr;
  return false;
}

}  // namespace test
}  // namespace vvc
