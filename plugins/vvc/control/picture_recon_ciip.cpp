// CIIP: the planar intra part of a combined inter/intra CU, predicted over
// the whole CU once its neighbours are reconstructed and blended into the
// CU's inter prediction.
//
// Runs in the CTU-region jobs on a worker pool thread (the decoder's thread
// without pool threads), with that thread's lane and its CIIP scratch.

#include <cstring>

#include "picture_recon_internal.h"

namespace vvc {
namespace picrecon {

namespace {

// Copies a w x h block of plane c at (x, y) to or from a buffer of stride w.
void copyBlock(const PictureView& v, int c, int x, int y, int w, int h, uint8_t* buffer,
               bool toBuffer) {
  const size_t row = static_cast<size_t>(w) * v.bytes;
  for (int j = 0; j < h; ++j) {
    uint8_t* p = planeAt(v.pic, c, x, y + j, v.bytes);
    if (toBuffer)
      std::memcpy(buffer + j * row, p, row);
    else
      std::memcpy(p, buffer + j * row, row);
  }
}

}  // namespace

// The intra part of a CIIP CU (planar, over the whole CU) blended into its
// inter prediction, luma (component 0) or both chroma planes (1).
int ciipIntraPart(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu, const VVCD_CuEntry& cu,
                  const VVCD_ChromaCuEntry* cuC, int component) {
  const int ctuX = static_cast<int>(ctu.ctuX4) * 4, ctuY = static_cast<int>(ctu.ctuY4) * 4;
  const int wIntra = VVCD_INTER_CiipIntraWeight(m.motionView, cu);
  VVCD_CuEntry ic = cu;
  VVCD_SetBits(ic.modeBits, vvcd_mode::intraLumaMode, 0);
  VVCD_SetBits(ic.modeBits, vvcd_mode::mip, 0);
  VVCD_SetBits(ic.modeBits, vvcd_mode::isp, 0);
  VVCD_SetBits(ic.modeBits, vvcd_mode::ispType, 0);
  VVCD_SetBits(ic.modeBits, vvcd_mode::mrlIdx, 0);
  VVCD_SetBits(ic.flagBits, vvcd_flag::bdpcm, 0);
  if (component == 0) {
    const int x = cu.posX4 * 4, y = cu.posY4 * 4;
    const int w = 4 * bits(cu.modeBits, vvcd_mode::width4), h = 4 * bits(cu.modeBits, vvcd_mode::height4);
    if (w > 64 || h > 64) return logFailure("ciipIntraPart", __LINE__, -26);
    VVCD_LumaTuEntry t{};
    t.x = static_cast<uint8_t>(x - ctuX);
    t.y = static_cast<uint8_t>(y - ctuY);
    t.width = static_cast<uint8_t>(w);
    t.height = static_cast<uint8_t>(h);
    t.flags = 4 | 8;
    const VVCD_ChromaCuEntry none = 0;
    const VVCD_ChromaTuEntry noTu{};
    copyBlock(v, 0, x, y, w, h, m.ciipInter[0], true);
    const int s = VVCD_INTRA_PredictTransformBlock(m.intra, v.pic, &ic, &none, &t, &noTu, &ctu, 0);
    if (s != 0) return logFailure("ciipIntraPart", __LINE__, s);
    copyBlock(v, 0, x, y, w, h, m.ciipIntra[0], true);
    copyBlock(v, 0, x, y, w, h, m.ciipInter[0], false);
    VVCD_INTER_CiipBlend(*m.mc, m.ciipIntra[0], w, m.dst[0], x, y, w, h, wIntra);
    return 0;
  }
  const int xc = bits(*cuC, vvcd_chroma::xInCtuC), yc = bits(*cuC, vvcd_chroma::yInCtuC);
  const int w = bits(*cuC, vvcd_chroma::widthC), h = bits(*cuC, vvcd_chroma::heightC);
  if (w < 4) return 0;  // narrow chroma keeps its inter prediction
  if (w > 32 || h > 32) return logFailure("ciipIntraPart", __LINE__, -26);
  const int x = ctuX / 2 + xc, y = ctuY / 2 + yc;
  VVCD_ChromaCuEntry cc = *cuC;
  VVCD_SetBits(cc, vvcd_chroma::intraChromaMode, 0);
  VVCD_SetBits(cc, vvcd_chroma::cclm, 0);
  VVCD_SetBits(cc, vvcd_chroma::bdpcmC, 0);
  VVCD_ChromaTuEntry t{};
  t.x = static_cast<uint8_t>(xc);
  t.y = static_cast<uint8_t>(yc);
  t.width = static_cast<uint8_t>(w);
  t.height = static_cast<uint8_t>(h);
  t.flags = 32 | 64;
  const VVCD_LumaTuEntry noTu{};
  for (int c = 1; c <= 2; ++c) copyBlock(v, c, x, y, w, h, m.ciipInter[c], true);
  const int s = VVCD_INTRA_PredictTransformBlock(m.intra, v.pic, &ic, &cc, &noTu, &t, &ctu, 1);
  if (s != 0) return logFailure("ciipIntraPart", __LINE__, s);
  for (int c = 1; c <= 2; ++c) {
    copyBlock(v, c, x, y, w, h, m.ciipIntra[c], true);
    copyBlock(v, c, x, y, w, h, m.ciipInter[c], false);
    VVCD_INTER_CiipBlend(*m.mc, m.ciipIntra[c], w, m.dst[c], x, y, w, h, wIntra);
  }
  return 0;
}

}  // namespace picrecon

}  // namespace vvc
