// Affine and subblock-temporal prediction (see inter_subblock_pred.h).
#include "inter_subblock_pred.h"

#include <algorithm>

#include "inter_motion_internal.h"
#include "inter_tables.h"

using namespace vvcd_inter_detail;

namespace {

// One 4x4 block through the 4-wide kernels: `horOnly`, `horFirst` (11 rows),
// `verOnly`, `verSecond` or the copy; src at the block's integer position.
void filter4(const VVCD_InterMc& mc, const void* src, int srcStride, int bytes, const int16_t* cx,
             const int16_t* cy, bool fx, bool fy, int rows, VVCD_INTER_FilterFn horOnly,
             VVCD_INTER_FilterFn horFirst, VVCD_INTER_FilterFn verOnly, VVCD_INTER_FilterFn verSecond,
             int lead, int16_t* tmp, int tmpStride, void* out, int outStride, int final) {
  const VVCD_INTER_Kernels& k = mc.kernels;
  const int bd = mc.bitDepth;
  if (!fx && !fy) {
    // A whole-sample position still goes through a kernel, since the samples must be brought to
    // the intermediate form in `tmp` or to picture form in `out`, as the filters would leave them.
    // Callers set one of the two pointers and leave the other null.
    k.copyBlock[1](src, srcStride, tmp, tmpStride, out, outStride, 4, rows, nullptr, 1, final, bd);
  } else if (!fy) {
    horOnly(src, srcStride, tmp, tmpStride, out, outStride, 4, rows, cx, 1, final, bd);
  } else if (!fx) {
    verOnly(src, srcStride, tmp, tmpStride, out, outStride, 4, rows, cy, 1, final, bd);
  } else {
    const uint8_t* s0 = static_cast<const uint8_t*>(src) - static_cast<ptrdiff_t>(lead) * srcStride * bytes;
    // The vertical filter needs `lead` rows above the block and lead + 1 below, so this pass
    // covers 4 + 2 * 3 + 1 = 11 rows for luma and 4 + 2 * 1 + 1 = 7 for chroma. It writes
    // intermediate samples packed 4 wide, whatever `final` says.
    horFirst(s0, srcStride, mc.firstPass, 4, nullptr, 0, 4, rows + 2 * lead + 1, cx, 1, 0, bd);
    // Starts `lead` rows into the first pass, at the block's own first row. The 0 before `final`
    // marks a source that is already intermediate, where the passes that read the picture give 1.
    verSecond(mc.firstPass + lead * 4, 4, tmp, tmpStride, out, outStride, 4, rows, cy, 0, final, bd);
  }
}

}  // namespace

void VVCD_INTER_ProfOffsets(int32_t dHorX, int32_t dHorY, int32_t dVerX, int32_t dVerY,
                            int16_t dvX[16], int16_t dvY[16]) {
  // Rounds to the nearest multiple of 256 with ties toward zero: 128 gives 255 >> 8 = 0, 129 gives
  // 1, -128 gives 0 and -129 gives -1. The 64-bit argument keeps the products of large model steps
  // from overflowing.
  auto rnd = [](int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>((v + 128 - (v >= 0 ? 1 : 0)) >> 8, -31, 31));
  };
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // 4x - 6 is four times the distance from the subblock centre at 1.5, so the factors across a
      // row are -6, -2, 2 and 6. With dHorX = 128 and dVerX = 0 the values -768, -256, 256 and 768
      // round to -3, -1, 1 and 3.
      dvX[y * 4 + x] = rnd(int64_t{4} * x * dHorX + int64_t{4} * y * dVerX - 6 * (int64_t{dHorX} + dVerX));
      dvY[y * 4 + x] = rnd(int64_t{4} * x * dHorY + int64_t{4} * y * dVerY - 6 * (int64_t{dHorY} + dVerY));
    }
}

// Predicts the subblocks in pairs from the vectors already stored in the motion field, so that
// field must be filled before the call. With PROF the prediction and its gradients are first
// collected for the whole CU in `mc` scratch arrays, and the output is written by one refinement
// at the end.
void VVCD_INTER_AffineLuma(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                           const VVCD_CuEntry& cu, const VVCD_Mv cp[3], const VVCD_ProfFlags& prof,
                           int list, bool toBuffer, const VVCD_PlaneView& dst) {
  const CuGeom g = geom_of(cu);
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const VVCD_INTER_Kernels& k = mc->kernels;
  const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
  // The model supplies only the PROF steps; the subblock vectors come from the field and are not
  // derived again here.
  const AffineModel m = model_of(cp, g.w, g.h, flag(cu, vvcd_flag::affine6Param));
  const bool fallback = flag(cu, list ? vvcd_flag::affineFallbackL1 : vvcd_flag::affineFallbackL0);
  // In fallback PROF is off for this list only, so the two lists of one CU can take different
  // paths.
  const bool useProf = prof.enabled && !prof.disabled && !fallback;
  // The reference index is read once at the CU's top-left, which relies on every subblock of the
  // CU sharing it.
  const VVCD_InterRefPic& r = *s.ref[list][entry_at(v, g.x, g.y)->refIdx[list]];
  const VVCD_PlaneView& ref = r.plane[0];
  int16_t* buffer = mc->pred[list][0];
  // One 4x4 subblock: where its samples come from, its phases and where it goes.
  struct Sub {
    const void* src;
    int srcStride, fx, fy, ix, iy;
    bool inPicture;
    VVCD_Mv mv;
    int16_t* tmp;
    void* out;
    int outStride, final;
  };
  auto place = [&](int xs, int ys) {
    Sub b{};
    b.mv = VVCD_INTER_ClampMv(entry_at(v, xs, ys)->mv[list], xs, ys, s.pictureWidth, s.pictureHeight,
                              mc->ctbSize);
    // Vectors are in 1/16 sample. The arithmetic shift rounds down and the mask keeps the phase
    // non-negative: -5 gives position -1 and phase 11, since -16 + 11 = -5.
    b.ix = xs + (b.mv.x >> 4);
    b.iy = ys + (b.mv.y >> 4);
    b.fx = b.mv.x & 15;
    b.fy = b.mv.y & 15;
    // The filters may reach 3 samples before the block and 4 after it. In a picture 1920 wide the
    // last accepted ix is 1911, which reads up to column 1918; positions further out take the
    // padded copy, and `src` stays null until `single` sets it.
    b.inPicture = b.ix >= 3 && b.ix < ref.width - 8 && b.iy >= 3 && b.iy < ref.height - 8;
    if (b.inPicture) {
      b.src = sample_at(ref, b.ix, b.iy, bytes);
      b.srcStride = static_cast<int>(ref.stride);
    }
    const int bx = xs - g.x, by = ys - g.y;
    // PROF comes first even when `toBuffer` is set, because the refinement needs the unrefined
    // samples and writes the buffer itself. Only the last branch leaves `tmp` null and asks for
    // final samples.
    if (useProf) {
      b.tmp = mc->affinePred + by * g.w + bx;
    } else if (toBuffer) {
      b.tmp = buffer + by * g.w + bx;
    } else {
      b.out = sample_at_mut(dst, xs, ys, bytes);
      b.outStride = static_cast<int>(dst.stride);
      b.final = 1;
    }
    return b;
  };
  // PROF of one predicted subblock: the extended 6x6 block (the prediction
  // inside a ring of integer-position samples, one step toward the phase),
  // then its gradients. The ring reaches at most 2 samples beyond the
  // subblock, inside the 3 that the source (in place or the padded window)
  // gives the filters.
  auto profGradients = [&](const Sub& b, int xs, int ys) {
    const int bx = xs - g.x, by = ys - g.y;
    int16_t ext[6 * 8];
    // The block sits at row 1, column 1 of an array with stride 8, so ext + 9 is its origin and a
    // one-sample border remains around it. `b.tmp` must already hold the prediction.
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) ext[(j + 1) * 8 + i + 1] = b.tmp[j * g.w + i];
    // A phase of 8 or more moves the ring one sample on, to the nearer integer position. With fx =
    // 5 the ring starts at column -1 of the source, with fx = 11 at column 0.
    const ptrdiff_t corner = static_cast<ptrdiff_t>((b.fy >> 3) - 1) * b.srcStride + (b.fx >> 3) - 1;
    VVCD_INTER_ExtendRing(*mc, static_cast<const uint8_t*>(b.src) + corner * bytes, b.srcStride, ext + 9, 8, 4, 4);
    k.profGradient(ext, 8, 4, 4, g.w, mc->profGradX + by * g.w + bx, mc->profGradY + by * g.w + bx);
  };
  // One subblock through the 4-wide kernels (a padded copy of its source
  // where it reaches beyond the picture).
  auto single = [&](Sub b, int xs, int ys) {
    if (!b.inPicture) {
      // 11 = 3 + 4 + 4 samples each way, the block with its filter margin. The source then points
      // 3 rows and 3 columns into the copy, so the kernels can read around it as they do in the
      // picture.
      VVCD_INTER_FetchPadded(mc->fetch, ref, 136, 11, 11, b.ix - 3, b.iy - 3, bd);
      b.src = mc->fetch + (3 * 136 + 3) * bytes;
      b.srcStride = 136;
    }
    filter4(*mc, b.src, b.srcStride, bytes, F.affine[b.fx], F.affine[b.fy], b.fx != 0, b.fy != 0, 4,
            k.lumaAffineHor, k.lumaAffineHorFirst, k.lumaAffineVerOnly, k.lumaAffineVerSecond, 3, b.tmp,
            g.w, b.out, b.outStride, b.final);
    // Must run before the next call of `single`, which may overwrite mc->fetch while the ring
    // still reads its samples from there.
    if (useProf) profGradients(b, xs, ys);
  };
  // Affine CUs are at least 8 wide: the subblocks go in horizontal pairs.
  for (int ys = g.y; ys < g.y + g.h; ys += 4)
    for (int xs = g.x; xs < g.x + g.w; xs += 8) {
      const Sub a = place(xs, ys), b = place(xs + 4, ys);
      // Bit 0 is set for a horizontal phase and bit 1 for a vertical one: 0 copies, 1 filters
      // across, 2 filters down, 3 does both. A twin call runs one kind of filter over both halves,
      // so their kinds must match.
      const int kind = (a.fx != 0) | (a.fy != 0) << 1;
      if (!a.inPicture || !b.inPicture || kind != ((b.fx != 0) | (b.fy != 0) << 1)) {
        // Halves that need a padded source or different filtering: one by one.
        single(a, xs, ys);
        single(b, xs + 4, ys);
        continue;
      }
      // Both halves filtered alike in one 8-wide call; one source when they
      // share their vector (one contiguous area of the picture).
      const bool one = a.mv == b.mv;
      // The phases may still differ within one kind, hence a coefficient pointer for each half.
      // With equal vectors both pointers of a pair are the same.
      const int16_t *cx0 = F.affine[a.fx], *cx1 = F.affine[b.fx];
      const int16_t *cy0 = F.affine[a.fy], *cy1 = F.affine[b.fy];
      if (kind == 0) {
        k.subblockTwinCopy[one ? 1 : 0](a.src, a.srcStride, b.src, b.srcStride, a.tmp, g.w, a.out,
                                        a.outStride, 8, 4, 1, a.final, bd);
      } else if (kind == 1) {
        k.subblockTwin[one ? 1 : 0](a.src, a.srcStride, b.src, b.srcStride, a.tmp, g.w, a.out, a.outStride, 8,
                                    4, cx0, cx1, 1, a.final, bd);
      } else if (kind == 2) {
        k.subblockTwin[one ? 5 : 4](a.src, a.srcStride, b.src, b.srcStride, a.tmp, g.w, a.out, a.outStride, 8,
                                    4, cy0, cy1, 1, a.final, bd);
      } else {
        // The two strides are equal here, as both halves lie in the picture. The offsets step 3
        // rows up so that the first pass can produce the 11 rows the vertical filter needs.
        const ptrdiff_t up0 = 3 * static_cast<ptrdiff_t>(a.srcStride) * bytes;
        const ptrdiff_t up1 = 3 * static_cast<ptrdiff_t>(b.srcStride) * bytes;
        k.subblockTwin[one ? 3 : 2](static_cast<const uint8_t*>(a.src) - up0, a.srcStride,
                                    static_cast<const uint8_t*>(b.src) - up1, b.srcStride, mc->firstPass, 8,
                                    nullptr, 0, 8, 11, cx0, cx1, 1, 0, bd);
        // The first pass is packed 8 wide, so the right half begins 4 samples after the left one,
        // and row 3 is the first row of the block itself.
        k.subblockTwin[one ? 7 : 6](mc->firstPass + 3 * 8, 8, mc->firstPass + 3 * 8 + 4, 8, a.tmp, g.w, a.out,
                                    a.outStride, 8, 4, cy0, one ? cy0 : cy1, 0, a.final, bd);
      }
      if (useProf) {
        profGradients(a, xs, ys);
        profGradients(b, xs + 4, ys);
      }
    }
  if (!useProf) return;
  int16_t dvX[16], dvY[16];
  // The offsets depend only on the model steps, so one set of 16 serves every subblock of the CU.
  VVCD_INTER_ProfOffsets(static_cast<int32_t>(m.hx), static_cast<int32_t>(m.hy), static_cast<int32_t>(m.vx),
                         static_cast<int32_t>(m.vy), dvX, dvY);
  // The same refinement ends in intermediate samples for a later combination of lists, or directly
  // in the picture when this list is the whole prediction.
  if (toBuffer)
    k.profRefine[0](buffer, g.w, mc->affinePred, g.w, mc->profGradX, mc->profGradY, dvX, dvY, g.w, g.h, bd);
  else
    k.profRefine[1](sample_at_mut(dst, g.x, g.y, bytes), static_cast<int>(dst.stride), mc->affinePred, g.w,
                    mc->profGradX, mc->profGradY, dvX, dvY, g.w, g.h, bd);
}

// Works like the luma path but without PROF: each 4x4 chroma block gets one vector, and pairs with
// like filtering share an 8-wide call. Output goes straight to the buffer or the picture.
void VVCD_INTER_AffineChroma(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                             const VVCD_CuEntry& cu, int list, int comp, bool toBuffer,
                             const VVCD_PlaneView& dst) {
  const CuGeom g = geom_of(cu);
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const VVCD_INTER_Kernels& k = mc->kernels;
  const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
  const VVCD_InterRefPic& r = *s.ref[list][entry_at(v, g.x, g.y)->refIdx[list]];
  const VVCD_PlaneView& ref = r.plane[comp];
  const int cw = g.w / 2;
  // Halves the sum toward zero: a sum of 3 gives 1 and a sum of -3 gives -2 >> 1 = -1. A plain
  // shift would give -2 for the latter.
  auto avg = [](int32_t a, int32_t b) {
    const int64_t t = int64_t{a} + b;
    return static_cast<int32_t>((t + 1 - (t >= 0 ? 1 : 0)) >> 1);
  };
  struct Sub {
    const void* src;
    int srcStride, fx, fy, cx, cy;
    bool inPicture;
    int16_t* tmp;
    void* out;
  };
  // A chroma subblock (4x4, the chroma of an 8x8 luma area): the mean of the
  // vectors of its top-left and bottom-right luma subblocks.
  auto place = [&](int xs, int ys) {
    Sub b{};
    const VVCD_Mv a = entry_at(v, xs, ys)->mv[list], c = entry_at(v, xs + 4, ys + 4)->mv[list];
    // The mean is taken before clamping, and the clamp uses the luma position of the 8x8 area.
    const VVCD_Mv mv = VVCD_INTER_ClampMv({avg(a.x, c.x), avg(a.y, c.y)}, xs, ys, s.pictureWidth,
                                          s.pictureHeight, mc->ctbSize);
    // The same vector counts in 1/32 of a chroma sample, as chroma has half the luma resolution;
    // hence 5 bits of phase against 4 for luma.
    b.cx = xs / 2 + (mv.x >> 5);
    b.cy = ys / 2 + (mv.y >> 5);
    b.fx = mv.x & 31;
    b.fy = mv.y & 31;
    // The 4-tap filters reach 1 sample before the block and 2 after it, so the last column read is
    // cx + 5. This also explains the 7x7 padded fetch: 1 + 4 + 2.
    b.inPicture = b.cx >= 1 && b.cx < ref.width - 6 && b.cy >= 1 && b.cy < ref.height - 6;
    if (b.inPicture) {
      b.src = sample_at(ref, b.cx, b.cy, bytes);
      b.srcStride = static_cast<int>(ref.stride);
    }
    const int bx = (xs - g.x) / 2, by = (ys - g.y) / 2;
    b.tmp = toBuffer ? mc->pred[list][comp] + by * cw + bx : nullptr;
    b.out = toBuffer ? nullptr : sample_at_mut(dst, xs / 2, ys / 2, bytes);
    return b;
  };
  const int outStride = toBuffer ? 0 : static_cast<int>(dst.stride), final = toBuffer ? 0 : 1;
  auto single = [&](Sub b) {
    if (!b.inPicture) {
      VVCD_INTER_FetchPadded(mc->fetch, ref, 136, 7, 7, b.cx - 1, b.cy - 1, bd);
      b.src = mc->fetch + (136 + 1) * bytes;
      b.srcStride = 136;
    }
    filter4(*mc, b.src, b.srcStride, bytes, F.chroma[b.fx], F.chroma[b.fy], b.fx != 0, b.fy != 0, 4,
            k.chromaHor[1], k.chromaHor[1], k.chromaVerOnly[1], k.chromaVerSecond[1], 1, b.tmp, cw, b.out,
            outStride, final);
  };
  for (int ys = g.y; ys < g.y + g.h; ys += 8)
    for (int xs = g.x; xs < g.x + g.w; xs += 16) {
      const Sub a = place(xs, ys);
      // The step of 16 luma samples covers two chroma subblocks, so this test keeps the second one
      // from being placed outside the CU.
      if (xs + 8 >= g.x + g.w) {  // an 8-wide CU: one chroma subblock across
        single(a);
        continue;
      }
      const Sub b = place(xs + 8, ys);
      const int kind = (a.fx != 0) | (a.fy != 0) << 1;
      if (!a.inPicture || !b.inPicture || kind != ((b.fx != 0) | (b.fy != 0) << 1)) {
        single(a);
        single(b);
        continue;
      }
      const int16_t *cx0 = F.chroma[a.fx], *cx1 = F.chroma[b.fx];
      const int16_t *cy0 = F.chroma[a.fy], *cy1 = F.chroma[b.fy];
      if (kind == 0) {
        // Chroma uses the two-source entry even when both vectors are equal; reading from two
        // adjacent sources gives the same samples.
        k.subblockTwinCopy[0](a.src, a.srcStride, b.src, b.srcStride, a.tmp, cw, a.out, outStride, 8, 4, 1,
                              final, bd);
      } else if (kind == 1) {
        k.subblockTwin[8](a.src, a.srcStride, b.src, b.srcStride, a.tmp, cw, a.out, outStride, 8, 4, cx0, cx1,
                          1, final, bd);
      } else if (kind == 2) {
        k.subblockTwin[10](a.src, a.srcStride, b.src, b.srcStride, a.tmp, cw, a.out, outStride, 8, 4, cy0,
                           cy1, 1, final, bd);
      } else {
        // Starts one row up and makes 7 rows: 1 above, 4 of the block and 2 below. The second pass
        // then begins at row 1, which is mc->firstPass + 8.
        k.subblockTwin[9](static_cast<const uint8_t*>(a.src) - static_cast<ptrdiff_t>(a.srcStride) * bytes,
                          a.srcStride,
                          static_cast<const uint8_t*>(b.src) - static_cast<ptrdiff_t>(b.srcStride) * bytes,
                          b.srcStride, mc->firstPass, 8, nullptr, 0, 8, 7, cx0, cx1, 1, 0, bd);
        k.subblockTwin[11](mc->firstPass + 8, 8, mc->firstPass + 8 + 4, 8, a.tmp, cw, a.out, outStride, 8, 4,
                           cy0, cy1, 0, final, bd);
      }
    }
}

// Runs luma, then both chroma planes, for one list at a time. A single list without explicit
// weights is written straight to the picture; otherwise the lists go to mc->pred and are combined
// from there.
void VVCD_INTER_AffinePredict(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                              const VVCD_CuEntry& cu, const int32_t* cpSlot, const VVCD_ProfFlags& prof,
                              const VVCD_PlaneView dst[3]) {
  const CuGeom g = geom_of(cu);
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const VVCD_MotionEntry& e = *entry_at(v, g.x, g.y);
  const int bcw = static_cast<int>(VVCD_GetBits(cu.modeBits, vvcd_mode::bcwIdx));
  // Explicit weights for two lists apply only with BCW index 2, whose weight of 4 is the middle
  // entry of the table below; another index keeps the CU's own weights.
  const bool wpa = (s.wpBi && bcw == 2) || s.wpUni;
  const bool six = flag(cu, vvcd_flag::affine6Param);
  auto cps = [&](int l, VVCD_Mv out[3]) {
    // The slot interleaves the lists: control point 1 of list 1 is vector 1 * 2 + 1 = 3, held in
    // elements 6 and 7. All three points are copied, and the six-parameter flag tells the model
    // how many count.
    for (int k = 0; k < 3; ++k) out[k] = {cpSlot[(k * 2 + l) * 2], cpSlot[(k * 2 + l) * 2 + 1]};
  };
  auto all_planes = [&](int l, bool toBuffer) {
    VVCD_Mv cp[3];
    cps(l, cp);
    VVCD_INTER_AffineLuma(mc, s, v, cu, cp, prof, l, toBuffer, dst[0]);
    for (int c = 1; c < 3; ++c) VVCD_INTER_AffineChroma(mc, s, v, cu, l, c, toBuffer, dst[c]);
  };
  if (e.refIdx[0] >= 0 && e.refIdx[1] >= 0) {
    // Two lists that show the same picture with the same control points predict the same block, so
    // one list is enough. Pictures are compared by POC because the same picture can have different
    // indices in the two lists.
    bool same = s.sliceIsB && !s.wpBi && s.ref[0][e.refIdx[0]]->poc == s.ref[1][e.refIdx[1]]->poc;
    VVCD_Mv c0[3], c1[3];
    cps(0, c0);
    cps(1, c1);
    for (int k = 0; k < (six ? 3 : 2); ++k) same = same && c0[k] == c1[k];
    if (same && !wpa) {
      all_planes(0, false);
      return;
    }
    // Both lists must be complete in mc->pred before they are combined. The PROF scratch is
    // shared, which works because each list is refined before the next begins.
    all_planes(0, true);
    all_planes(1, true);
    if (wpa) {
      VVCD_INTER_WeightedCombine(mc, s, e.refIdx, g.x, g.y, g.w, g.h, dst);
      return;
    }
    static const int kBcwWeight[5] = {-2, 3, 4, 5, 10};
    for (int c = 0; c < 3; ++c) {
      const int sh = c ? 1 : 0, cw = g.w >> sh, ch = g.h >> sh;
      // The kernel table is indexed by width, starting at 2: a 16-wide luma block takes entry 3
      // and its 8-wide chroma entry 2.
      mc->kernels.biPredWeighted[log2_of(cw) - 1](mc->pred[0][c], mc->pred[1][c],
                                                  sample_at_mut(dst[c], g.x >> sh, g.y >> sh, bytes), cw, ch,
                                                  static_cast<int>(dst[c].stride), kBcwWeight[bcw], bd);
    }
    return;
  }
  const int l = e.refIdx[0] >= 0 ? 0 : 1;
  all_planes(l, wpa);
  if (wpa) VVCD_INTER_WeightedCombine(mc, s, e.refIdx, g.x, g.y, g.w, g.h, dst);
}

// Joins neighbouring 8x8 blocks with equal motion into runs and predicts each run as one block,
// which saves calls and filter margins.
void VVCD_INTER_SbTmvpPredict(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                              const VVCD_CuEntry& cu, const VVCD_PlaneView dst[3]) {
  const CuGeom g = geom_of(cu);
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const bool hpel = VVCD_GetBits(cu.modeBits, vvcd_mode::hpelFilter) != 0;
  const bool weighted = (VVCD_GetBits(cu.modeBits, vvcd_mode::bcwIdx) == 2 && s.wpBi) || s.wpUni;
  // Runs follow the longer side. A 32x16 CU gives 2 lines of 4 blocks, and a line whose first two
  // blocks match starts with a 16x8 run.
  const bool rows = g.w >= g.h;
  // Vectors of an unused list are compared too, so a difference there merely splits a run.
  auto same = [](const VVCD_MotionEntry& a, const VVCD_MotionEntry& b) {
    return a.mv[0] == b.mv[0] && a.mv[1] == b.mv[1] && a.refIdx[0] == b.refIdx[0] && a.refIdx[1] == b.refIdx[1];
  };
  const int lines = rows ? g.h / 8 : g.w / 8, along = rows ? g.w / 8 : g.h / 8;
  for (int line = 0; line < lines; ++line)
    for (int start = 0; start < along;) {
      auto pos = [&](int i, int* px, int* py) {
        *px = g.x + 8 * (rows ? i : line);
        *py = g.y + 8 * (rows ? line : i);
      };
      int x0, y0;
      pos(start, &x0, &y0);
      const VVCD_MotionEntry e = *entry_at(v, x0, y0);
      int end = start + 1;
      for (; end < along; ++end) {
        int px, py;
        pos(end, &px, &py);
        if (!same(*entry_at(v, px, py), e)) break;
      }
      const int rw = rows ? 8 * (end - start) : 8, rh = rows ? 8 : 8 * (end - start);
      const bool bi = e.refIdx[0] >= 0 && e.refIdx[1] >= 0;
      // Components whose two blocks are averaged straight from whole-sample
      // positions.
      bool whole[3] = {false, false, false};
      // Explicit weights rule this shortcut out, since it produces a plain average of the two
      // lists.
      if (bi && !weighted) {
        VVCD_Mv mvs[2];
        for (int l = 0; l < 2; ++l)
          mvs[l] = VVCD_INTER_ClampMv(e.mv[l], x0, y0, s.pictureWidth, s.pictureHeight, mc->ctbSize);
        for (int c = 0; c < 3; ++c) {
          const int sh = c ? 1 : 0;
          const VVCD_PlaneView planes[2] = {s.ref[0][e.refIdx[0]]->plane[c], s.ref[1][e.refIdx[1]]->plane[c]};
          const int px[2] = {x0 >> sh, x0 >> sh}, py[2] = {y0 >> sh, y0 >> sh};
          // A true result means the component is already finished in the picture, so the loops
          // below must skip it: mc->pred holds nothing for it.
          whole[c] = VVCD_INTER_AverageWholeSamples(mc, planes, c, mvs, px, py, rw >> sh, rh >> sh, dst[c],
                                                    px[0], py[0]);
        }
      }
      for (int l = 0; l < 2; ++l) {
        if (e.refIdx[l] < 0) continue;
        const VVCD_Mv mv = VVCD_INTER_ClampMv(e.mv[l], x0, y0, s.pictureWidth, s.pictureHeight, mc->ctbSize);
        const VVCD_InterRefPic& r = *s.ref[l][e.refIdx[l]];
        // A single list needs the buffer as well when it is weighted, because the weights work on
        // intermediate samples.
        const bool toBuffer = bi || weighted;
        for (int c = 0; c < 3; ++c) {
          if (whole[c]) continue;
          const int sh = c ? 1 : 0;
          VVCD_INTER_McBlock(mc, r.plane[c], c, mv, x0 >> sh, y0 >> sh, rw >> sh, rh >> sh, hpel,
                             toBuffer ? mc->pred[l][c] : nullptr, &dst[c]);
        }
      }
      if (weighted) {
        VVCD_INTER_WeightedCombine(mc, s, e.refIdx, x0, y0, rw, rh, dst);
      } else if (bi) {
        for (int c = 0; c < 3; ++c) {
          if (whole[c]) continue;
          const int sh = c ? 1 : 0;
          mc->kernels.biPredAverage[log2_of(rw >> sh) - 1](mc->pred[0][c], mc->pred[1][c],
                                                           sample_at_mut(dst[c], x0 >> sh, y0 >> sh, bytes),
                                                           rw >> sh, rh >> sh, static_cast<int>(dst[c].stride), bd);
        }
      }
      // `end` is at least start + 1, so the loop moves on even when no neighbour matches.
      start = end;
    }
}
