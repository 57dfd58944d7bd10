// Conformance material for the decoder instance's tests, and a run of the
// decoder instance over a whole stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder.h"

namespace vvc {
namespace test {

std::string testDataDir();

struct StreamCase {
  std::string name;
  bool decode = false;
};

// Every stream of expected.txt, in its order.
std::vector<StreamCase> loadStreamCases();
std::vector<uint8_t> readFile(const std::string& path);
// `decode` streams the front end refuses at their SPS (the feature).
const char* knownRefusal(const std::string& name);

struct DecodeRun {
  int status = 0;
  std::string failureLine;
  std::vector<VvcPictureReport> pictures;
};

// Creates a decoder with `threads` pool threads (two frame contexts with
// threads, one without), feeds it the whole stream and flushes it.
DecodeRun decodeStream(const std::vector<uint8_t>& bytes, int threads, int schedulingMode = 5);

// The stream's NAL units (with their start-code-free bytes), and a stream
// built back from them.
std::vector<std::vector<uint8_t>> splitNalUnits(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> joinNalUnits(const std::vector<std::vector<uint8_t>>& units);

}  // namespace test
}  // namespace vvc
