// Decoding a conformance stream through the exported interface as a player
// would: NAL units fed call by call, pictures taken through the output
// callback into buffers of the cropped size, the raw planar output (8-bit
// samples as bytes, 10-bit as 16-bit little-endian) hashed with MD5.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vvc {
namespace test {

struct ApiDecodeResult {
  int initStatus = 0;
  int firstDecodeError = 0;   // first nonzero decode-call status
  int closeStatus = 0;
  uint32_t pictures = 0;       // delivered through the callback
  std::string md5;             // of the delivered output, lowercase hex
  uint32_t hashOk = 0;         // hash-check verdicts logged
  uint32_t hashErrors = 0;
  uint32_t intraHashOk = 0;      // verdicts of pictures made of I slices only
  uint32_t intraHashErrors = 0;
  uint32_t notGood = 0;        // pictures reported as not good
  uint32_t randomAccessWarnings = 0;  // "not a valid random access point" lines
  uint32_t threadRangeWarnings = 0;   // "threads must in range" lines
  std::string refused;         // the feature a "refused: " line named, if any
  std::vector<int32_t> pocs;   // in output order
  // Time stamps each picture came back with, and the index of the decode
  // call that delivered it (the drain calls follow the input calls).
  std::vector<int64_t> pts, dts;
  std::vector<uint32_t> outputCall;
};

// With one NAL unit per call, call i carries these time stamps.
inline int64_t callPts(uint32_t call) { return 1000 + int64_t{call}; }
inline int64_t callDts(uint32_t call) { return 500000 + 3 * int64_t{call}; }

struct ApiDecodeOptions {
  int threads = 0;
  int frameContexts = 1;
  int hashCheck = 1;
  int scheduleMode = 0;
  // Bytes per decode call (whole NAL units are expected in each call): 0
  // feeds one NAL unit per call.
  size_t chunk = 0;
  int extraPictures = 0;
  uint8_t extraSwitch = 0;
};

ApiDecodeResult decodeThroughApi(const std::vector<uint8_t>& stream, const ApiDecodeOptions& o);

// NAL unit indices [from, to) of a stream (to < 0: up to its end).
struct NalRange {
  size_t from = 0;
  long to = -1;
};

// A player's seek: one NAL unit per call, the units [0, before) are fed,
// the decoder is flushed `flushes` times, then the ranges of `after` are fed
// and the decoder is drained. The result (pictures, MD5, POCs, warnings)
// covers what came out after the first flush only.
ApiDecodeResult decodeWithSeek(const std::vector<uint8_t>& stream, const ApiDecodeOptions& o,
                               size_t before, int flushes, const std::vector<NalRange>& after);

// The expected MD5 of a stream's output from md5.txt ("" when not listed).
std::string expectedMd5(const std::string& name);

}  // namespace test
}  // namespace vvc
