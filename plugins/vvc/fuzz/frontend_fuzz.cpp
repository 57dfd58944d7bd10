// libFuzzer target over NAL unit extraction, RBSP conversion and the parsing
// of every parameter set, picture header, slice header and SEI message. The
// first input byte chooses where the input is split into two pieces, so the
// look-ahead that survives between pieces is exercised as well.
#include <cstdint>
#include <cstdio>

#include "header_parser.h"
#include "log.h"
#include "nal_driver.h"
#include "stream_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  vvc::setDiagnosticStream(sink);
  if (size == 0) return 0;
  const size_t split = size > 1 ? (static_cast<size_t>(data[0]) * (size - 1)) / 255 + 1 : 1;
  vvc::VvcStreamScanner scanner;
  if (scanner.scan(data + 1, split - 1) == 0) scanner.scan(data + split, size - split);

  // The extradata entry points fill the compact records from the same units.
  vvc::VvcHeaderParser parser;
  vvc_sps_info spsInfo = {};
  vvc_pps_info ppsInfo = {};
  std::vector<std::vector<uint8_t>> units = vvc::splitNalUnits(data, size);
  if (units.size() > 64) units.resize(64);
  for (std::vector<uint8_t>& unit : units) {
    vvc::VvcNalUnit nal;
    nal.payload.data = std::move(unit);
    if (vvc::read(nal) != 0) continue;
    if (nal.nal_unit_type == vvc::NAL_SPS) parser.xDecodeExtraSPS(nal, &spsInfo);
    else if (nal.nal_unit_type == vvc::NAL_PPS) parser.xDecodeExtraPPS(nal, &ppsInfo);
    else if (nal.nal_unit_type == vvc::NAL_PREFIX_APS || nal.nal_unit_type == vvc::NAL_SUFFIX_APS)
      parser.xDecodeAPS(nal);
    else if (nal.nal_unit_type == vvc::NAL_VPS) parser.xDecodeVPS(nal);
  }
  return 0;
}
