// The conformance streams as the VVC test suites see them: where they are,
// which streams expected.txt lists with their verdicts and info.txt numbers,
// and the `decode` streams whose SPS uses a feature the front end refuses.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "stream_scanner.h"

// 1 in a build under the thread sanitizer (GCC or clang), which slows a decode
// some fiftyfold: suites run only their cheap threaded cases there.
#if defined(__SANITIZE_THREAD__)
#define VVC_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VVC_TEST_THREAD_SANITIZER 1
#endif
#endif
#ifndef VVC_TEST_THREAD_SANITIZER
#define VVC_TEST_THREAD_SANITIZER 0
#endif

namespace vvc {
namespace test {

// VVC_TESTDATA_DIR when set, else the project's own conformance folder.
std::string testDataDir();

struct StreamInfo {
  uint32_t width = 0, height = 0;
  int bitDepth = 0;
  uint32_t pictures = 0;
};

struct StreamCase {
  std::string name;
  bool decode = false;
  // Starts where the decoder's random-access rule discards every picture: it
  // is neither refused nor decoded, and nothing comes out.
  bool discard = false;
  StreamInfo info;
  // A stream H.266 decodes (its MD5 and sizes are listed) that uses a feature
  // this decoder refuses (knownRefusal names it): it must fail cleanly.
  bool unsupported = false;
};

// Test names show the stream's name.
inline void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// Every stream of expected.txt, in its order (verdicts `decode`, `refuse`
// and `discard`). When the list cannot be read
// the result is one case named after the missing list, whose stream cannot
// be read either: a suite over these cases then fails instead of running
// nothing.
std::vector<StreamCase> loadStreamCases();
// The names of the `decode` streams (the same fallback applies).
std::vector<std::string> decodeStreamNames();
// The cases a per-stream suite runs over. Instrumented builds (the sanitizers
// slow a whole-stream run tenfold) take every VVC_STREAM_SAMPLE-th case, a
// spread over the set in its list order; the release build takes them all.
template <typename T>
std::vector<T> streamSample(std::vector<T> all) {
#ifdef VVC_STREAM_SAMPLE
  std::vector<T> some;
  for (size_t i = 0; i < all.size(); i += VVC_STREAM_SAMPLE) some.push_back(all[i]);
  return some;
#else
  return all;
#endif
}

// The bytes of a stream of the set; empty when it cannot be read.
std::vector<uint8_t> readStream(const std::string& name);

// `decode` streams that the front end refuses at their SPS, with the
// refused feature (the stream's name does not announce it); nullptr for
// every other stream.
const char* knownRefusal(const std::string& name);

// A byte stream of the given NAL units, each after a four-byte start code.
std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& units);

// The front end's scan of a whole stream, its diagnostics discarded.
VvcScanResult scanStream(const std::vector<uint8_t>& bytes);

}  // namespace test
}  // namespace vvc
