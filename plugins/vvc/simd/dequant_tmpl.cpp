// Inverse LFNST, flat dequantisation and reconstruction of one bit depth
// (compiled once per depth, see kernel_bitdepth.h).
#include <cstddef>

#include "kernel_bitdepth.h"
#include "itx_kernels_internal.h"

namespace {

// Saturates to the int16_t range rather than wrapping, so 40000 becomes 32767 and -40000 becomes
// -32768.
inline int16_t sat16(int64_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Each input coefficient scales one matrix row of nTrS entries, and the scaled rows are summed
// into the outputs. coeffOut is written only after all input has been read, so the two may
// overlap.
void inv_lfnst(const int16_t* coeffIn, int16_t* coeffOut, int nTrS, int nonZeroSize,
               const int16_t* matrix) {
    // Any nonZeroSize other than 16 is treated as 8, so coeffIn must hold at least eight readable
    // values.
    const int n = nonZeroSize == 16 ? 16 : 8;
    // The fixed size limits nTrS to 48; a larger value would write past the array.
    int32_t acc[48] = {};
    for (int j = 0; j < n; ++j) {
        const int32_t x = coeffIn[j];
        const int16_t* row = matrix + j * nTrS;
        for (int i = 0; i < nTrS; ++i) acc[i] += row[i] * x;
    }
    // Adding 64, half of 128, rounds to nearest before the shift: a sum of 64 gives 1, 63 gives 0
    // and -65 gives -1.
    for (int i = 0; i < nTrS; ++i) coeffOut[i] = sat16((acc[i] + 64) >> 7);
}

// Reconstruction sums are formed in full int: a residual at the end of the
// 16-bit range must not wrap the sum round to the other end of the sample range.
template <int W>
void recon_add(const int16_t* residual, void* dstv, int width, int height, int dstStride,
               int bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const int maxVal = vvcd_max_sample(bitDepth);
    for (int y = 0; y < height; ++y) {
        // Residual rows are packed W apart, while dst advances by dstStride samples, not bytes.
        // The __restrict qualifiers require that the two buffers do not overlap.
        const int16_t* __restrict r = residual + y * W;
        pixel* __restrict d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < W; ++x) d[x] = static_cast<pixel>(vvcd_clip_sample(d[x] + r[x], maxVal));
    }
}

// Clips each residual, scales its magnitude, restores the sign and adds the result to the
// prediction already in dst. The residual itself is left unchanged.
template <int W>
void recon_add_chroma_scaled(const int16_t* residual, void* dstv, int width, int height,
                             int dstStride, int chromaScale, int bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const int maxVal = vvcd_max_sample(bitDepth);
#if VVCD_BITDEPTH == 8
    const int bd = 8;
#else
    const int bd = bitDepth & 0xff;
#endif
    // For a depth of 8 this is -256..255, for 10 it is -1024..1023.
    const int lo = -(1 << bd), hi = (1 << bd) - 1;
    for (int y = 0; y < height; ++y) {
        const int16_t* __restrict res = residual + y * W;
        pixel* __restrict d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < W; ++x) {
            const int r = res[x] < lo ? lo : (res[x] > hi ? hi : res[x]);
            const int a = r < 0 ? -r : r;
            // chromaScale has 11 fractional bits, so 2048 leaves the magnitude unchanged. Rounding
            // the magnitude keeps both signs symmetric: with scale 1024, r = 1 gives 1 and r = -1
            // gives -1, whereas shifting the signed product would give 0 for -1.
            const int m = (a * chromaScale + 1024) >> 11;
            const int t = r < 0 ? -m : m;
            d[x] = static_cast<pixel>(vvcd_clip_sample(d[x] + t, maxVal));
        }
    }
}

}  // namespace

// Slot index is log2(width) - 2, so 4 maps to 0 and 128 to 5. The slots are assigned
// unconditionally: calling this after VVCD_IQT_FillDepthKernels_neon would undo the choices made
// there.
void VVCD_BD_FN(VVCD_IQT_FillDepthKernels)(VVCD_IQT_Kernels* k) {
    k->invLfnst = inv_lfnst;
    k->dequantFlat = VVCD_IQT_DequantFlatGeneric;
    k->reconAdd[0] = recon_add<4>;
    k->reconAdd[1] = recon_add<8>;
    k->reconAdd[2] = recon_add<16>;
    k->reconAdd[3] = recon_add<32>;
    k->reconAdd[4] = recon_add<64>;
    k->reconAdd[5] = recon_add<128>;
    k->reconAddChromaScaled[0] = recon_add_chroma_scaled<4>;
    k->reconAddChromaScaled[1] = recon_add_chroma_scaled<8>;
    k->reconAddChromaScaled[2] = recon_add_chroma_scaled<16>;
    k->reconAddChromaScaled[3] = recon_add_chroma_scaled<32>;
    k->reconAddChromaScaled[4] = recon_add_chroma_scaled<64>;
}

// Chroma-scaled reconstruction for any width (two-sample-wide blocks); also
// writes the clipped residual back.
void VVCD_BD_FN(VVCD_IQT_ReconAddChromaScaledGeneric)(int16_t* residual, void* dstv, int width,
                                                      int height, int dstStride, int chromaScale,
                                                      int bitDepth) {
    pixel* dst = static_cast<pixel*>(dstv);
    const int maxVal = (1 << bitDepth) - 1;
#if VVCD_BITDEPTH == 8
    const int bd = 8;
#else
    const int bd = bitDepth;
#endif
    const int lo = -(1 << bd), hi = (1 << bd) - 1;
    for (int y = 0; y < height; ++y) {
        // Here the residual row stride is the run-time width, so rows must be packed.
        int16_t* res = residual + y * width;
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < width; ++x) {
            int r = res[x] < lo ? lo : (res[x] > hi ? hi : res[x]);
            // The value stored back is clipped but not scaled: at depth 8, 300 becomes 255
            // whatever chromaScale is.
            res[x] = static_cast<int16_t>(r);
            const int m = ((r < 0 ? -r : r) * chromaScale + 1024) >> 11;
            int v = d[x] + (r > 0 ? m : (r < 0 ? -m : 0));
            d[x] = static_cast<pixel>(v < 0 ? 0 : (v > maxVal ? maxVal : v));
        }
    }
}
