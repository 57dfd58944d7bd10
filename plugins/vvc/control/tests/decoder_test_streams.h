// A run of the decoder instance over a whole stream, for the decoder
// instance's tests (the conformance material comes with test_streams.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder.h"
#include "nal_driver.h"
#include "test_streams.h"

namespace vvc {
namespace test {

struct DecodeRun {
  int status = 0;
  std::string failureLine;
  std::vector<VvcPictureReport> pictures;
};

// Creates a decoder with `threads` pool threads (two frame contexts with
// threads, one without), feeds it the whole stream and flushes it.
DecodeRun decodeStream(const std::vector<uint8_t>& bytes, int threads, int schedulingMode = 5);


}  // namespace test
}  // namespace vvc
