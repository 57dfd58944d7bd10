// Writers of small, valid parameter sets and headers with the bit writer,
// each with the knobs the tests turn.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bit_writer.h"

namespace vvc {
namespace test {

struct SpsSpec {
  int id = 0;
  int chromaFormat = 1;
  int log2CtuMinus5 = 2;
  uint32_t width = 416, height = 240;
  uint32_t confWin[4] = {0, 0, 0, 0};
  bool refPicResampling = false, resChange = false;
  bool subpicInfo = false;
  uint32_t numSubpicsMinus1 = 0;
  bool explicitSubpicId = false;
  uint32_t subpicIdLenMinus1 = 7, subpicId = 0;
  uint32_t minCbMinus2 = 0;
  bool entryPoints = false;
  bool longTerm = false;
  bool weightedPred = false;
  bool wraparound = false, palette = false, virtualBoundaries = false;
  bool gciPresent = false;
  int profile = 1;
  bool multilayer = false;
  // ref_pic_list_struct candidates of list 0 (list 1 the same): per entry
  // the coded abs_delta_poc_st and sign.
  std::vector<std::vector<std::pair<uint32_t, bool>>> rplCandidates;
  bool extension = false;
  uint32_t extensionFlags7 = 0;
  bool rangeExtension = false;
};

std::vector<uint8_t> writeSps(const SpsSpec& s);

struct PpsSpec {
  int id = 0, spsId = 0;
  uint32_t width = 416, height = 240;
  bool confWindowFlag = false;
  bool noPicPartition = true;
  int log2CtuMinus5 = 2;
  std::vector<uint32_t> tileColumnWidthsMinus1 = {0};
  std::vector<uint32_t> tileRowHeightsMinus1 = {0};
  bool rectSlice = true;
  bool singleSlicePerSubpic = true;
  // Written after pps_single_slice_per_subpic_flag when slices are explicit.
  std::function<void(BitWriter&)> sliceLayout;
  bool chromaToolOffsets = false;
  int cbQpOffset = 0, crQpOffset = 0;
  bool deblockingControl = false;
  int lumaBetaOffset = 0, lumaTcOffset = 0;
  bool sliceChromaQpOffsets = false;
  bool weightedPred = false;
  bool wraparound = false;
};

std::vector<uint8_t> writePps(const PpsSpec& p);

// A picture header for the SPS and PPS above (all optional tools off).
struct PhSpec {
  int ppsId = 0;
  bool interAllowed = false;
  uint32_t pocLsb = 0;
  int log2PocLsb = 8;
};
void writePictureHeader(BitWriter& w, const PhSpec& p);

}  // namespace test
}  // namespace vvc
