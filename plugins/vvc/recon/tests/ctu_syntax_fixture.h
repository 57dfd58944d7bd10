// A picture, its parameter sets and a slice for tests that parse whole CTUs
// or slices from hand-made bins, with every optional coding tool off.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "coding_tree.h"
#include "ctu_bin_stream.h"
#include "ctu_fixture.h"
#include "decoder_ctx.h"
#include "pic_header.h"
#include "pps.h"
#include "slice.h"
#include "transform_syntax.h"

// An intra CU reads its MPM flag and not-planar flag, the chroma mode and
// the coded flags.
class CtuSyntaxTest : public ::testing::Test {
 protected:
  // Each test has to call this itself before parseCtu(), since pic, ph and dec are null until
  // then. CTUs are always 32x32; the arguments vary the picture size, the slice type and how deep
  // binary and ternary splits may go.
  void setUp(int width, int height, int sliceType, int maxMttDepth) {
    pic = std::make_unique<CtuTestPicture>(32, width, height);
    vvc::VvcSps& sps = pic->sps;
    sps.minCbLog2SizeY = 2;
    sps.minCbSizeY = 4;
    sps.sps_chroma_format_idc = 1;
    sps.bitDepth = 8;
    sps.maxTbSizeY = 32;
    sps.maxNumMergeCand = 1;
    sps.chromaQp.deriveChromaQpTables();
    pps.pps_pic_width_in_luma_samples = static_cast<uint32_t>(width);
    pps.pps_pic_height_in_luma_samples = static_cast<uint32_t>(height);
    pps.ctbSizeY = 32;
    pps.ctbLog2SizeY = 5;
    pps.picWidthInCtbsY = static_cast<uint32_t>(pic->state.widthInCtus);
    pps.picHeightInCtbsY = static_cast<uint32_t>(pic->state.heightInCtus);
    ph = std::make_shared<vvc::VvcPicHeader>();
    // The three entries get the same limits. With maxMttDepth 0, only quadtree splits down to 8x8
    // remain.
    for (int k = 0; k < 3; ++k) {
      ph->minQtSize[k] = 8;
      ph->maxBtSize[k] = 32;
      ph->maxTtSize[k] = 32;
      ph->maxMttDepth[k] = maxMttDepth;
    }
    ph->maxNumSubblockMergeCand = 0;
    slice.sliceType = static_cast<uint8_t>(sliceType);
    slice.sliceQpY = 32;
    slice.sps = &sps;
    slice.pps = &pps;
    slice.picHeader = ph;
    slice.numRefIdxActive[0] = 1;
    dec = std::make_unique<VVCD_DECODER_Ctx>();
    std::memset(static_cast<void*>(dec.get()), 0, sizeof(VVCD_DECODER_Ctx));
    // This has to follow the memset, which would otherwise clear the pointer.
    dec->parseState = &pic->state;
  }

  // CTUs should be parsed in raster order so that each finds its neighbours. The CABAC state is
  // copied into the decoder context, so parsing advances that copy and not the engine inside bins.
  int parseCtu(int col, int row, BinStream& bins) {
    VVCD_CtuRecord* ctu = pic->start(col, row, 0, 0);
    // The fixture's start() passes no slice, so the header is attached here, before the coding
    // tree is parsed.
    ctu->sliceHeader = &slice;
    VVCD_IQT_InitSliceParam(&pic->state, slice);
    std::memcpy(&dec->cabac, bins.cabac(), sizeof(VVCD_CABAC_Ctx));
    const size_t base = static_cast<size_t>(ctu->ctuAddr) * pic->state.unitsPerCtu;
    return VVCD_coding_tree_unit(dec.get(), &pic->sps, &pps, ph.get(), nullptr, &slice, ctu,
                                 ctu->cuEntries + base, ctu->chromaCuEntries + base);
  }

  static void intraLuma(std::vector<Bin>& b) {
    b.push_back({VVCD_CTX_INTRA_LUMA_MPM_FLAG, 1});
    // A zero here settles the mode as planar, so no MPM index follows.
    b.push_back({VVCD_CTX_INTRA_LUMA_NOT_PLANAR_FLAG + 1, 0});  // planar
  }
  static void intraChroma(std::vector<Bin>& b) {
    b.push_back({VVCD_CTX_INTRA_CHROMA_PRED_MODE, 0});  // derived mode
  }
  // In a single tree the chroma flags come before the luma flag, so append these before
  // uncodedLuma().
  static void uncodedChroma(std::vector<Bin>& b) {
    b.push_back({VVCD_CTX_TU_CB_CODED_FLAG, 0});
    b.push_back({VVCD_CTX_TU_CR_CODED_FLAG, 0});
  }
  static void uncodedLuma(std::vector<Bin>& b) { b.push_back({VVCD_CTX_TU_Y_CODED_FLAG, 0}); }

  // The slice and dec keep raw pointers into pic and pps. Members are destroyed in reverse order,
  // so both go before what they point to.
  std::unique_ptr<CtuTestPicture> pic;
  vvc::VvcPps pps;
  std::shared_ptr<vvc::VvcPicHeader> ph;
  vvc::VvcSlice slice;
  std::unique_ptr<VVCD_DECODER_Ctx> dec;
};
