// ALF of whole pictures CTU by CTU against a reference of the standard's ALF
// on the whole picture: sample positions clamped at the picture edge and at
// slice or tile boundaries that loop filtering may not cross, classification
// and the luma filter of each CTB with its virtual boundary, the chroma filter
// with the CTB's alternative, CC-ALF from the unfiltered luma, planes whose
// ALF is off left as they were; the output read 4 rows up and 4 columns left.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "alf_ctu.h"
#include "alf_slice_tables.h"
#include "aps_payload.h"
#include "kernel_check/kernel_check.h"
#include "alf_tables.h"

namespace {

// Samples kept free on each side of a plane. The final comparison reads from (-4, -4), so the
// margin must be at least 4.
constexpr int kMargin = 8;

// A zero-filled sample plane with a border. Coordinates may run from -kMargin to w or h plus
// kMargin - 1, and the stride counts samples, not bytes.
template <class T>
struct Plane {
  int w, h, stride;
  std::vector<T> data;
  Plane(int w_, int h_) : w(w_), h(h_), stride(w_ + 2 * kMargin), data(size_t(stride) * (h_ + 2 * kMargin)) {}
  T* at(int x, int y) { return data.data() + (y + kMargin) * stride + x + kMargin; }
  int get(int x, int y) const { return data[(y + kMargin) * stride + x + kMargin]; }
};

// Width and height must be multiples of 4: the luma reference writes whole 4x4 blocks without
// checking the picture edge inside a block, and chroma planes take half of each size.
struct AlfCase {
  const char* name;
  int bitDepth, ctuSize, width, height;
};

std::ostream& operator<<(std::ostream& os, const AlfCase& c) { return os << c.name; }

// Fills a record with random but valid filters. The class-to-filter indices stay below the number
// of luma filters, so no class refers to a filter beyond the signalled count.
void randomAps(VVCD_ApsRecord& a, kcheck::Rng& rng) {
  a = VVCD_ApsRecord{};
  a.alfLumaSignal = 1;
  a.alfLumaClip = rng.chance(50);
  a.alfLumaNumFilters = static_cast<uint8_t>(rng.range(1, 25));
  for (auto& d : a.alfLumaCoeffDeltaIdx) d = static_cast<uint8_t>(rng.range(0, a.alfLumaNumFilters - 1));
  for (int f = 0; f < 25; ++f)
    for (int j = 0; j < 12; ++j) {
      a.alfLumaCoeffAbs[f][j] = static_cast<uint8_t>(rng.range(0, 60));
      a.alfLumaCoeffSign[f][j] = static_cast<uint8_t>(rng.range(0, 1));
      a.alfLumaClipIdx[f][j] = static_cast<uint8_t>(rng.range(0, 3));
    }
  a.alfChromaSignal = 1;
  a.alfChromaClip = 1;
  a.alfChromaNumAltFilters = 8;
  for (int alt = 0; alt < 8; ++alt)
    for (int j = 0; j < 6; ++j) {
      a.alfChromaCoeffAbs[alt][j] = static_cast<uint8_t>(rng.range(0, 60));
      a.alfChromaCoeffSign[alt][j] = static_cast<uint8_t>(rng.range(0, 1));
      a.alfChromaClipIdx[alt][j] = static_cast<uint8_t>(rng.range(0, 3));
    }
  a.alfCcCbSignal = a.alfCcCrSignal = 1;
  a.alfCcCbNumFilters = a.alfCcCrNumFilters = 4;
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 7; ++j) {
      a.alfCcCbMappedAbs[k][j] = static_cast<uint8_t>(rng.range(0, 7));
      a.alfCcCbCoeffSign[k][j] = static_cast<uint8_t>(rng.range(0, 1));
      a.alfCcCrMappedAbs[k][j] = static_cast<uint8_t>(rng.range(0, 7));
      a.alfCcCrCoeffSign[k][j] = static_cast<uint8_t>(rng.range(0, 1));
    }
}

// Builds a random picture with its slices, tiles and CTU parameters, computes the expected output
// from an untouched copy, then runs the CTU code in place and compares all three planes. It
// returns early on a failed assertion.
template <class T>
void runPicture(const AlfCase& ac, kcheck::Rng& rng) {
  const int S = ac.ctuSize, W = ac.width, H = ac.height, bd = ac.bitDepth;
  // Rounded up so that partial CTUs count: 136x104 with 32-sample CTUs gives 5 columns, 4 rows and
  // 20 CTUs.
  const int cols = (W + S - 1) / S, rows = (H + S - 1) / S, n = cols * rows;
  const int maxVal = (1 << bd) - 1;

  // Slices in raster order, each with its ALF record; two tiles.
  std::vector<int32_t> slice(n), tile(n);
  int s = 0;
  for (int i = 0; i < n; ++i) {
    // A slice may start at any CTU, also in the middle of a row, so the left and the above
    // neighbour can belong to different slices.
    if (i > 0 && rng.chance(20)) ++s;
    slice[i] = s;
    // The tiles split the picture vertically: with 5 columns, columns 0 and 1 are tile 0 and the
    // rest tile 1.
    tile[i] = (i % cols) >= cols / 2;
  }
  std::vector<VVCD_ApsRecord> aps(8);
  const VVCD_ApsRecord* apsPtr[8];
  for (int i = 0; i < 8; ++i) randomAps(aps[i], rng), apsPtr[i] = &aps[i];
  auto tables = std::make_unique<VVCD_ALF_Tables>();
  VVCD_ALF_Context ctx{};
  ASSERT_EQ(VVCD_ALF_InitContext(&ctx, tables.get(), bd), 0);
  // One set of APS ids for the picture so the tables hold every slice's filters.
  VVCD_ALF_SliceAlf sl{};
  sl.lumaEnabled = sl.cbEnabled = sl.crEnabled = sl.ccCbEnabled = sl.ccCrEnabled = 1;
  sl.numLumaAps = 3;
  sl.lumaApsId[0] = 1, sl.lumaApsId[1] = 4, sl.lumaApsId[2] = 6;
  sl.chromaApsId = 2, sl.ccCbApsId = 3, sl.ccCrApsId = 5;
  ASSERT_EQ(VVCD_ALF_ReconAPSs(&ctx, &sl, apsPtr), 0);
  // Copied after VVCD_ALF_ReconAPSs was given sl, so whatever that call stores there is carried
  // into each slice. The reference reads noClip from these copies.
  std::vector<VVCD_ALF_SliceAlf> slices(s + 1, sl);
  for (auto& x : slices) {
    x.lumaEnabled = rng.chance(85), x.cbEnabled = rng.chance(85), x.crEnabled = rng.chance(85);
    x.ccCbEnabled = rng.chance(70), x.ccCrEnabled = rng.chance(70);
  }
  std::vector<const VVCD_ALF_SliceAlf*> slicePtr(n);
  std::vector<VVCD_AlfCtuParam> prm(n);
  for (int i = 0; i < n; ++i) {
    slicePtr[i] = &slices[slice[i]];
    VVCD_AlfCtuParam& p = prm[i];
    p = VVCD_AlfCtuParam{};
    for (int c = 0; c < 3; ++c) p.ctbFlag[c] = rng.chance(80);
    p.useApsFlag = rng.chance(60);
    // Both a luma APS id and a fixed filter index are set for each CTU; useApsFlag decides which
    // one the reference uses. The id must be one of the three the tables were built for.
    p.lumaApsId = sl.lumaApsId[rng.range(0, 2)];
    p.fixedFilterIdx = uint8_t(rng.range(0, 15));
    p.altIdx[0] = uint8_t(rng.range(0, 7)), p.altIdx[1] = uint8_t(rng.range(0, 7));
    // 0 turns CC-ALF off for the component; a value k from 1 to 4 selects filter k - 1.
    p.ccIdc[0] = uint8_t(rng.range(0, 4)), p.ccIdc[1] = uint8_t(rng.range(0, 4));
  }
  VVCD_ALF_Frame f{};
  f.width = W, f.height = H, f.ctuSize = S, f.widthInCtus = cols, f.heightInCtus = rows;
  f.loopFilterAcrossSlices = rng.chance(50);
  f.loopFilterAcrossTiles = rng.chance(50);
  f.sliceIdx = slice.data();
  f.tileIdx = tile.data();
  f.ctuParams = prm.data();
  f.slice = slicePtr.data();

  std::vector<Plane<T>> planes = {Plane<T>(W, H), Plane<T>(W / 2, H / 2), Plane<T>(W / 2, H / 2)};
  for (auto& p : planes) {
    const int base = rng.range(0, maxVal);
    // Most samples vary around a common base with a small repeating pattern, while about one in
    // five is drawn from the full range. This mixes mild texture with strong local differences,
    // and the clamp keeps each sample within the bit depth.
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x)
        *p.at(x, y) = T(std::clamp(rng.chance(20) ? rng.range(0, maxVal) : base + rng.range(-40, 40) + 3 * ((x / 5 + y / 3) % 4), 0, maxVal));
  }
  // This copy must be taken before the CTU loop, which overwrites planes. The reference reads only
  // from it, so no filtered sample feeds a later one.
  const std::vector<Plane<T>> input = planes;

  // Reference.
  auto blockedAt = [&](int a, int b) {
    // Both addresses must lie in the picture. The callers test the picture edge first and rely on
    // short-circuiting, so a missing neighbour is never looked up.
    return (!f.loopFilterAcrossSlices && slice[a] != slice[b]) || (!f.loopFilterAcrossTiles && tile[a] != tile[b]);
  };
  std::vector<std::vector<int>> out(3);
  for (int c = 0; c < 3; ++c) {
    out[c].resize(size_t(input[c].w) * input[c].h);
    for (int y = 0; y < input[c].h; ++y)
      for (int x = 0; x < input[c].w; ++x) out[c][y * input[c].w + x] = input[c].get(x, y);
  }
  for (int a = 0; a < n; ++a) {
    const int cx = a % cols, cy = a / cols;
    const VVCD_ALF_SliceAlf& sa = slices[slice[a]];
    const VVCD_AlfCtuParam& p = prm[a];
    // Bounds beyond which positions are clamped: picture edge or a boundary not to cross.
    const bool clampTop = cy == 0 || blockedAt(a, a - cols);
    const bool clampBottom = cy == rows - 1 || blockedAt(a, a + cols);
    const bool clampLeft = cx == 0 || blockedAt(a, a - 1);
    const bool clampRight = cx == cols - 1 || blockedAt(a, a + 1);
    for (int c = 0; c < 3; ++c) {
      const int sub = c ? 2 : 1, Sc = S / sub;
      const int x0 = cx * Sc, y0 = cy * Sc;
      const int x1 = std::min(x0 + Sc, input[c].w), y1 = std::min(y0 + Sc, input[c].h);
      // Reads an unfiltered sample as the current CTU sees it, moving the position back to the
      // CTU's edge on the sides that are clamped. Bounds follow comp rather than c because CC-ALF
      // reads luma while filtering chroma. With 64-sample CTUs, column 1 and a clamped left side,
      // luma x = 61 reads x = 64.
      auto in = [&](int comp, int x, int y) {
        const int csub = comp ? 2 : 1;
        const int ax0 = cx * (S / csub), ay0 = cy * (S / csub);
        const int ax1 = std::min(ax0 + S / csub, input[comp].w) - 1, ay1 = std::min(ay0 + S / csub, input[comp].h) - 1;
        if (clampTop) y = std::max(y, ay0);
        if (clampBottom) y = std::min(y, ay1);
        if (clampLeft) x = std::max(x, ax0);
        if (clampRight) x = std::min(x, ax1);
        return input[comp].get(x, y);
      };
      if (c == 0) {
        if (!(p.ctbFlag[0] && sa.lumaEnabled)) continue;
        // Row of the virtual boundary inside the CTU, 60 for a 64-sample CTU. A CTU cut by the
        // picture bottom to 8 rows never comes near it.
        const int vb = S - 4;
        for (int by = y0; by < y1; by += 4)
          for (int bx = x0; bx < x1; bx += 4) {
            // Classification of the 4x4 block.
            const int ry = by - y0;
            // The gradient window normally spans 8 rows. Next to the virtual boundary it loses the
            // 2 rows on the far side, and the activity weight rises from 2 to 3 to make up for
            // them: 6 x 3 against 8 x 2.
            int minY = -2, maxY = 5, acv = 2;
            if (ry == vb - 4) maxY = 3, acv = 3;
            else if (ry == vb) minY = 0, acv = 3;
            int64_t sV = 0, sH = 0, sD0 = 0, sD1 = 0;
            for (int i = minY; i <= maxY; ++i)
              for (int j = -2; j <= 5; ++j) {
                const int yy = by + i, xx = bx + j;
                // Gradients are taken on a checkerboard, half of the window's positions, where the
                // row and column offsets have the same parity.
                if (((xx - x0 + yy - y0) & 1) != 0) continue;
                const int rr = yy - y0;
                // A vertical neighbour across the virtual boundary is replaced by the sample's own
                // row. With vb = 60, row 60 uses itself as the row above and row 59 itself as the
                // row below.
                const int up = rr == vb ? yy : yy - 1, dn = rr == vb - 1 ? yy : yy + 1;
                const int c2 = in(0, xx, yy) * 2;
                sV += std::abs(c2 - in(0, xx, up) - in(0, xx, dn));
                sH += std::abs(c2 - in(0, xx - 1, yy) - in(0, xx + 1, yy));
                sD0 += std::abs(c2 - in(0, xx - 1, up) - in(0, xx + 1, dn));
                sD1 += std::abs(c2 - in(0, xx + 1, up) - in(0, xx - 1, dn));
              }
            int64_t hv1, hv0, d1, d0;
            int dirHV, dirD;
            // The larger gradient of each pair comes first. On a tie the else branch wins, and the
            // chosen direction code matters later for the transpose index.
            if (sV > sH) hv1 = sV, hv0 = sH, dirHV = 1; else hv1 = sH, hv0 = sV, dirHV = 3;
            if (sD0 > sD1) d1 = sD0, d0 = sD1, dirD = 0; else d1 = sD1, d0 = sD0, dirD = 2;
            int64_t hvd1, hvd0;
            int dir1, dir2;
            // Compares the ratios d1/d0 and hv1/hv0 by cross-multiplying, which avoids dividing by
            // zero. With d1 = 30, d0 = 10, hv1 = 40 and hv0 = 20, 600 > 400, so the diagonal pair
            // leads although its larger gradient is smaller.
            if (d1 * hv0 > hv1 * d0) hvd1 = d1, hvd0 = d0, dir1 = dirD, dir2 = dirHV;
            else hvd1 = hv1, hvd0 = hv0, dir1 = dirHV, dir2 = dirD;
            // Strength is 2 when the leading gradient exceeds 4.5 times its partner and 1 when it
            // exceeds twice. 30 against 10 gives 1, and 50 against 10 gives 2.
            const int dirS = (hvd1 * 2 > 9 * hvd0) ? 2 : ((hvd1 > 2 * hvd0) ? 1 : 0);
            int cls = VVCD_ALF_VarTab[std::min<int64_t>(15, ((sV + sH) * acv) >> (bd - 1))];
            // Diagonal codes are even and add 5 or 10; horizontal and vertical codes are odd and
            // add 15 or 20. Without a direction the class stays at its activity level.
            if (dirS) cls += (((dir1 & 1) << 1) + dirS) * 5;
            // dir1 is 0 to 3 and dir2 >> 1 is 0 or 1, so the index runs from 0 to 7; dir1 = 3 with
            // dir2 = 2 gives 7.
            const int trn = VVCD_ALF_TransposeTable[dir1 * 2 + (dir2 >> 1)];
            const int16_t* coef;
            const uint16_t* clip = nullptr;
            // The coefficients come from the same tables the CTU code is given, so this checks how
            // they are applied, not how they are derived. The sets are already stored per
            // transpose, which is why the tap positions below stay fixed.
            if (p.useApsFlag) {
              coef = tables->lumaSets[p.lumaApsId].compact[trn][cls];
              if (!sa.noClip[p.lumaApsId]) clip = tables->lumaClips[p.lumaApsId].compact[trn][cls];
            } else {
              coef = tables->fixed.fixedSets[p.fixedFilterIdx].compact[trn][cls];
            }
            for (int y = by; y < by + 4; ++y) {
              const int yc = y - y0;
              // Vertical reach shrinks equally in both directions so that no tap crosses the
              // virtual boundary. With vb = 60, row 57 reaches 2 rows, row 58 reaches 1, and rows
              // 59 and 60 reach none. Those last two also use a shift of 10, which makes the
              // correction 8 times weaker.
              int y1r = 1, y2r = 2, y3r = 3, shift = 7;
              if (yc == vb - 1 || yc == vb) y1r = y2r = y3r = 0, shift = 10;
              else if (yc == vb - 2 || yc == vb + 1) y1r = y2r = y3r = 1;
              else if (yc == vb - 3 || yc == vb + 2) y2r = y3r = 2;
              for (int x = bx; x < bx + 4; ++x) {
                const int cur = in(0, x, y);
                auto d = [&](int j, int v) { return clip ? std::clamp(v - cur, -int(clip[j]), int(clip[j])) : v - cur; };
                // Each coefficient weighs two samples placed symmetrically around the centre, as
                // differences from it. The centre needs no coefficient, and a flat area sums to 0
                // and stays unchanged.
                const int sum = coef[0] * (d(0, in(0, x, y + y3r)) + d(0, in(0, x, y - y3r))) +
                                coef[1] * (d(1, in(0, x + 1, y + y2r)) + d(1, in(0, x - 1, y - y2r))) +
                                coef[2] * (d(2, in(0, x, y + y2r)) + d(2, in(0, x, y - y2r))) +
                                coef[3] * (d(3, in(0, x - 1, y + y2r)) + d(3, in(0, x + 1, y - y2r))) +
                                coef[4] * (d(4, in(0, x + 2, y + y1r)) + d(4, in(0, x - 2, y - y1r))) +
                                coef[5] * (d(5, in(0, x + 1, y + y1r)) + d(5, in(0, x - 1, y - y1r))) +
                                coef[6] * (d(6, in(0, x, y + y1r)) + d(6, in(0, x, y - y1r))) +
                                coef[7] * (d(7, in(0, x - 1, y + y1r)) + d(7, in(0, x + 1, y - y1r))) +
                                coef[8] * (d(8, in(0, x - 2, y + y1r)) + d(8, in(0, x + 2, y - y1r))) +
                                coef[9] * (d(9, in(0, x + 3, y)) + d(9, in(0, x - 3, y))) +
                                coef[10] * (d(10, in(0, x + 2, y)) + d(10, in(0, x - 2, y))) +
                                coef[11] * (d(11, in(0, x + 1, y)) + d(11, in(0, x - 1, y)));
                // Rounds to nearest before shifting: a sum of 200 adds 2 with shift 7 but 0 with
                // shift 10.
                out[0][y * W + x] = std::clamp(cur + ((sum + (1 << (shift - 1))) >> shift), 0, maxVal);
              }
            }
          }
        continue;
      }
      // Chroma filter, then CC-ALF.
      const bool on = p.ctbFlag[c] && (c == 1 ? sa.cbEnabled : sa.crEnabled);
      // The luma boundary 4 rows above the CTU's end is 2 rows in 4:2:0 chroma, row 30 of a 32-row
      // chroma block.
      const int vbC = Sc - 2;
      const int16_t* cf = tables->chromaCoeff[sl.chromaApsId][p.altIdx[c - 1]];
      const int16_t* cl = tables->chromaClip[sl.chromaApsId][p.altIdx[c - 1]];
      const bool cc = c == 1 ? (sa.ccCbEnabled && p.ccIdc[0]) : (sa.ccCrEnabled && p.ccIdc[1]);
      const int16_t* ccf = !cc ? nullptr
                           : c == 1 ? tables->ccAlfCb[sl.ccCbApsId][p.ccIdc[0] - 1]
                                    : tables->ccAlfCr[sl.ccCrApsId][p.ccIdc[1] - 1];
      for (int y = y0; y < y1; ++y) {
        const int yc = y - y0;
        // Same rule as for luma with a reach of at most 2: for vbC = 30, rows 29 and 30 use only
        // their own row and shift 10, while rows 28 and 31 reach 1.
        int y1r = 1, y2r = 2, shift = 7;
        if (yc == vbC - 1 || yc == vbC) y1r = y2r = 0, shift = 10;
        else if (yc == vbC - 2 || yc == vbC + 1) y1r = y2r = 1;
        for (int x = x0; x < x1; ++x) {
          const int cur = in(c, x, y);
          // Starting from the input sample means that it passes through unchanged when both the
          // chroma filter and CC-ALF are off.
          int v = cur;
          if (on) {
            auto d = [&](int j, int s2) { return std::clamp(s2 - cur, -int(cl[j]), int(cl[j])); };
            const int sum = cf[0] * (d(0, in(c, x, y + y2r)) + d(0, in(c, x, y - y2r))) +
                            cf[1] * (d(1, in(c, x + 1, y + y1r)) + d(1, in(c, x - 1, y - y1r))) +
                            cf[2] * (d(2, in(c, x, y + y1r)) + d(2, in(c, x, y - y1r))) +
                            cf[3] * (d(3, in(c, x - 1, y + y1r)) + d(3, in(c, x + 1, y - y1r))) +
                            cf[4] * (d(4, in(c, x + 2, y)) + d(4, in(c, x - 2, y))) +
                            cf[5] * (d(5, in(c, x + 1, y)) + d(5, in(c, x - 1, y)));
            v = std::clamp(cur + ((sum + (1 << (shift - 1))) >> shift), 0, maxVal);
          }
          if (cc) {
            // The luma sample that belongs to chroma (x, y) is at (2x, 2y); L is its row within
            // the CTU and always even.
            const int xL = 2 * x, yL = 2 * y, L = yL - 2 * y0;
            int yM1 = -1, yP1 = 1, yP2 = 2;
            // Keeps the luma taps on their side of the virtual boundary. For S = 64, luma row 60
            // uses no other row, and row 58 takes row 59 where it would have taken row 60.
            if (L == S - 4) yM1 = 0, yP1 = 0, yP2 = 0;
            else if (L == S - 6) yP2 = 1;
            const int cl0 = in(0, xL, yL);
            const int sum = ccf[0] * (in(0, xL, yL + yM1) - cl0) + ccf[1] * (in(0, xL - 1, yL) - cl0) +
                            ccf[2] * (in(0, xL + 1, yL) - cl0) + ccf[3] * (in(0, xL - 1, yL + yP1) - cl0) +
                            ccf[4] * (in(0, xL, yL + yP1) - cl0) + ccf[5] * (in(0, xL + 1, yL + yP1) - cl0) +
                            ccf[6] * (in(0, xL, yL + yP2) - cl0);
            // The correction is limited to half the sample range, -128 to 127 at 8 bits, then
            // added to the already clamped chroma result and clamped again.
            v = std::clamp(v + std::clamp((sum + 64) >> 7, -(1 << (bd - 1)), (1 << (bd - 1)) - 1), 0, maxVal);
          }
          out[c][y * input[c].w + x] = v;
        }
      }
    }
  }

  // The CTUs in raster order.
  for (int c = 0; c < 3; ++c) f.plane[c] = planes[c].at(0, 0), f.stride[c] = planes[c].stride;
  auto work = std::make_unique<VVCD_ALF_WorkArea>();
  // All CTUs share one work area and run in ascending address order. The comparison waits until
  // the last one is done.
  for (int a = 0; a < n; ++a) ASSERT_EQ(VVCD_ALF_ProcessCtu(&ctx, &f, work.get(), a), 0);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < planes[c].h; ++y)
      for (int x = 0; x < planes[c].w; ++x)
        ASSERT_EQ(planes[c].get(x - 4, y - 4), out[c][y * planes[c].w + x])
            << "component " << c << " at " << x << "," << y << " across slices "
            << int(f.loopFilterAcrossSlices) << " tiles " << int(f.loopFilterAcrossTiles);
}

class AlfCtu : public ::testing::TestWithParam<AlfCase> {};

TEST_P(AlfCtu, MatchesWholePictureReference) {
  const AlfCase& ac = GetParam();
  // Mixing the case's geometry into the seed gives the cases different data, and the same
  // environment seed repeats a run. The generator lives across the three rounds, so each round
  // draws a new picture.
  kcheck::Rng rng(kcheck::seed_from_env() ^ (ac.width * 3 + ac.height * 11 + ac.ctuSize + ac.bitDepth));
  for (int rep = 0; rep < 3; ++rep) {
    if (ac.bitDepth == 8) runPicture<uint8_t>(ac, rng);
    else runPicture<uint16_t>(ac, rng);
    // A failed ASSERT leaves only runPicture, so the loop has to stop here itself.
    if (::testing::Test::HasFailure()) return;
  }
}

// Three of the cases leave CTUs of 8 samples at the right and bottom edges. The 128x120 one fits
// its width exactly and has a last CTU row of 56.
INSTANTIATE_TEST_SUITE_P(
    Pictures, AlfCtu,
    ::testing::Values(AlfCase{"ctu32_8", 8, 32, 136, 104}, AlfCase{"ctu64_10", 10, 64, 200, 136},
                      AlfCase{"ctu64_8", 8, 64, 128, 120}, AlfCase{"ctu128_10", 10, 128, 264, 136}),
    [](const ::testing::TestParamInfo<AlfCase>& i) { return std::string(i.param.name); });

}  // namespace
