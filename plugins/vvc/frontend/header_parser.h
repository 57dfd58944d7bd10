// The front end's parsers of everything above slice data: parameter sets,
// picture and slice headers and SEI messages. One instance per decoder; it
// owns the parameter-set store, the current picture header and the DCI, and
// runs on the thread that feeds the decoder.
#pragma once

#include <cstdint>
#include <memory>

#include "nal_unit.h"
#include "pic_header.h"
#include "ps_store.h"
#include "records.h"
#include "sei.h"
#include "slice.h"
#include "syntax_reader.h"

namespace vvc {

class VvcHeaderParser {
 public:
  VvcHeaderParser();

  // Entry points, one per NAL unit kind: 0 or the failure status.
  int xDecodeVPS(VvcNalUnit& nal);
  int xDecodeDCI(VvcNalUnit& nal);
  int xDecodeSPS(VvcNalUnit& nal);
  int xDecodeExtraSPS(VvcNalUnit& nal, vvc_sps_info* info);
  int xDecodePPS(VvcNalUnit& nal);
  int xDecodeExtraPPS(VvcNalUnit& nal, vvc_pps_info* info);
  int xDecodeAPS(VvcNalUnit& nal);
  int xDecodePicHeader(VvcNalUnit& nal);
  // Reads the access unit delimiter's two fields, which nothing uses; 0.
  int readAccessUnitDelimiter(VvcNalUnit& nal);
  // Parses the slice header of `nal` into `slice` (reset by the caller, with
  // nalUnitType, nuhLayerId and temporalId set). The reader ends at the first
  // byte of the slice data.
  int parseSliceHeader(VvcSlice& slice, VvcNalUnit& nal, int32_t prevTid0Poc,
                       int32_t prevPicPoc = INT32_MAX);
  int parseSEImessage(VvcNalUnit& nal, SeiMessageList& target);

  // Sub-parsers (public for tests that drive them on hand-made bits).
  int parseVPS(VvcVps& vps);
  int parseDCI(VvcDci& dci);
  int parseSPS(VvcSps& sps);
  int parsePPS(VvcPps& pps);
  int parseAPS(VvcAps& aps);
  int parseAlfAps(VvcAps& aps);
  int alfFilter(VvcAlfParams& alf, bool isChroma, int altIdx);
  int parseLmcsAps(VvcAps& aps);
  int parseScalingList(VvcScalingList& list, bool chromaPresent);
  int decodeScalingList(VvcScalingList& list, int id, bool predMode);
  int parseProfileTierLevel(VvcProfileTierLevel& ptl, bool profileTierPresent,
                            int maxSubLayersMinus1);
  int parseConstraintInfo(VvcConstraintInfo& gci);
  int parseVUI(VvcVui& vui, const VvcSps& sps);
  int parseGeneralHrdParameters(VvcGeneralHrd& hrd);
  void parseOlsTimingHrdParameters(const VvcGeneralHrd& hrd, VvcOlsHrd* ols, int firstSubLayer,
                                   int maxSubLayersVal);
  int dpb_parameters(int maxSubLayersMinus1, bool subLayerInfoFlag, VvcDpbParameters& dpb);
  int parsePictureHeader(VvcPicHeader& ph);
  // The record the next picture header is parsed into (made `picHeader`).
  VvcPicHeader& nextPicHeader();
  // rplsIdx: the SPS candidate index, or -1 for a structure in a header.
  int readRplStruct(const VvcSps& sps, RefPicListStruct& rpl, int listIdx, int rplsIdx);
  int parseRefPicLists(const VvcSps& sps, const VvcPps& pps, RefPicListStruct rpl[2],
                       int rplsIdx[2]);
  int parsePredWeightTable(VvcPicHeader& ph, const VvcSps& sps, const VvcPps& pps);
  int parsePredWeightTable(VvcSlice& slice, const VvcSps& sps, const VvcPps& pps);
  int checkAlfNaluTidAndPicTid(const VvcSlice& slice, const VvcPicHeader& ph);

  SyntaxReader reader;
  VvcPsStore store;
  std::shared_ptr<VvcPicHeader> picHeader;
  std::unique_ptr<VvcDci> dci;
  VvcVps* currentVps = nullptr;
  int32_t lastSpsId = -1;
  int32_t lastPpsId = -1;
  // Set when a parameter set is refused for a feature the decoder does not
  // support (empty otherwise); cleared by the caller.
  const char* refusedFeature = nullptr;

 private:
  int readWeights(WeightEntry* entries, int count, const VvcSps& sps, int lumaDenom,
                  int chromaDenom, int& flagSum);
  int parseSliceAddress(VvcSlice& slice, const VvcSps& sps, const VvcPps& pps);
  int parseSeiMessageBody(int nalUnitType, SeiMessageList& target);
};

// Refuses a parameter set for an unsupported feature: notes the feature, logs
// the line that names it and fails with the failure line of the enclosing
// parser.
#define VVC_REFUSE(feature) \
  (refusedFeature = (feature), ::vvc::logRefusal(refusedFeature), VVC_FAIL(-1))

// Duplicates an SPS candidate structure for list 1.
void duplicateRplStruct(const VvcSps& sps, const RefPicListStruct& source,
                        RefPicListStruct& target);

// Compact records handed to the caller of the extradata path.
int setParsedSPS(const VvcSps& sps, vvc_sps_info* info);
int setParsedPPS(const VvcPps& pps, vvc_pps_info* info);

}  // namespace vvc
