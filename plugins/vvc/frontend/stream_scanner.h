// Reads a whole Annex B stream through the front end, up to the start of
// every slice's data: NAL units, parameter sets, headers and SEI messages,
// with the picture count and the output decision of each picture. Used by
// the probe command (vvc_probe, declared in vvc_probe.h), the conformance
// tests and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "header_parser.h"
#include "nal_driver.h"
#include "include/vvc_probe.h"

namespace vvc {

struct VvcScanResult {
  int status = 0;                   // 0, or the status of the failing unit
  int failedNalType = -1;
  const char* refusedFeature = nullptr;
  std::string failureLine;          // first failure line of the failing unit
  uint32_t nalUnits = 0;
  uint32_t nalUnitsByType[32] = {};
  uint32_t slices = 0;
  uint32_t codedPictures = 0;
  uint32_t outputPictures = 0;
  // Pictures the stream's own syntax keeps from output.
  uint32_t notOutputByFlag = 0;     // ph_pic_output_flag 0
  uint32_t skippedRasl = 0;         // RASL pictures of a CRA that starts the sequence
  // Pictures the decoder discards because they come before the first IDR or
  // CRA picture of a coded video sequence (a stream that starts at a GDR or
  // trailing picture): decoded by nobody, output by nobody.
  uint32_t discardedBeforeRandomAccess = 0;
  uint32_t seiMessages = 0;
  uint32_t pictureHashes = 0;
  // Properties of the first picture.
  bool haveFirstPicture = false;
  int profile = 0;
  bool highTier = false;
  int level = 0;
  int chromaFormat = 1;
  int bitDepth = 0;
  uint32_t codedWidth = 0, codedHeight = 0;
  uint32_t width = 0, height = 0;  // after the conformance window
};

class VvcStreamScanner {
 public:
  VvcStreamScanner() = default;
  VvcStreamScanner(const VvcStreamScanner&) = delete;
  VvcStreamScanner& operator=(const VvcStreamScanner&) = delete;
  // Frees the SEI messages still waiting for a picture.
  ~VvcStreamScanner();

  // Feeds the next piece of the stream; 0 or the failing status (the scan
  // stops at the first failure).
  int scan(const uint8_t* data, size_t size);
  const VvcScanResult& result() const { return result_; }
  VvcHeaderParser& parser() { return parser_; }

  // Called for every parsed slice header.
  std::function<void(const VvcSlice&, const VvcNalUnit&)> onSlice;

 private:
  int processNalUnit(VvcNalUnit& nal);
  int processSlice(VvcNalUnit& nal);

  VvcHeaderParser parser_;
  NalUnitDriver driver_;
  VvcScanResult result_;
  SeiMessageList pendingSei_;
  SeiMessageList pictureSei_;
  int32_t prevTid0Poc_ = 0;
  bool sequenceStart_ = true;
  bool craSkipsRasl_ = false;
  // No IDR or CRA picture yet in this coded video sequence: every other
  // picture is discarded, as the decoder discards it.
  bool waitingForRandomAccess_ = true;
  bool randomAccessWarningShown_ = false;
  bool havePicture_ = false;
};

// The whole file at path into *bytes: false, with an "error=cannot open" or
// "error=cannot read" line on err, when it cannot be opened or a read fails.
bool readProbeFile(const char* path, std::vector<uint8_t>* bytes, FILE* err);

// vvc_probe's report and result for a stream already read: the probes that
// parse further read the file once and report on the same bytes.
int probeStreamBytes(const uint8_t* data, size_t size, FILE* out, FILE* err);

}  // namespace vvc
