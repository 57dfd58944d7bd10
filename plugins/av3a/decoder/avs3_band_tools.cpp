/*
 * Band-level spectrum tools for an audio codec: reordering of short-block spectra, noise filling
 * of a latent, bandwidth extension, and the random generator the last two draw from. BweGetConfig
 * turns mode, bitrate and channel count into a table row, and BweApplyDec uses that row to rebuild
 * the lines above the core band. LatentNoiseFilling and ExtractNfParam share NoiseRegions and the
 * 23.34 level scale, so one side's index means the same level on the other. Random numbers are
 * consumed strictly in order, so a change in how many are drawn, or when, alters all later output
 * of that generator.
 */
#include "avs3_band_tools.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "avs3_internal.h"
#include "avs3_vector.h"
#if AVS3_HAVE_FLOAT16
#include <immintrin.h>
#endif

extern "C" {

// Each row is a tile count followed by count + 1 line borders; the unused tail is zero. Row 0
// gives three tiles: 352 to 480, 480 to 608 and 608 to 768. The four tables share the row index
// from BweConfigIndex and must be changed together.
const int16_t bweTargetTileTable[AVS3_BWE_CONFIGS][6] = {
    {3, 352, 480, 608, 768}, {3, 448, 544, 672, 832}, {2, 544, 672, 832}, {1, 672, 832},
    {3, 352, 480, 608, 768}, {3, 352, 480, 608, 768}, {2, 544, 672, 832}, {1, 672, 832},
    {3, 352, 448, 576, 768}, {3, 400, 512, 672, 768}, {2, 544, 672, 832}, {1, 672, 832},
    {2, 352, 480, 736},      {3, 384, 512, 672, 832}, {2, 544, 672, 832}, {1, 672, 832},
};
// Same form, for the narrower bands that get one gain each. In each row the first and last border
// equal those of the tile table; otherwise BweApplyDec would leave part of the tile range
// unwritten in the spectrum.
const int16_t bweSfbTable[AVS3_BWE_CONFIGS][10] = {
    {6, 352, 416, 480, 544, 608, 672, 768}, {6, 448, 496, 544, 608, 672, 736, 832},
    {4, 544, 608, 672, 736, 832},           {2, 672, 736, 832},
    {6, 352, 416, 480, 544, 608, 672, 768}, {6, 352, 416, 480, 544, 608, 672, 768},
    {4, 544, 608, 672, 736, 832},           {2, 672, 736, 832},
    {6, 352, 400, 448, 512, 576, 672, 768}, {5, 400, 448, 512, 576, 672, 768},
    {4, 544, 608, 672, 736, 832},           {2, 672, 736, 832},
    {4, 352, 416, 480, 544, 736},           {6, 384, 448, 512, 576, 672, 736, 832},
    {4, 544, 608, 672, 736, 832},           {2, 672, 736, 832},
};
const int16_t bweSrcTileTable[AVS3_BWE_CONFIGS][4] = {
    {64, 96, 144}, {96, 144, 192}, {144, 192}, {192}, {64, 96, 144}, {64, 96, 144}, {144, 192}, {192},
    {64, 96, 144}, {64, 96, 144},  {144, 192}, {192}, {64, 96},      {96, 144, 192}, {144, 192}, {192},
};
// For each tile the index of its first band, then the band count as an end mark. Row 9 has 0, 2,
// 4, 5 because its tile borders 400, 512, 672 and 768 are band borders 0, 2, 4 and 5.
const int16_t bweSfbTileWrapTable[AVS3_BWE_CONFIGS][5] = {
    {0, 2, 4, 6}, {0, 2, 4, 6}, {0, 2, 4}, {0, 2}, {0, 2, 4, 6}, {0, 2, 4, 6}, {0, 2, 4}, {0, 2},
    {0, 2, 4, 6}, {0, 2, 4, 5}, {0, 2, 4}, {0, 2}, {0, 2, 4},    {0, 2, 4, 6}, {0, 2, 4}, {0, 2},
};

}  // extern "C"

namespace {

// A core or latent decoded outside a decoder (built by hand) draws from one
// generator per thread.
Avs3Random* ThreadRandom() {
    // The state lives as long as the thread, so callers without a generator of their own continue
    // one common sequence, and their noise depends on earlier calls.
    thread_local Avs3Random random;
    thread_local bool started = false;
    if (!started) Avs3RandomInit(&random), started = true;
    return &random;
}

// A value of the generator scaled to [-1, 1).
inline float NoiseOf(int32_t v) { return static_cast<float>(v) * 4.656612873077393e-10f * 2.0f - 1.0f; }

// The generator's next value scaled to [-1, 1).
inline float UniformNoise(Avs3Random* random) { return NoiseOf(Avs3RandomNext(random)); }

// Guards the fixed stack buffers of the two reorderings below. An indivisible length would leave
// some buffer entries unset, and these would then be copied back.
bool Shape(int length, int blocks) {
    return length > 0 && length <= AVS3_FRAME_LENGTH && blocks > 0 && length % blocks == 0;
}

// The bitrate of two average channels: 384000 over 6 channels gives 128000. No channels gives the
// largest int, which fails every upper limit it is compared with.
int PairRate(int32_t bitrate, int16_t channels) {
    if (channels <= 0) return 0x7FFFFFFF;
    return static_cast<int>(2.0f * static_cast<float>(bitrate) / static_cast<float>(channels));
}

// Returns the row of the bandwidth extension tables, or -1 where there is none. Some modes take
// ranges and others exact rates: in mode 0, 64000 gives row 2 but 60000 gives -1.
int BweConfigIndex(int16_t mode, int32_t bitrate, int16_t channels) {
    switch (mode) {
    case 0:
        if (bitrate <= 32000) return 0;
        if (bitrate == 44000 || bitrate == 56000) return 1;
        if (bitrate == 64000 || bitrate == 72000) return 2;
        if (bitrate == 80000 || bitrate == 96000) return 3;
        return -1;
    case 1:
        if (bitrate <= 48000) return 4;
        if (bitrate <= 64000) return 5;
        if (bitrate <= 96000) return 6;
        if (bitrate <= 128000) return 7;
        return -1;
    case 2:
    case 4: {
        // These modes choose by the rate of a channel pair rather than the total, so one set of
        // limits serves any channel count.
        const int pair = PairRate(bitrate, channels);
        if (pair <= 56000) return 8;
        if (pair <= 75000) return 9;
        if (pair <= 108000) return 10;
        if (pair <= 128000) return 11;
        return -1;
    }
    case 5:
        if (bitrate <= 128000) return 13;
        if (bitrate == 192000) return 14;
        if (bitrate == 256000) return 15;
        return -1;
    case 6:
        if (bitrate == 192000) return 12;
        if (bitrate == 256000) return 13;
        if (bitrate == 320000) return 14;
        if (bitrate >= 384000 && bitrate <= 480000) return 15;
        return -1;
    case 7:
        if (bitrate >= 256000 && bitrate <= 384000) return 13;
        if (bitrate == 512000) return 14;
        if (bitrate >= 640000) return 15;
        return -1;
    default:
        return -1;
    }
}

// The noise-filling regions of a latent of L positions, clipped to it: one
// [0, bandwidth) for one window group; for two, the groups' shares of the
// bandwidth from the start of each group's blocks. Returns the count (0 for
// other group counts).
int NoiseRegions(int L, int bandwidth, int windowGroupCount, const int16_t* flags, int* begin, int* end) {
    // Both borders are cleared first, so that a group count other than 1 or 2 returns 0 with empty
    // regions.
    int regions = 0;
    begin[0] = begin[1] = end[0] = end[1] = 0;
    if (windowGroupCount == 1) {
        regions = 1;
        end[0] = bandwidth;
    } else if (windowGroupCount == 2) {
        regions = 2;
        int d = 0;
        // Windows flagged 0 form the first group and take d eighths of both latent and bandwidth.
        // With L = 1024, bandwidth 800 and d = 2, the regions are [0, 200) and [256, 856).
        for (int w = 0; w < 8; ++w) d += flags[w] == 0;
        const float x = static_cast<float>(bandwidth) * 0.125f;
        end[0] = static_cast<int>(x * static_cast<float>(d));
        begin[1] = d * (L / 8);
        end[1] = begin[1] + static_cast<int>(x * static_cast<float>(8 - d));
    }
    // Regions never reach past the latent, whatever the bandwidth says.
    for (int r = 0; r < regions; ++r) {
        // A negative bandwidth needs no clipping of its own: the end then lies at or below the
        // beginning, and loops over the region do not run.
        begin[r] = begin[r] < 0 ? 0 : begin[r];
        end[r] = end[r] > L ? L : end[r];
    }
    return regions;
}

}  // namespace

extern "C" {

void MdctSpectrumInterleave(float* spectrum, int16_t length, int16_t blocks) {
    if (!Shape(length, blocks)) return;
    const int c = length / blocks;
    float tmp[AVS3_FRAME_LENGTH];
    for (int i = 0; i < blocks; ++i)
        for (int m = 0; m < c; ++m) tmp[m * blocks + i] = spectrum[i * c + m];
    std::memcpy(spectrum, tmp, sizeof(float) * static_cast<size_t>(length));
}

// The exact inverse of MdctSpectrumInterleave for the same length and block count: index 26 of the
// example there returns to 259.
void MdctSpectrumDeinterleave(float* spectrum, int16_t length, int16_t blocks) {
    if (!Shape(length, blocks)) return;
    const int c = length / blocks;
    float tmp[AVS3_FRAME_LENGTH];
    for (int i = 0; i < blocks; ++i)
        for (int m = 0; m < c; ++m) tmp[i * c + m] = spectrum[m * blocks + i];
    std::memcpy(spectrum, tmp, sizeof(float) * static_cast<size_t>(length));
}

// Undoes SpectrumGroupingEnc: two groups, each interleaved within itself, become one spectrum
// interleaved over all eight windows. The flags must be those the grouping produced. Transform
// types other than 1 are left untouched.
void SpectrumDegroupingDec(float* spectrum, int16_t length, int16_t transformType, const int16_t* flags) {
    if (transformType != 1 || length <= 0 || length > AVS3_FRAME_LENGTH) return;
    const int v = length / 8;
    int h = 0;
    for (int w = 0; w < 8; ++w) h += flags[w] == 0;
    // Block b's line k, in the grouped order.
    auto grouped = [&](int b, int k) {
        return b < h ? spectrum[k * h + b] : spectrum[h * v + k * (8 - h) + (b - h)];
    };
    int blockOf[8];
    int next = 0;
    // Blocks are numbered through the windows flagged 0 first, then those flagged 1, each in time
    // order. Flags 0 1 1 0 1 1 1 1 put window 3 in block 1 and window 1 in block 2. Any other flag
    // value keeps -1.
    for (int w = 0; w < 8; ++w) blockOf[w] = flags[w] == 0 ? next++ : -1;
    for (int w = 0; w < 8; ++w)
        if (flags[w] == 1) blockOf[w] = next++;
    // The zeros remain for windows without a block and for lines past the last multiple of 8.
    float out[AVS3_FRAME_LENGTH] = {};
    for (int w = 0; w < 8; ++w) {
        if (blockOf[w] < 0) continue;
        for (int k = 0; k < v; ++k) out[8 * k + w] = grouped(blockOf[w], k);
    }
    std::memcpy(spectrum, out, sizeof(float) * static_cast<size_t>(length));
}

// Splits the eight windows of an interleaved spectrum into a loud group (flag 0) and the rest
// (flag 1), and stores the loud one first.
void SpectrumGroupingEnc(float* spectrum, int16_t length, int16_t transformType, int16_t* flags,
                         int16_t* groupCount) {
    // The outputs are set before any early return, so callers get a valid single group even when
    // nothing is grouped.
    for (int w = 0; w < 8; ++w) flags[w] = 0;
    *groupCount = 1;
    if (transformType != 1 || length <= 0 || length > AVS3_FRAME_LENGTH) return;
    const int v = length / 8;
    float energy[8];
    float sum = 0.0f, peak = 0.0f;
    for (int w = 0; w < 8; ++w) {
        float e = 0.0f;
        for (int k = 0; k < v; ++k) e += spectrum[8 * k + w] * spectrum[8 * k + w];
        energy[w] = e;
        sum += e;
        if (w == 0 || e > peak) peak = e;
    }
    // The limit is 1.5 times the mean energy of the windows other than the loudest. Seven windows
    // of energy 1 and one of 10 give 1.5, so only the loud one gets flag 0. Equal energies put no
    // window above the limit, which leads to the single group below.
    const float threshold = 1.5f * (sum - peak) / 7.0f;
    int h = 0;
    for (int w = 0; w < 8; ++w) {
        flags[w] = energy[w] > threshold ? 0 : 1;
        h += flags[w] == 0;
    }
    // With all flags 0, SpectrumDegroupingDec sees h = 8 and its reordering maps each line to
    // itself, so the spectrum can stay as it is.
    if (h == 0 || h == 8) {
        // One group: the grouped order is the interleaved order.
        for (int w = 0; w < 8; ++w) flags[w] = 0;
        return;
    }
    *groupCount = 2;
    float out[AVS3_FRAME_LENGTH] = {};
    // Windows already placed in each group. They advance once per window, after its lines, which
    // gives the same block numbers that SpectrumDegroupingDec derives from the flags.
    int g0 = 0, g1 = 0;
    for (int w = 0; w < 8; ++w) {
        for (int k = 0; k < v; ++k) {
            if (flags[w] == 0)
                out[k * h + g0] = spectrum[8 * k + w];
            else
                out[h * v + k * (8 - h) + g1] = spectrum[8 * k + w];
        }
        (flags[w] == 0 ? g0 : g1)++;
    }
    std::memcpy(spectrum, out, sizeof(float) * static_cast<size_t>(length));
}

}  // extern "C"

namespace {

using avs3_internal::Float4;
using avs3_internal::Int4;
using avs3_internal::Load4;

// Lane i's sign bit (lanes -1 or 0) as bit i.
inline int MaskBits(Int4 lanes) {
#if defined(__SSE2__)
    return _mm_movemask_ps(reinterpret_cast<__m128>(lanes));
#else
    // A true lane has all bits set, so masking lane i with 1 << i gives bit i without a shift.
    return (lanes[0] & 1) | (lanes[1] & 2) | (lanes[2] & 4) | (lanes[3] & 8);
#endif
}

// Bit i of a 4-bit value as bit 2i.
inline int SpreadBits(int m) { return (m & 1) | ((m & 2) << 1) | ((m & 4) << 2) | ((m & 8) << 3); }

#if AVS3_HAVE_FLOAT16
// LatentNoiseFilling's region [b, e) of a two-channel latent (rows at 0 and
// L) where the machine has AVX-512: up to 1024 positions at a time, their
// values at the median counted, that many draws made and scaled, then
// sixteen values a step (eight positions of both rows, interleaved as the
// draws go: position, then channel) given the next draws in order at the
// values to fill. Each filled value is the same sum as the listed form's.
__attribute__((target("avx512f"))) void FillTwoWide(float* latent, int L, int b, int e, float m0, float m1,
                                                    float level, Avs3Random* random, int32_t* draws, float* noise) {
    const __m512 med0 = _mm512_set1_ps(m0), med1 = _mm512_set1_ps(m1), scale = _mm512_set1_ps(level);
    // The mask selects the odd lanes, so row 0's median stands in the even lanes and row 1's in
    // the odd ones, as in the interleaved vectors below.
    const __m512 medians = _mm512_mask_blend_ps(0xAAAA, med0, med1);
    // Indices below 16 pick from row 0 and the others from row 1: lo interleaves positions 0 to 7,
    // hi positions 8 to 15. The even and odd index sets below split the pair back into rows.
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    float* row0 = latent;
    float* row1 = latent + L;
    for (int t0 = b; t0 < e;) {
        // 1024 positions in two rows are at most 2048 values, the size of the caller's draws and
        // noise buffers.
        const int t1 = e - t0 > 1024 ? t0 + 1024 : e;
        int n = 0, t = t0;
        for (; t + 16 <= t1; t += 16) {
            // Counting before drawing advances the generator by exactly the number of values
            // filled. The ordered comparison is false for NaN, as the scalar == in the tail is.
            n += __builtin_popcount(_mm512_cmp_ps_mask(_mm512_loadu_ps(row0 + t), med0, _CMP_EQ_OQ));
            n += __builtin_popcount(_mm512_cmp_ps_mask(_mm512_loadu_ps(row1 + t), med1, _CMP_EQ_OQ));
        }
        for (; t < t1; ++t) n += (row0[t] == m0) + (row1[t] == m1);
        Avs3RandomFill(random, draws, n);
        for (int k = 0; k < n; ++k) noise[k] = NoiseOf(draws[k]);
        int k = 0;
        // The steps and the tail must split the chunk where the counting pass did, and must test
        // values not yet filled, or k would not end at n.
        for (t = t0; t + 16 <= t1; t += 16) {
            const __m512 x0 = _mm512_loadu_ps(row0 + t), x1 = _mm512_loadu_ps(row1 + t);
            __m512 half[2] = {_mm512_permutex2var_ps(x0, lo, x1), _mm512_permutex2var_ps(x0, hi, x1)};
            for (__m512& v : half) {
                const __mmask16 fill = _mm512_cmp_ps_mask(v, medians, _CMP_EQ_OQ);
                // Puts consecutive noise values into the selected lanes, lowest lane first, and
                // reads no more than that many. If only lanes 1 and 3 are selected, they get
                // noise[k] and noise[k + 1], and k grows by 2.
                const __m512 drawn = _mm512_maskz_expandloadu_ps(fill, noise + k);
                v = _mm512_mask_add_ps(v, fill, v, _mm512_mul_ps(scale, drawn));
                k += __builtin_popcount(fill);
            }
            _mm512_storeu_ps(row0 + t, _mm512_permutex2var_ps(half[0], even, half[1]));
            _mm512_storeu_ps(row1 + t, _mm512_permutex2var_ps(half[0], odd, half[1]));
        }
        for (; t < t1; ++t) {
            if (row0[t] == m0) row0[t] += level * noise[k++];
            if (row1[t] == m1) row1[t] += level * noise[k++];
        }
        t0 = t1;
    }
}
#endif

}  // namespace

extern "C" {

// Adds scaled noise to each value in the noise regions that equals its channel's median exactly.
// Channels are rows of latentLength values. nfLevel is written from nfIndex, for the regions in
// use only.
void LatentNoiseFilling(float* latent, const float* medians, int16_t latentLength, int16_t channels,
                        int16_t latentBandwidth, int16_t windowGroupCount, const int16_t* flags, float* nfLevel,
                        const int16_t* nfIndex, Avs3Random* random) {
    if (!random) random = ThreadRandom();
    int begin[2], end[2];
    const int L = latentLength;
    const int regions = NoiseRegions(L, latentBandwidth, windowGroupCount, flags, begin, end);
    // The values to fill are listed first (without a branch per value),
    // then filled in the order the noise is drawn: position by position,
    // channel by channel.
    constexpr int kList = 2048;
    int list[kList];
    int32_t draws[kList];
    float noise[kList];
    const int C = channels;
    for (int r = 0; r < regions; ++r) {
        // Index 3 gives a level of about 0.129. The divisor must match the factor in
        // ExtractNfParam.
        nfLevel[r] = static_cast<float>(nfIndex[r]) / 23.34f;
        const float level = nfLevel[r];
        const int b = begin[r], e = end[r];
        // One position would not fit in the list, so the listing loop below could not advance and
        // would never end. Here each value is drawn for and filled at once, in the same order.
        if (C > kList) {
            for (int t = b; t < e; ++t)
                for (int c = 0; c < C; ++c) {
                    float& value = latent[c * L + t];
                    if (value == medians[c]) value += level * UniformNoise(random);
                }
            continue;
        }
        // The models' case, two channels: four positions of both rows
        // tested as two vectors, each pair of positions listed in one step
        // through a table of the values of a pair to list (in the order
        // position, then channel: offsets 0, L, 1, L + 1), by the pair's
        // four test bits.
        Int4 pairLists[16];
        int pairCounts[16];
        if (C == 2) {
            const int offsets[4] = {0, L, 1, L + 1};
            // For q = 6, bits 1 and 2 are set: the entry lists offsets L and 1, and its count is
            // 2.
            for (int q = 0; q < 16; ++q) {
                Int4 l = {0, 0, 0, 0};
                int k = 0;
                for (int bit = 0; bit < 4; ++bit)
                    if ((q >> bit) & 1) l[k++] = offsets[bit];
                pairLists[q] = l;
                pairCounts[q] = k;
            }
        }
#if AVS3_HAVE_FLOAT16
        if (C == 2 && Avs3WideLevel() == 2) {
            // 1024 positions of two rows fill at most kList values.
            FillTwoWide(latent, L, b, e, medians[0], medians[1], level, random, draws, noise);
            continue;
        }
#endif
        // Each pass lists values until the region ends or the list is nearly full, then fills
        // them. The next pass resumes at t, so the order of draws does not depend on the list
        // size.
        for (int t = b; t < e;) {
            int n = 0;
            if (C == 2) {  // the models' case: both rows' tests in one step
                const float m0 = medians[0], m1 = medians[1];
                const Float4 v0 = {m0, m0, m0, m0}, v1 = {m1, m1, m1, m1};
                // Four positions can list eight values. The margin also covers the stores below,
                // which write four entries whatever the count.
                for (; t + 4 <= e && n + 8 <= kList; t += 4) {
                    // Bit 2i of `bits` tests (t + i, 0), bit 2i + 1 (t + i, 1).
                    const int bits = SpreadBits(MaskBits(Load4(latent + t) == v0)) |
                                     (SpreadBits(MaskBits(Load4(latent + L + t) == v1)) << 1);
                    for (int p = 0; p < 2; ++p) {
                        const int q = (bits >> (4 * p)) & 15;
                        const int first = t + 2 * p;
                        // Unused lanes hold meaningless indices. The next store overwrites them,
                        // or they stay beyond n, where nothing reads them.
                        const Int4 listed = Int4{first, first, first, first} + pairLists[q];
                        std::memcpy(list + n, &listed, sizeof(listed));
                        n += pairCounts[q];
                    }
                }
                for (; t < e && n + 2 <= kList; ++t) {
                    // The index is stored in any case, but n moves on only for a match, so a value
                    // not to be filled is overwritten by the next. This is what saves the branch.
                    list[n] = t;
                    n += latent[t] == m0;
                    list[n] = L + t;
                    n += latent[L + t] == m1;
                }
            }
            // The general form for other channel counts. With two channels it finds nothing left
            // to do, as the loop before it stops on the same conditions.
            for (; t < e && n + C <= kList; ++t)
                for (int c = 0; c < C; ++c) {
                    const int i = c * L + t;
                    list[n] = i;
                    n += latent[i] == medians[c];
                }
            // The draws at once, their scaling as a vector loop, then the
            // sums value by value: each value gets the same noise as before.
            Avs3RandomFill(random, draws, n);
            for (int k = 0; k < n; ++k) noise[k] = NoiseOf(draws[k]);
            // The listed indices are all different, so no sum depends on another.
            for (int k = 0; k < n; ++k) latent[list[k]] += level * noise[k];
        }
    }
}

// Tells whether a mode and rate use bandwidth extension. Modes 2, 4 and 5 compare the rate of a
// channel pair, so a channel count of zero or less gives 0 there.
int16_t GetBwePresent(int16_t mode, int32_t bitrate, int16_t channels) {
    switch (mode) {
    case 0: return bitrate <= 96000;
    case 1: return bitrate <= 128000;
    case 2:
    case 4:
    case 5: return PairRate(bitrate, channels) <= 128000;
    case 6: return bitrate <= 480000;
    case 7: return 1;
    default: return 0;
    }
}

int16_t BweGetConfig(BweConfig* config, int16_t mode, int32_t bitrate, int16_t channels) {
    // On failure the configuration stays all zero, and BweApplyDec returns on its zero tile count
    // without touching the spectrum.
    std::memset(config, 0, sizeof(*config));
    const int index = BweConfigIndex(mode, bitrate, channels);
    if (index < 0) {
        fputs("Error in BWE bitrate configuration!!\n", stderr);
        return -1;
    }
    const int16_t* tiles = bweTargetTileTable[index];
    const int16_t* sfb = bweSfbTable[index];
    config->numTiles = tiles[0];
    config->numSfb = sfb[0];
    // N tiles have N + 1 borders, hence the inclusive bound here and for the bands, while source
    // starts are one per tile.
    for (int i = 0; i <= config->numTiles; ++i) config->tileBorder[i] = tiles[1 + i];
    for (int i = 0; i < config->numTiles; ++i) config->srcTileStart[i] = bweSrcTileTable[index][i];
    for (int i = 0; i <= config->numSfb; ++i) config->sfbBorder[i] = sfb[1 + i];
    for (int i = 0; i <= config->numTiles; ++i) config->sfbTileWrap[i] = bweSfbTileWrapTable[index][i];
    config->startLine = config->tileBorder[0];
    config->endLine = config->tileBorder[config->numTiles];
    return 0;
}

// Zeroed tile modes select the plain copy in BweApplyDec until real parameters are set.
void InitBweDecData(BweDecData* data) { std::memset(data, 0, sizeof(*data)); }

void Avs3RandomInit(Avs3Random* random) {
    // The seed 1 spread by the multiplier 16807 modulo 2^31 - 1 (Schrage's
    // form), then 310 values discarded, as the C library starts.
    int32_t word = 1;
    random->state[0] = word;
    for (int i = 1; i < 31; ++i) {
        // 2147483647 is 16807 * 127773 + 2836, so splitting the word this way keeps both products
        // within 32 bits. The first step turns 1 into 16807, the second gives 282475249.
        const int32_t hi = word / 127773, lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        random->state[i] = word;
    }
    // The front pointer runs three places ahead of the rear; Avs3RandomFill relies on this
    // distance for its fast path.
    random->front = 3;
    random->rear = 0;
    for (int i = 0; i < 310; ++i) Avs3RandomNext(random);
}

// Gives the same n values, and leaves the same state, as n calls of Avs3RandomNext.
void Avs3RandomFill(Avs3Random* random, int32_t* out, int n) {
    const int front = random->front, rear = random->rear;
    // The recurrence below holds only for pointers in range and three apart; any other state is
    // stepped one value at a time.
    if (front < 0 || front >= 31 || rear < 0 || rear >= 31 || (front - rear + 31) % 31 != 3) {
        for (int k = 0; k < n; ++k) out[k] = Avs3RandomNext(random);
        return;
    }
    // The ring read from `front` on is w[0..30]; step j adds r(j - 31) and
    // r(j - 3): w[j + 31] = w[j] + w[j + 28]. After m steps the ring from the
    // new front on is w[m..m + 30].
    constexpr int kChunk = 512;
    // Unsigned words, because the sums are meant to wrap modulo 2^32, which signed arithmetic does
    // not allow.
    uint32_t w[31 + kChunk];
    int f = front;
    while (n > 0) {
        const int m = n < kChunk ? n : kChunk;
        for (int k = 0; k < 31; ++k) w[k] = static_cast<uint32_t>(random->state[(f + k) % 31]);
        // Three steps at a time, the last three values kept in registers
        // (a vector loop would read values just stored, which the store
        // buffer cannot forward in part).
        uint32_t x = w[28], y = w[29], z = w[30];
        int j = 0;
        // A new word depends on the one three steps back, so three neighbouring steps are
        // independent of each other. The shift drops the lowest bit and keeps the outputs from 0
        // to 2^31 - 1.
        for (; j + 3 <= m; j += 3) {
            x += w[j], y += w[j + 1], z += w[j + 2];
            w[j + 31] = x, w[j + 32] = y, w[j + 33] = z;
            out[j] = static_cast<int32_t>(x >> 1), out[j + 1] = static_cast<int32_t>(y >> 1);
            out[j + 2] = static_cast<int32_t>(z >> 1);
        }
        for (; j < m; ++j) {
            w[j + 31] = w[j] + w[j + 28];
            out[j] = static_cast<int32_t>(w[j + 31] >> 1);
        }
        // The last 31 words go back into the ring from its new front. From front 3, 512 steps lead
        // to 515 % 31 = 19, and the rear becomes (19 + 28) % 31 = 16, again three behind.
        f = (f + m) % 31;
        for (int k = 0; k < 31; ++k) random->state[(f + k) % 31] = static_cast<int32_t>(w[m + k]);
        out += m;
        n -= m;
    }
    random->front = static_cast<int16_t>(f);
    random->rear = static_cast<int16_t>((f + 28) % 31);
}

// Fills the lines from startLine to endLine in three steps: copy core lines into each tile, shape
// the tiles by mode, then scale each band to its transmitted energy. The work buffer in data is
// overwritten, and the core lines of the spectrum stay unchanged.
void BweApplyDec(const BweConfig* config, BweDecData* data, float* spectrum, Avs3Random* random) {
    if (!random) random = ThreadRandom();
    if (config->numTiles <= 0) return;
    const int n = AVS3_FRAME_LENGTH;
    float* work = data->workSpectrum;
    std::memset(work, 0, sizeof(float) * n);
    // The core lines are needed in the work buffer because the averaging window of mode 1 reaches
    // seven lines below the first tile.
    std::memcpy(work, spectrum, sizeof(float) * static_cast<size_t>(config->startLine));
    for (int t = 0; t < config->numTiles; ++t) {
        const int a = config->tileBorder[t], b = config->tileBorder[t + 1];
        for (int j = 0; j < b - a; ++j) work[a + j] = spectrum[config->srcTileStart[t] + j];
    }
    // A separate result buffer lets each window in mode 1 read neighbours that are not yet shaped,
    // across tile borders too.
    float shaped[AVS3_FRAME_LENGTH] = {};
    for (int t = 0; t < config->numTiles; ++t) {
        const int a = config->tileBorder[t], b = config->tileBorder[t + 1];
        switch (data->tileMode[t]) {
        case 1:
            for (int j = a; j < b; ++j) {
                float sum = 0.0f;
                // Divides each line by the root mean square of the 15 lines around it, which
                // flattens the envelope. At the frame's end missing lines count as zero, since the
                // divisor stays 15.
                for (int k = j - 7; k <= j + 7; ++k)
                    if (k >= 0 && k < n) sum += work[k] * work[k];
                const float root = static_cast<float>(std::sqrt(static_cast<double>(sum / 15.0f)));
                shaped[j] = root != 0.0f ? work[j] / root : work[j];
            }
            break;
        case 2: {
            float level = 0.0f;
            // A tile with no energy stays zero and draws nothing, so the generator's position
            // afterwards depends on the tile's content.
            for (int j = a; j < b; ++j) level += std::fabs(work[j]);
            for (int j = a; j < b; ++j) shaped[j] = level > 0.0f ? UniformNoise(random) : 0.0f;
            break;
        }
        default:
            for (int j = a; j < b; ++j) shaped[j] = work[j];
            break;
        }
    }
    std::memcpy(work, shaped, sizeof(float) * n);
    for (int s = 0; s < config->numSfb; ++s) {
        const int a = config->sfbBorder[s], c = config->sfbBorder[s + 1];
        float e = 0.0f;
        for (int j = a; j < c; ++j) e += work[j] * work[j];
        e /= static_cast<float>(c - a);
        // A silent band keeps gain 1, which avoids a division by zero and leaves it silent.
        float gain = 1.0f;
        if (e != 0.0f) {
            // The index is logarithmic: index 0 means a mean energy of 2^-4 = 0.0625. A band
            // measured at 0.25 then gets the gain sqrt(0.0625 / 0.25) = 0.5.
            const float target = static_cast<float>(std::pow(2.0, data->sfbEnergyIndex[s] / 4.24966 - 4.0));
            gain = static_cast<float>(std::sqrt(static_cast<double>(target / e)));
        }
        for (int j = a; j < c; ++j) spectrum[j] = gain * work[j];
    }
    for (int j = config->endLine; j < n; ++j) spectrum[j] = 0.0f;
}

// Flatness as the geometric over the arithmetic mean, at most 1. The sum starts at 1 and the
// exponent gets an extra 0.5: powers 16, 0, 0, 0 with logarithms 4, 0, 0, 0 give 2^1.5 / 4.25,
// about 0.67. An empty range counts as flat.
float BweGetSfm(const float* power, const float* log2Power, int16_t start, int16_t end) {
    const int n = end - start;
    if (n <= 0) return 1.0f;
    float s = 0.0f, p = 1.0f;
    for (int j = start; j < end; ++j) {
        s += log2Power[j];
        p += power[j];
    }
    const float mean = p / static_cast<float>(n);
    if (mean == 0.0f) return 1.0f;
    const float sfm = static_cast<float>(std::pow(2.0, static_cast<double>(s / static_cast<float>(n) + 0.5f))) / mean;
    return sfm < 1.0f ? sfm : 1.0f;
}

// Peak over mean, never below 1: values 16, 0, 0, 0 give 4. With all zeros the substitute mean of
// 0.01 prevents 0 / 0, and the result is 1.
float BweGetPeakAvgRatio(const float* values, int16_t start, int16_t end) {
    const int n = end - start;
    if (n <= 0) return 1.0f;
    float sum = 0.0f, peak = 0.0f;
    for (int j = start; j < end; ++j) {
        sum += values[j];
        if (values[j] > peak) peak = values[j];
    }
    float mean = sum / static_cast<float>(n);
    if (mean == 0.0f) mean = 0.01f;
    const float ratio = peak / mean;
    return ratio > 1.0f ? ratio : 1.0f;
}

// Measures the level LatentNoiseFilling is to restore: the mean distance from the median over
// values quantised to zero, first within each channel, then across channels.
void ExtractNfParam(const float* latent, const int32_t* quantised, const float* medians, int16_t latentLength,
                    int16_t channels, int16_t latentBandwidth, int16_t windowGroupCount, const int16_t* windowGroupFlags,
                    float* nfLevel, int16_t* nfIndex) {
    int begin[2], end[2];
    const int L = latentLength, C = channels;
    const int regions = NoiseRegions(L, latentBandwidth, windowGroupCount, windowGroupFlags, begin, end);
    for (int r = 0; r < regions; ++r) {
        double sum = 0.0;
        for (int c = 0; c < C; ++c) {
            double distance = 0.0;
            int count = 0;
            for (int t = begin[r]; t < end[r]; ++t)
                if (quantised[c * L + t] == 0) {
                    distance += std::fabs(static_cast<double>(latent[c * L + t]) - static_cast<double>(medians[c]));
                    ++count;
                }
            // A channel with no value quantised to zero adds nothing.
            if (count > 0) sum += distance / count;
        }
        // Channels that added nothing still count in the divisor: distances 0.2 and none give a
        // mean of 0.1.
        const double mean = C > 0 ? sum / C : 0.0;
        // Rounds to the nearest step: 0.1 * 23.34 = 2.334 becomes index 2, a level of about 0.086.
        // The limits 0 and 7 apply before the narrowing to 16 bits.
        const double index = std::floor(mean * 23.34 + 0.5);
        nfIndex[r] = static_cast<int16_t>(index < 0.0 ? 0 : (index > 7.0 ? 7 : index));
        nfLevel[r] = static_cast<float>(nfIndex[r]) / 23.34f;
    }
}

// Lowers the noise level by one step for tonal spectra at up to 32000 per channel; 64000 over two
// channels still qualifies. Both entries of nfIndex are read whatever the number of groups, so
// both must be set.
void NfParamPostProc(const float* spectrum, int16_t codedLines, int32_t bitrate, int16_t channels, float* nfLevel,
                     int16_t* nfIndex) {
    if (channels <= 0 || static_cast<double>(bitrate) / channels > 32000.0) return;
    // Keeps the line count within the stack arrays below.
    const int n = codedLines < 0 ? 0 : (codedLines > AVS3_FRAME_LENGTH ? AVS3_FRAME_LENGTH : codedLines);
    if (n == 0) return;
    float power[AVS3_FRAME_LENGTH], log2Power[AVS3_FRAME_LENGTH];
    for (int k = 0; k < n; ++k) {
        power[k] = spectrum[k] * spectrum[k];
        // Powers below the smallest normal float, and negative logarithms,
        // count as 0.
        if (power[k] < FLT_MIN) power[k] = 0.0f;
        const float l = power[k] > 0.0f ? static_cast<float>(std::log2(static_cast<double>(power[k]))) : 0.0f;
        log2Power[k] = l > 0.0f ? l : 0.0f;
    }
    const float sfm = BweGetSfm(power, log2Power, 0, static_cast<int16_t>(n));
    const float ratio = BweGetPeakAvgRatio(power, 0, static_cast<int16_t>(n));
    // A tonal spectrum (flat in few lines, peaky) is filled more quietly.
    if (sfm / ratio < 0.003f)
        for (int r = 0; r < 2; ++r)
            if (nfIndex[r] > 0) {
                // An index of 0 stays 0, and the level is recomputed so that both keep agreeing:
                // index 3 becomes 2, and the level drops from about 0.129 to 0.086.
                --nfIndex[r];
                nfLevel[r] = static_cast<float>(nfIndex[r]) / 23.34f;
            }
}

}  // extern "C"
