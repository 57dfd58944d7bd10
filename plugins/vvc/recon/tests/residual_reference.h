// Test-only encoder of residual_coding and residual_ts_coding, written
// straight from the H.266 syntax and context derivations with whole-block
// arrays (no templates, no shortcuts), so that decoding what it writes checks
// the decoder's optimised syntax. It also computes the coefficients the
// decoder must produce.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "cabac_test_encoder.h"

struct RefBlock {
  int log2W = 2, log2H = 2;
  int cIdx = 0;
  bool depQuant = false;
  bool signHiding = false;
  bool spsMts = false;  // with sbt: luma blocks of 32 keep 16 columns (rows)
  bool sbt = false;
  bool transformSkip = false;  // transform_skip_flag of a regularly coded block
  bool bdpcm = false;          // transform-skip coding only
  // Coded absolute level and sign per position, raster order (x + w * y).
  // For transform skip the levels are those before the level mapping.
  std::vector<int> level;
  std::vector<int> negative;
};

struct RefResult {
  std::vector<int> coeff;  // raster, saturated to 16 bits
  int maxX = 0, maxY = 0;
  int lfnstDcOnly = 1, lfnstZeroOut = 1, mtsDcOnly = 1, mtsZeroOut = 1;
};

// The block must hold at least one non-zero level, all inside the zero-out
// region.
RefResult RefEncodeResidualCoding(TestCabacEncoder& enc, const RefBlock& block);
RefResult RefEncodeResidualTsCoding(TestCabacEncoder& enc, const RefBlock& block);

// Random levels over the region a block can code: mostly small values, some
// mid-size and a few large ones (escape codes), with the given density.
// Transform-skip coding fills the whole block, regular coding the zero-out
// region.
void RefFillRandomLevels(std::mt19937& rng, RefBlock* block, bool tsCoding, double density,
                         int maxLevel);

// Zero-out size of a regularly coded block (log2), as the syntax gives it.
int RefZeroOutLog2(const RefBlock& block, bool height);
