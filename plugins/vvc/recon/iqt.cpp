// Dequantisation, inverse LFNST and inverse transforms of one block.
#include "iqt.h"

#include <cstring>

#include "itx_tables.h"
#include "log.h"

namespace {

// Floor of log2 from the count of leading zeros, so 16 gives 31 - 27 = 4. v must not be 0, for
// which __builtin_clz is undefined.
inline int log2i(unsigned v) { return 31 - __builtin_clz(v); }
// Takes 64 bits so that the scaled products of VVCD_IQT_Dequant arrive whole and are clamped, not
// wrapped.
inline int16_t sat16(int64_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Up-right diagonal order of a 4 x 4 block: (x, y) per position.
constexpr uint8_t kDiag4x4[16][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {1, 1}, {2, 0},
                                     {0, 3}, {1, 2}, {2, 1}, {3, 0}, {1, 3}, {2, 2},
                                     {3, 1}, {2, 3}, {3, 2}, {3, 3}};

}  // namespace

int VVCD_IQT_BufferSize(uint32_t* size) {
    if (!size) return vvc::logFailure("VVCD_IQT_BufferSize", __LINE__, -3);
    *size = VVCD_IQT_CONTEXT_PITCH;
    return 0;
}

// block must hold count times the pitch. The pitch is a multiple of 16, so if block is 16-byte
// aligned, so is the buffers array of each context.
int VVCD_IQT_Init(void* block, VVCD_IQT_Context** contexts, int count, uint8_t bitDepth) {
    if (!block) return vvc::logFailure("VVCD_IQT_Init", __LINE__, -3);
    if (!contexts) return vvc::logFailure("VVCD_IQT_Init", __LINE__, -3);
    for (int i = 0; i < count; ++i) {
        auto* ctx = reinterpret_cast<VVCD_IQT_Context*>(static_cast<uint8_t*>(block) +
                                                        static_cast<size_t>(i) *
                                                            VVCD_IQT_CONTEXT_PITCH);
        // Stops short of buffers: the sample storage keeps its old contents, while the offsets and
        // the scaling matrix pointers become zero.
        std::memset(static_cast<void*>(ctx), 0, offsetof(VVCD_IQT_Context, buffers));
        // The single array is split into 128 x 128 luma values, then 64 x 64 each for Cb, Cr and
        // the intermediate result of the transform: 16384 + 3 * 4096 = 28672 values, the exact
        // size of buffers.
        ctx->residualY = ctx->buffers;
        ctx->residualCb = ctx->residualY + 128 * 128;
        ctx->residualCr = ctx->residualCb + 64 * 64;
        ctx->transformTemp = ctx->residualCr + 64 * 64;
        VVCD_IQT_InitKernels(&ctx->kernels, bitDepth);
        contexts[i] = ctx;
    }
    return 0;
}

int VVCD_IQT_InitDecCtu(VVCD_IQT_Context* ctx) {
    if (!ctx) return vvc::logFailure("VVCD_IQT_InitDecCtu", __LINE__, -3);
    ctx->residualOffset[0] = ctx->residualOffset[1] = ctx->residualOffset[2] = 0;
    return 0;
}

// Both types start as DCT-II, and each early return or unmatched case leaves them so. The implicit
// choice, made from block shape and mode, comes before the coded mtsIdx.
void VVCD_IQT_TransformTypes(const VVCD_IQT_TypeParams& p, int* trTypeHor, int* trTypeVer) {
    *trTypeHor = *trTypeVer = 0;
    if (p.component != 0) return;
    if (p.isp && p.lfnstIdx) return;
    const int maxSide = p.width > p.height ? p.width : p.height;
    // An SBT block with a side above 32 does not qualify here by its SBT flag, and intra blocks
    // outside ISP qualify only without MIP and LFNST and with explicit intra MTS off.
    const bool implicitMts =
        p.mtsEnabled && (p.isp || (p.sbt && maxSide <= 32) ||
                         (!p.explicitMtsIntra && p.intra && !p.mip && p.lfnstIdx == 0));
    // Each direction is decided by its own length: a 16 x 32 block gets DST-VII horizontally and
    // DCT-II vertically.
    if (implicitMts && !p.sbt) {
        *trTypeHor = p.width >= 4 && p.width <= 16 ? 1 : 0;
        *trTypeVer = p.height >= 4 && p.height <= 16 ? 1 : 0;
    } else if (implicitMts) {
        // The direction that SBT does not split gets DST-VII. The split direction depends on which
        // part holds the residual: DST-VII for sbtPos 1, DCT-VIII for sbtPos 0.
        if (p.sbtHorizontal) {
            *trTypeHor = 1;
            *trTypeVer = p.sbtPos ? 1 : 2;
        } else {
            *trTypeHor = p.sbtPos ? 1 : 2;
            *trTypeVer = 1;
        }
    } else if (p.mtsIdx >= 1 && p.mtsIdx <= 4) {
        *trTypeHor = VVCD_IQT_MtsTrType[p.mtsIdx][0];
        *trTypeVer = VVCD_IQT_MtsTrType[p.mtsIdx][1];
    }
}

// Works in three steps: pick QP and shift, undo BDPCM accumulation, then scale the region that can
// hold nonzero levels. w and h must be powers of two, because their logarithms drive the shifts.
void VVCD_IQT_Dequant(const VVCD_IQT_Kernels& k, int16_t* coeff, int w, int h,
                      const VVCD_IQT_ScaleParams& p) {
    const int log2w = log2i(static_cast<unsigned>(w)), log2h = log2i(static_cast<unsigned>(h));
    const int qpBdOffset = 6 * (p.bitDepth - 8);
    int qP, rect, bdShift;
    if (p.transformSkip) {
        // The floor is QP 4 plus six per step of minQpPrimeTs. With the level scale of 64 that
        // H.266 assigns to QP 4, the flat factor is 64 * 16 = 1024, which the shift of 10 cancels
        // to unity gain.
        qP = p.qP < 4 + 6 * p.minQpPrimeTs ? 4 + 6 * p.minQpPrimeTs : p.qP;
        if (qP > 63 + qpBdOffset) qP = 63 + qpBdOffset;
        rect = 0;
        bdShift = 10;
    } else {
        qP = p.qP < 0 ? 0 : (p.qP > 63 + qpBdOffset ? 63 + qpBdOffset : p.qP);
        // When width times height is an odd power of two, the transform gain is off by a factor of
        // sqrt(2). The second row of the level scale table and one more bit of shift make up for
        // it. An 8 x 4 block at 10 bits has 3 + 2 = 5, so rect is 1 and the shift is 10 + 1 + 2 -
        // 5 = 8.
        rect = (log2w + log2h) & 1;
        bdShift = p.bitDepth + rect + ((log2w + log2h) >> 1) - 5 + (p.depQuant ? 1 : 0);
        // Comes after the clamp, so qP may end one above the upper limit. It pairs with the extra
        // bit of shift that dependent quantisation added to bdShift.
        if (p.depQuant) ++qP;
    }
    int lastX = p.lastX, lastY = p.lastY;
    if (p.bdpcmDir) {
        // Levels accumulate along the prediction direction, each partial sum
        // kept in 16 bits.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Raster order guarantees that the left or upper neighbour already holds its own
                // sum, so the pass runs in place: a row of levels 3, 1, 0, 2 becomes 3, 4, 4, 6.
                if (p.bdpcmDir == 1 && x > 0)
                    coeff[y * w + x] = sat16(int32_t{coeff[y * w + x - 1]} + coeff[y * w + x]);
                else if (p.bdpcmDir == 2 && y > 0)
                    coeff[y * w + x] = sat16(int32_t{coeff[(y - 1) * w + x]} + coeff[y * w + x]);
            }
        // A sum carries on past the last coded level to the block edge, so the stored extent no
        // longer bounds the nonzero values.
        lastX = w - 1;
        lastY = h - 1;
    }
    // Rounds the extent up to groups of four: lastX 3 gives 4 columns, lastX 4 gives 8. The caps
    // matter for sides of 1 and 2. Coefficients outside the extent are not touched, which is right
    // only if lastX and lastY really cover each nonzero level.
    int cols = (lastX + 4) & ~3, rows = (lastY + 4) & ~3;
    if (cols > w) cols = w;
    if (rows > h) rows = h;
    const int ls = VVCD_IQT_LevelScale[rect][qP % 6];
    if (!p.matrix) {
        const int32_t factor = (ls * 16) << (qP / 6);
        // Fewer than 4 columns remain only for widths 1 and 2; these are scaled here with the same
        // factor, rounding and saturation bounds.
        if (cols >= 4) {
            k.dequantFlat(coeff, static_cast<unsigned>(w), factor, cols, rows, bdShift);
        } else {
            const int64_t round = int64_t{1} << (bdShift - 1);
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x)
                    coeff[y * w + x] = sat16((int64_t{coeff[y * w + x]} * factor + round) >> bdShift);
        }
        return;
    }
    const int G = p.matrixSize, log2G = log2i(static_cast<unsigned>(G));
    const int64_t round = int64_t{1} << (bdShift - 1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // Stretches the G x G matrix over the block by repeating entries: with G 8 and width
            // 16, column 5 reads matrix column (5 << 3) >> 4 = 2.
            int m = p.matrix[((y << log2G) >> log2h) * G + ((x << log2G) >> log2w)];
            // Replaces the entry for the DC position alone; a negative matrixDc keeps the value
            // from the matrix.
            if (x == 0 && y == 0 && p.matrixDc >= 0) m = p.matrixDc;
            const int64_t scale = (int64_t{m} * ls) << (qP / 6);
            coeff[y * w + x] = sat16((coeff[y * w + x] * scale + round) >> bdShift);
        }
}

void VVCD_IQT_InvLfnst(VVCD_IQT_Context* ctx, int16_t* coeff, int w, int h, int lfnstIdx,
                       int predModeIntra, int nW, int nH) {
    // Wide-angle mapping in the standard's numbering (lower wide angles -1..-14).
    int m = predModeIntra;
    // Planar (0) and DC (1) have no angle and square blocks have no wide angles, so both keep
    // their mode.
    if (m >= 2 && nW != nH) {
        static const int thr[6] = {0, 6, 10, 12, 14, 15};
        const int a = log2i(static_cast<unsigned>(nW)), b = log2i(static_cast<unsigned>(nH));
        // The limit grows with the aspect ratio. For 16 x 4 the ratio step is 2 and t is 10, so
        // modes 2 to 11 gain 65 and mode 5 becomes 70. For 4 x 16, modes above 56 lose 67 and mode
        // 60 becomes -7.
        const int t = thr[(a > b ? a - b : b - a) > 5 ? 5 : (a > b ? a - b : b - a)];
        if (nW > nH && m < t + 2)
            m += 65;
        else if (nH > nW && m > 66 - t)
            m -= 67;
    }
    const bool transposed = m > 34;
    // The offset of 14 makes room for the negative wide-angle modes at the front of the table.
    const int set = VVCD_IQT_LfnstSetIdx[m + 14];
    const bool big = w >= 8 && h >= 8;
    // Blocks with both sides at least 8 get 48 outputs, an 8 x 8 corner without its lower right 4
    // x 4; the others fill one 4 x 4.
    const int nTrS = big ? 48 : 16;
    const int size = big ? 8 : 4;
    // Exactly 4 x 4 and 8 x 8 blocks feed 8 inputs to the kernel; other sizes, such as 4 x 8 or 16
    // x 16, feed all 16.
    const int nonZeroSize = (w == 4 && h == 4) || (w == 8 && h == 8) ? 8 : 16;
    int16_t* in = ctx->lfnstWork;
    int16_t* out = ctx->lfnstWork + 16;
    // The inputs are copied out first because the outputs are written back over the same
    // coefficients.
    for (int i = 0; i < 16; ++i) in[i] = coeff[kDiag4x4[i][1] * w + kDiag4x4[i][0]];
    const int16_t* matrix = big ? VVCD_IQT_LfnstMatrix48[set][lfnstIdx - 1]
                                : VVCD_IQT_LfnstMatrix16[set][lfnstIdx - 1];
    ctx->kernels.invLfnst(in, out, nTrS, nonZeroSize, matrix);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // For the large case, out holds four rows of 8 and then four rows of 4. Position x 2,
            // y 5 reads out[32 + 2 + 4] = out[38], or out[5 + 2 * 8] = out[21] when transposed.
            // Positions with a and b both 4 or more match neither branch and keep their
            // coefficient.
            const int a = transposed ? y : x, b = transposed ? x : y;  // a along the rows of v
            if (b < 4)
                coeff[y * w + x] = out[a + b * size];
            else if (a < 4)
                coeff[y * w + x] = out[32 + a + (b - 4) * 4];
        }
}

void VVCD_IQT_NonZeroRegion(int w, int h, int trTypeHor, int trTypeVer, int lastX, int lastY,
                            int lfnstIdx, int* nzW, int* nzH) {
    int cols = lastX + 1, rows = lastY + 1;
    const int zw = trTypeHor == 0 ? 32 : 16, zh = trTypeVer == 0 ? 32 : 16;
    if (cols > zw) cols = zw;
    if (rows > zh) rows = zh;
    if (cols > w) cols = w;
    if (rows > h) rows = h;
    // LFNST spreads its outputs over the whole corner, so this must override the extent of the
    // coded levels: even a lone DC level needs 4 x 4 or 8 x 8 afterwards.
    if (lfnstIdx > 0) cols = rows = (w < 8 || h < 8) ? 4 : 8;
    *nzW = cols;
    *nzH = rows;
}

void VVCD_IQT_InvTransformBlock(VVCD_IQT_Context* ctx, const int16_t* coeff, int16_t* residual,
                                int w, int h, int trTypeHor, int trTypeVer, int nzW, int nzH,
                                int bitDepth) {
    const VVCD_IQT_Kernels& k = ctx->kernels;
    // The matrix tables are indexed by log2 of the length minus 1, so a side of length 1 has no
    // entry and must not reach the two-pass path.
    if (w == 1 || h == 1) {
        // One transform along the longer side.
        const int n = w == 1 ? h : w;
        const int tr = w == 1 ? trTypeVer : trTypeHor;
        const int nz = w == 1 ? nzH : nzW;
        const int16_t* m = VVCD_IQT_TransformMatrix[tr][log2i(static_cast<unsigned>(n)) - 1];
        if (nz <= 1)
            k.dcBasis[tr](coeff, residual, n, 21 - bitDepth, m);
        else
            k.invTransform1D(coeff, residual, 21 - bitDepth, 1, 1, nz, m, n);
        return;
    }
    const int log2w = log2i(static_cast<unsigned>(w)), log2h = log2i(static_cast<unsigned>(h));
    const int16_t* mh = VVCD_IQT_TransformMatrix[trTypeHor][log2w - 1];
    const int16_t* mv = VVCD_IQT_TransformMatrix[trTypeVer][log2h - 1];
    int16_t* temp = ctx->transformTemp;
    // A lone DC coefficient needs no full passes: the first vertical basis function scaled by it
    // gives one column of h values, which the outer product spreads over the w columns. The
    // shifts, 7 and 20 - bitDepth, equal those of the two passes below.
    if (nzW == 1 && nzH == 1) {
        k.dcBasis[3 + trTypeVer](coeff, temp, h, 7, mv);
        k.outerProduct[trTypeHor](temp, residual, w, h, 20 - bitDepth, mh);
        return;
    }
    int nzW4 = (nzW + 3) & ~3, nzH4 = (nzH + 3) & ~3;
    if (nzW4 > w) nzW4 = w;
    if (nzH4 > h) nzH4 = h;
    // Clears what an earlier block left, so values the first pass does not write read as zero.
    std::memset(temp, 0, sizeof(int16_t) * w * h);
    // Columns go first, into temp, and rows second. Only nzW4 columns can be nonzero after the
    // first pass, but all h rows can, hence the different counts given to the second.
    VVCD_IQT_FirstPass(k, trTypeVer, log2h)(coeff, temp, 7, w, nzW4, nzH4, mv);
    VVCD_IQT_SecondPass(k, trTypeHor, log2w)(temp, residual, 20 - bitDepth, h, h, nzW4, mh);
}

int VVCD_IQT_LmcsLutCreat(const VVCD_IQT_Context* ctx, const VVCD_ApsRecord* aps,
                          VVCD_LmcsTables* t, uint8_t bitDepth) {
    static const char kName[] = "VVCD_IQT_LmcsLutCreat";
    if (!ctx) return vvc::logFailure(kName, __LINE__, -3);
    if (!aps) return vvc::logFailure(kName, __LINE__, -3);
    if (!t) return vvc::logFailure(kName, __LINE__, -3);
    if (bitDepth != 8 && bitDepth != 10) return vvc::logFailure(kName, __LINE__, -3);
    // Also sets lmcsPivot[0] to 0, the start of the running sum below.
    std::memset(t, 0, sizeof(*t));
    const int orgCW = (1 << bitDepth) / 16;
    const int log2OrgCW = log2i(static_cast<unsigned>(orgCW));
    const int minBin = aps->lmcsMinBinIdx;
    const int maxBin = 15 - aps->lmcsDeltaMaxBinIdx;
    t->minBinIdx = static_cast<uint8_t>(minBin);
    t->maxBinIdx = static_cast<uint8_t>(maxBin);
    const int deltaCrs = (1 - 2 * aps->lmcsDeltaSignCrs) * aps->lmcsDeltaAbsCrs;
    int cw[16];
    for (int i = 0; i < 16; ++i) {
        // Bins outside minBin to maxBin get no code words, so the mapped pivots stay level across
        // them.
        cw[i] = i < minBin || i > maxBin
                    ? 0
                    : orgCW + (1 - 2 * aps->lmcsDeltaSignCw[i]) * aps->lmcsDeltaAbsCw[i];
        t->inputPivot[i] = static_cast<int16_t>(i * orgCW);
        t->lmcsPivot[i + 1] = static_cast<int16_t>(t->lmcsPivot[i] + cw[i]);
        // Scales carry 11 fractional bits. At 10 bits orgCW is 64, so a bin with 80 code words has
        // a forward scale of 80 * 2048 / 64 = 2560 and an inverse scale of 64 * 2048 / 80 = 1638.
        t->scaleCoeff[i] = static_cast<int16_t>((cw[i] * 2048) >> log2OrgCW);
        t->invScaleCoeff[i] = static_cast<int16_t>(cw[i] ? orgCW * 2048 / cw[i] : 0);
        // A stream that breaks the code-word limits must not divide by zero or
        // hand the reconstruction a scale outside 0..32767.
        const int crs = cw[i] + deltaCrs;
        int chromaScale = cw[i] == 0 ? 2048 : (crs > 0 ? orgCW * 2048 / crs : 32767);
        t->chromaScaleCoeff[i] = static_cast<int16_t>(chromaScale > 32767 ? 32767 : chromaScale);
    }
    t->inputPivot[16] = static_cast<int16_t>(16 * orgCW);
    const int maxVal = (1 << bitDepth) - 1;
    // v plays two parts: an unmapped sample for the forward table and a mapped one for the
    // inverse.
    for (int v = 0; v <= maxVal; ++v) {
        const int bin = v >> log2OrgCW;
        // Input bins are equally wide, so a shift finds the bin. With 80 code words in bins 0 and
        // 1 at 10 bits, v 100 lies 36 into bin 1 and maps to 80 + 45 = 125.
        int f = t->lmcsPivot[bin] + ((t->scaleCoeff[bin] * (v - t->inputPivot[bin]) + 1024) >> 11);
        f = f < 0 ? 0 : (f > maxVal ? maxVal : f);
        // Mapped bins differ in width, so the inverse has to search the pivots.
        const int piece = VVCD_IQT_LmcsPieceIndex(*t, v);
        int inv = t->inputPivot[piece] +
                  ((t->invScaleCoeff[piece] * (v - t->lmcsPivot[piece]) + 1024) >> 11);
        inv = inv < 0 ? 0 : (inv > maxVal ? maxVal : inv);
        if (bitDepth == 8) {
            t->forward[v] = static_cast<uint8_t>(f);
            t->inverse[v] = static_cast<uint8_t>(inv);
        } else {
            reinterpret_cast<uint16_t*>(t->forward)[v] = static_cast<uint16_t>(f);
            reinterpret_cast<uint16_t*>(t->inverse)[v] = static_cast<uint16_t>(inv);
        }
    }
    return 0;
}

int VVCD_IQT_LmcsPieceIndex(const VVCD_LmcsTables& t, int v) {
    // For v at or above the top pivot the search ends at maxBinIdx + 1, a bin without code words
    // whose chroma scale is the neutral 2048; when maxBinIdx is 15 the cap returns 15 instead.
    int idx = t.minBinIdx;
    while (idx <= t.maxBinIdx && v >= t.lmcsPivot[idx + 1]) ++idx;
    return idx > 15 ? 15 : idx;
}

int VVCD_IQT_LmcsChromaScale(const VVCD_LmcsTables& t, int avgY) {
    return t.chromaScaleCoeff[VVCD_IQT_LmcsPieceIndex(t, avgY)];
}

void VVCD_IQT_BlockResidual(VVCD_IQT_Context* ctx, int16_t* coeff, int16_t* residual,
                            const VVCD_IQT_BlockParams& p) {
    VVCD_IQT_Dequant(ctx->kernels, coeff, p.w, p.h, p.scale);
    int lastX = p.scale.lastX, lastY = p.scale.lastY;
    // Must match the extent that VVCD_IQT_Dequant used after accumulation, or the primary
    // transform would drop the added coefficients.
    if (p.scale.bdpcmDir) {
        lastX = p.w - 1;
        lastY = p.h - 1;
    }
    if (p.scale.transformSkip) {
        std::memcpy(residual, coeff, sizeof(int16_t) * p.w * p.h);
        return;
    }
    // Has to run after scaling and before the region is computed, since it fills coefficients
    // beyond the stored extent.
    if (p.lfnstIdx) VVCD_IQT_InvLfnst(ctx, coeff, p.w, p.h, p.lfnstIdx, p.lfnstMode, p.lfnstW, p.lfnstH);
    int nzW, nzH;
    VVCD_IQT_NonZeroRegion(p.w, p.h, p.trTypeHor, p.trTypeVer, lastX, lastY, p.lfnstIdx, &nzW,
                           &nzH);
    VVCD_IQT_InvTransformBlock(ctx, coeff, residual, p.w, p.h, p.trTypeHor, p.trTypeVer, nzW, nzH,
                               p.scale.bitDepth);
}

// Modes other than 1 to 3 leave both residuals as they are. The shift rounds down, so CSign -1
// with Cb 5 gives Cr -3. Only mode 2 needs saturation, because negating -32768 exceeds 16 bits,
// while halving brings it back in range.
void VVCD_IQT_JointCbCr(int tuCResMode, int cSign, int16_t* cb, int16_t* cr, int count) {
    for (int i = 0; i < count; ++i) {
        if (tuCResMode == 1)
            cr[i] = static_cast<int16_t>((cSign * cb[i]) >> 1);
        else if (tuCResMode == 2)
            cr[i] = sat16(cSign * cb[i]);
        else if (tuCResMode == 3)
            cb[i] = static_cast<int16_t>((cSign * cr[i]) >> 1);
    }
}

void VVCD_IQT_ReconstructBlock(const VVCD_IQT_Kernels& k, int16_t* residual, void* dst, int w,
                               int h, int stride, int chromaScale, int bitDepth) {
    if ((w & 3) == 0) {
        // Kernel slots follow the width: 4 is slot 0, 8 is slot 1, 64 is slot 4. A chromaScale of
        // 0 still selects scaling; only negative values turn it off.
        const int slot = log2i(static_cast<unsigned>(w)) - 2;
        if (chromaScale >= 0)
            k.reconAddChromaScaled[slot](residual, dst, w, h, stride, chromaScale, bitDepth);
        else
            k.reconAdd[slot](residual, dst, w, h, stride, bitDepth);
        return;
    }
    if (chromaScale >= 0) {
        VVCD_IQT_ReconAddChromaScaledGeneric(residual, dst, w, h, stride, chromaScale, bitDepth);
        return;
    }
    const int maxVal = (1 << bitDepth) - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int r = residual[y * w + x];
            if (bitDepth == 8) {
                // stride counts samples, not bytes, in both branches.
                uint8_t& d = static_cast<uint8_t*>(dst)[static_cast<ptrdiff_t>(y) * stride + x];
                const int v = d + r;
                d = static_cast<uint8_t>(v < 0 ? 0 : (v > maxVal ? maxVal : v));
            } else {
                uint16_t& d = static_cast<uint16_t*>(dst)[static_cast<ptrdiff_t>(y) * stride + x];
                const int v = d + r;
                d = static_cast<uint16_t>(v < 0 ? 0 : (v > maxVal ? maxVal : v));
            }
        }
}

int VVCD_IQT_ChromaScaleForUnit(const void* lumaPlane, int lumaStride, int picWidth,
                                int picHeight, int xCurr, int yCurr, int sizeY, int availLeft,
                                int availAbove, const VVCD_LmcsTables& t, int bitDepth) {
    auto at = [&](int x, int y) {
        const size_t i = static_cast<size_t>(y) * lumaStride + x;
        return bitDepth == 8 ? static_cast<const uint8_t*>(lumaPlane)[i]
                             : static_cast<int>(static_cast<const uint16_t*>(lumaPlane)[i]);
    };
    int64_t sum = 0;
    int count = 0;
    if (availLeft) {
        // Rows below the picture repeat the last one, so the sum still has sizeY terms and count
        // stays a power of two. The caller must pass availLeft as 0 at xCurr 0, as the column read
        // is xCurr - 1.
        for (int i = 0; i < sizeY; ++i)
            sum += at(xCurr - 1, yCurr + i < picHeight - 1 ? yCurr + i : picHeight - 1);
        count += sizeY;
    }
    if (availAbove) {
        for (int i = 0; i < sizeY; ++i)
            sum += at(xCurr + i < picWidth - 1 ? xCurr + i : picWidth - 1, yCurr - 1);
        count += sizeY;
    }
    // The shift divides exactly as long as sizeY is a power of two: with sizeY 64 and both sides
    // present, count is 128, so 64 is added and the sum shifted by 7. With neither side, 10-bit
    // video uses 512.
    const int avgY = count ? static_cast<int>((sum + count / 2) >> log2i(static_cast<unsigned>(count)))
                           : 1 << (bitDepth - 1);
    return VVCD_IQT_LmcsChromaScale(t, avgY);
}
