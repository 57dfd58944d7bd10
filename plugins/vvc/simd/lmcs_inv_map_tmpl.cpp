// Inverse luma mapping of one CTU's region, for one sample size (compiled
// once per depth, see kernel_bitdepth.h).
//
// Each CTU maps the region that lags it by 3 samples up and left, so that the
// samples a neighbouring CTU's later stages still read in the mapped domain are
// left alone until that CTU is done; every sample lies in exactly one region.
// The region is cut at the CTU's own top-left corner into up to four parts,
// each mapped when the slice of the CTU that owns it has luma mapping enabled.
#include <cstdint>

#include "kernel_bitdepth.h"
#include "log.h"
#include "lpf_kernels.h"

namespace {

constexpr int kLag = 3;

void mapRect(pixel* base, ptrdiff_t stride, int x0, int x1, int y0, int y1, const pixel* lut) {
  for (int y = y0; y < y1; ++y) {
    pixel* row = base + y * stride;
    for (int x = x0; x < x1; ++x) row[x] = lut[row[x]];
  }
}

bool enabled(const VVCD_LPF_CtuRecord* r) { return r->slice && r->slice->lmcsEnabled; }

void mapRegion(const VVCD_LPF_SeqParams* seq, const VVCD_LPF_CtuRecord* ctu, const pixel* lut) {
  const int size = seq->ctuSize;
  const int x0 = static_cast<int>(ctu->x4) * 4;
  const int y0 = static_cast<int>(ctu->y4) * 4;
  const int xs = x0 == 0 ? 0 : x0 - kLag;
  const int ys = y0 == 0 ? 0 : y0 - kLag;
  const int xe = x0 + size >= seq->picWidth ? seq->picWidth : x0 + size - kLag;
  const int ye = y0 + size >= seq->picHeight ? seq->picHeight : y0 + size - kLag;
  pixel* plane = static_cast<pixel*>(ctu->pic->luma);
  const ptrdiff_t stride = ctu->pic->stride;

  const bool hasLeft = x0 > 0, hasAbove = y0 > 0;
  const bool self = enabled(ctu);
  const bool left = hasLeft && enabled(ctu - 1);
  const bool above = hasAbove && enabled(ctu - seq->picWidthInCtus);
  const bool aboveLeft = hasLeft && hasAbove && enabled(ctu - seq->picWidthInCtus - 1);

  if (self && (!hasLeft || left) && (!hasAbove || above) && (!(hasLeft && hasAbove) || aboveLeft)) {
    mapRect(plane, stride, xs, xe, ys, ye, lut);
    return;
  }
  if (aboveLeft) mapRect(plane, stride, xs, x0, ys, y0, lut);
  if (above) mapRect(plane, stride, x0, xe, ys, y0, lut);
  if (left) mapRect(plane, stride, xs, x0, y0, ye, lut);
  if (self) mapRect(plane, stride, x0, xe, y0, ye, lut);
}

}  // namespace

int VVCD_BD_FN(VVCD_LPF_LumaInvMapCtu)(const VVCD_LPF_SeqParams* seq, const VVCD_LPF_LmcsRecord* lmcs,
                           const VVCD_LPF_CtuRecord* ctu, int /*ctuCol*/, int /*ctuRow*/) {
  static const char kName[] = "VVCD_LPF_LumaInvMapCtu";
  if (!lmcs) {
    vvcd_log_print(vvc::kLogError, "[%s] function is %s, line is %d, status is %d\n",
                   vvc::kLogTag, kName, 4029, -3);
    return -3;
  }
  if (!ctu || !ctu->pic) {
    vvcd_log_print(vvc::kLogError, "[%s] function is %s, line is %d, status is %d\n",
                   vvc::kLogTag, kName, 4030, -3);
    return -3;
  }
#if VVCD_BITDEPTH == 8
  mapRegion(seq, ctu, lmcs->invLut8);
#else
  mapRegion(seq, ctu, lmcs->invLut16);
#endif
  return 0;
}
