/*
 * Decodes one frame of first- to third-order ambisonics from the bitstream into planar time
 * samples. A layout lookup by order and bitrate fixes the groups and coded channels, and both the
 * side-information parser and the byte splitter depend on it, so it runs first in each frame. The
 * cores' spectra are then unpaired, scaled and turned into time signals, which are re-analysed as
 * two half-frame spectra, expanded from directions where the layout calls for it, and synthesised
 * with overlap. The HOA record carries sample history, overlap history and delayed direction
 * indices from frame to frame, so frames must be decoded in order.
 */
#include "avs3_hoa.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "avs3_frame.h"
#include "avs3_multichannel.h"
#include "avs3_side_info.h"
#include "avs3_synthesis.h"
#include "avs3_internal.h"

extern "C" {

#include "avs3_hoa_tables.inc"

// Second-order rows. Seven are given and the remaining ones are zero-filled, so a bitrate of 0
// marks an empty row that the lookup has to skip.
const Avs3HoaGroupConfigRow avs3_hoa2_group_config[AVS3_HOA_TABLE_ROWS] = {
    {192000, 0, 1, {9, 0, 0}, {352, 0, 0}, {1.0f, 0, 0}, 0.0f, {1, 0, 0}},
    {256000, 0, 1, {9, 0, 0}, {384, 0, 0}, {1.0f, 0, 0}, 0.0f, {1, 0, 0}},
    {320000, 0, 1, {9, 0, 0}, {544, 0, 0}, {1.0f, 0, 0}, 0.0f, {1, 0, 0}},
    {384000, 0, 1, {9, 0, 0}, {672, 0, 0}, {1.0f, 0, 0}, 0.0f, {1, 0, 0}},
    {480000, 0, 1, {9, 0, 0}, {672, 0, 0}, {1.0f, 0, 0}, 0.0f, {1, 0, 0}},
    {512000, 0, 1, {9, 0, 0}, {768, 0, 0}, {1.0f, 0, 0}, 0.0f, {0, 0, 0}},
    {640000, 0, 1, {9, 0, 0}, {800, 0, 0}, {1.0f, 0, 0}, 0.0f, {0, 0, 0}},
};
// Third-order rows. With directionalMode 1 the first group carries the direction signals and the
// second the residual channels; the 896000 row instead codes all 16 channels in one group.
const Avs3HoaGroupConfigRow avs3_hoa3_group_config[AVS3_HOA_TABLE_ROWS] = {
    {256000, 1, 2, {2, 6, 0}, {732, 384, 0}, {0.35f, 0.65f, 0}, 0.575f, {0, 1, 0}},
    {320000, 1, 2, {2, 7, 0}, {732, 384, 0}, {0.375f, 0.625f, 0}, 0.525f, {0, 1, 1}},
    {384000, 1, 2, {2, 9, 0}, {768, 384, 0}, {0.375f, 0.625f, 0}, 0.5125f, {0, 1, 1}},
    {512000, 1, 2, {2, 10, 0}, {768, 544, 0}, {0.35f, 0.65f, 0}, 0.45f, {0, 1, 0}},
    {640000, 1, 2, {2, 12, 0}, {768, 672, 0}, {0.35f, 0.65f, 0}, 0.5f, {0, 1, 0}},
    {896000, 0, 1, {16, 0, 0}, {672, 0, 0}, {1.0f, 0, 0}, 0.0f, {1, 0, 0}},
};
// Edges of the 21 bands that pair flags refer to: band m covers lines t[m] up to but not including
// t[m + 1]. Lines from 768 up belong to no band and are never unpaired.
const int16_t hoa_sfb_table_low_bitrate[AVS3_HOA_BANDS + 1] = {0,   8,   24,  40,  56,  72,  88,  104,
                                                                128, 160, 192, 224, 256, 288, 336, 384,
                                                                432, 480, 544, 608, 672, 768};

}  // extern "C"

namespace {

using avs3_internal::kInvSqrt2;
using avs3_internal::kBufferBits;

// Bits needed for the highest pair index among n channels, n(n-1)/2 - 1. For n = 16 that is 119,
// log2 is about 6.9, so 7 bits. Two channels have index 0 only but still spend 1 bit, and the
// early return also keeps log2 away from zero and negative values for empty groups.
int16_t PairBits(int n) {
    const int pairs = n * (n - 1) / 2 - 1;
    if (pairs <= 0) return 1;
    int bits = static_cast<int>(std::floor(std::log2(static_cast<double>(pairs)))) + 1;
    return static_cast<int16_t>(bits < 1 ? 1 : bits);
}

// Sine and cosine of an angle in 1/1024 turn, folded onto a quarter-wave table whose 257 entries
// include both ends. Index 300 lies in the second quarter: sine is t[212] and cosine is -t[44].
void SinCos(int index, float* s, float* c) {
    const float* t = avs3_hoa_sin_table;
    // C++ remainders keep the sign of the dividend, so a second wrap is needed: -100 becomes 924.
    const int i = ((index % 1024) + 1024) % 1024;
    if (i <= 256) {
        *s = t[i], *c = t[256 - i];
    } else if (i <= 512) {
        *s = t[512 - i], *c = -t[i - 256];
    } else if (i <= 768) {
        *s = -t[i - 512], *c = -t[768 - i];
    } else {
        *s = -t[1024 - i], *c = t[i - 768];
    }
}

}  // namespace

extern "C" {

// Rewrites the layout from order and bitrate; order must already be set. When no row matches it
// returns before any field is written.
int16_t HoaBitrateConfigTable(Avs3HoaConfig* c) {
    if (c->order == 1) {
        c->directionalMode = 0;
        c->numGroups = 1;
        c->groupChannels[0] = 4, c->groupChannels[1] = 0, c->groupChannels[2] = 0;
        c->groupBandwidth[0] = c->frameLength;
        c->groupBitShare[0] = 1.0f;
        c->splitParameter = 0.0f;
        // First order has no table: any bitrate is accepted, and it only decides this flag, which
        // is 1 up to 256000.
        c->groupBwe[0] = c->bitrate < 256001 ? 1 : 0, c->groupBwe[1] = 0, c->groupBwe[2] = 0;
    } else {
        const Avs3HoaGroupConfigRow* table =
            c->order == 2 ? avs3_hoa2_group_config : (c->order == 3 ? avs3_hoa3_group_config : nullptr);
        const Avs3HoaGroupConfigRow* row = nullptr;
        // The bitrate must match exactly; there is no rounding to the nearest row. An order other
        // than 2 or 3 leaves table null and ends in the error below.
        for (int i = 0; table && i < AVS3_HOA_TABLE_ROWS; ++i)
            if (table[i].bitrate != 0 && table[i].bitrate == c->bitrate) row = &table[i];
        if (!row) {
            fputs(" Unsupported bitrate!\n", stderr);
            return -1;
        }
        c->directionalMode = row->directionalMode;
        c->numGroups = row->numGroups;
        for (int g = 0; g < AVS3_HOA_MAX_GROUPS; ++g) {
            c->groupChannels[g] = row->groupChannels[g];
            c->groupBandwidth[g] = row->groupBandwidth[g];
            c->groupBitShare[g] = row->groupBitShare[g];
            c->groupBwe[g] = row->groupBwe[g];
        }
        c->splitParameter = row->splitParameter;
    }
    // Running sums of the channel counts. Counts {2, 6, 0} give starts {0, 2, 8, 8}, so the entry
    // at numGroups is the total number of coded channels.
    c->groupStart[0] = 0;
    for (int g = 0; g < AVS3_HOA_MAX_GROUPS; ++g) {
        c->groupStart[g + 1] = static_cast<int16_t>(c->groupStart[g] + (g < c->numGroups ? c->groupChannels[g] : 0));
        c->pairIndexBits[g] = PairBits(c->groupChannels[g]);
    }
    c->numCodedChannels = c->groupStart[c->numGroups];
    c->firstGroupChannels = c->order == 1 ? 0 : c->groupChannels[0];
    c->otherGroupChannels = c->order == 1 ? 0 : static_cast<int16_t>(c->numCodedChannels - c->groupChannels[0]);
    return 0;
}

// Derives the order from the channel count, (order + 1) squared, then fills the layout and the
// window. On -1 the config is left partly filled.
int16_t Avs3HoaInitConfig(Avs3HoaConfig* c, int16_t numChannels, int16_t frameLength, int16_t, int64_t bitrate) {
    c->bitrate = bitrate;
    c->numChannels = numChannels;
    // The first-order branch of the layout lookup writes only entry 0 of these arrays, so the
    // others are cleared here.
    for (int g = 0; g < AVS3_HOA_MAX_GROUPS; ++g) c->groupBandwidth[g] = 0, c->groupBitShare[g] = 0.0f;
    c->order = numChannels == 4 ? 1 : (numChannels == 9 ? 2 : (numChannels == 16 ? 3 : 0));
    if (c->order == 0) return -1;
    c->frameLength = frameLength;
    if (HoaBitrateConfigTable(c)) return -1;
    c->halfLength = static_cast<int16_t>(frameLength / 2);
    GetMdctWindow(c->window, AVS3_HOA_HALF);
    c->bweMode = static_cast<int16_t>(4 + c->order);
    return 0;
}

// Finds the largest k with k(k-1)/2 <= index; that is the second channel, and the remainder is the
// first. Index 4 stops at k = 3, since 3 <= 4 < 6, giving the pair (1, 3). The first is below the
// second for any index from 0 up.
void HoaIndex2Pair(int16_t index, int16_t* first, int16_t* second) {
    int k = 1;
    while ((k + 1) * k / 2 <= index) ++k;
    *second = static_cast<int16_t>(k);
    *first = static_cast<int16_t>(index - k * (k - 1) / 2);
}

void GetSingleNeighborBasisCoeff(const int16_t* angles, float* b) {
    float st, ct, sp, cp;
    SinCos(angles[0], &st, &ct);
    SinCos(angles[1], &sp, &cp);
    const float x = cp * ct, y = cp * st, z = sp;
    b[0] = 0.2820948f;
    b[1] = 0.48860252f * y;
    b[2] = 0.48860252f * z;
    b[3] = 0.48860252f * x;
    b[4] = 1.0925484f * x * y;
    b[5] = 1.0925484f * y * z;
    b[6] = 0.31539157f * (3.0f * z * z - 1.0f);
    b[7] = 1.0925484f * x * z;
    b[8] = 0.5462742f * cp * cp * (2.0f * ct * ct - 1.0f);
    b[9] = 0.59004354f * cp * cp * cp * (3.0f * st - 4.0f * st * st * st);
    b[10] = 2.8906114f * cp * cp * z * st * ct;
    b[11] = 0.4570458f * y * (5.0f * z * z - 1.0f);
    b[12] = 0.37317634f * (5.0f * z * z * z - 3.0f * z);
    b[13] = 0.4570458f * x * (5.0f * z * z - 1.0f);
    b[14] = 1.4453057f * cp * cp * z * (2.0f * ct * ct - 1.0f);
    b[15] = 0.59004354f * cp * cp * cp * (4.0f * ct * ct * ct - 3.0f * ct);
}

void GetNeighborBasisCoeff(const int16_t* angles, float* basis) {
    for (int d = 0; d < 127; ++d) GetSingleNeighborBasisCoeff(angles + 2 * d, basis + 16 * d);
}

// Parses into the record and checks each count or index against the array or table it will later
// address. The caller must have run the layout lookup and preset numDirections, because mode 0
// does not write it.
int16_t DecodeHoaSideBits(Avs3HoaData* hoa, Avs3Bitstream* bs) {
    Avs3HoaConfig* c = hoa->config;
    bool ok = true;
    // Failure is sticky: after one read that would pass the buffer end, later reads return 0
    // without touching the stream, and the final return reports it. Loop counts read after that
    // are therefore 0.
    auto get = [&](int bits) -> int16_t {
        if (!ok || bs->bitPos + static_cast<uint32_t>(bits) > kBufferBits) {
            ok = false;
            return 0;
        }
        return static_cast<int16_t>(GetNextIndice(bs->data, &bs->bitPos, static_cast<int16_t>(bits)));
    };
    hoa->hoaCode = get(4);
    const int16_t tableMode = c->directionalMode;
    // This overwrites the config's mode even when the frame is refused just below; the layout
    // lookup at the start of the next frame restores it.
    c->directionalMode = get(1);
    // The group layout is the table's: a frame that claims the other mode
    // cannot be reconstructed with it.
    if (ok && c->directionalMode != tableMode) return -1;
    if (c->directionalMode == 1) {
        hoa->numDirections = get(4);
        // Four bits can say 15, but the direction arrays hold 4 entries and each direction needs a
        // channel of the first group.
        if (hoa->numDirections > AVS3_HOA_MAX_DIRECTIONS || hoa->numDirections > c->firstGroupChannels) return -1;
    }
    for (int i = 0; i < hoa->numDirections; ++i) {
        hoa->directionIndex[i] = get(12);
        // Twelve bits reach 4095, beyond the 1343 rows of the direction table this index selects
        // from in a later frame.
        if (hoa->directionIndex[i] >= AVS3_HOA_DIRECTIONS) return -1;
    }
    for (int g = 0; g < c->numGroups; ++g) {
        const int n = c->groupChannels[g];
        hoa->numPairs[g] = get(4);
        if (hoa->numPairs[g] == 0) {
            // Without pairs no level codes are sent, so the codes of an earlier frame must be
            // replaced by the neutral one.
            for (int k = 0; k < n; ++k) hoa->ildIndex[c->groupStart[g] + k] = AVS3_MC_ILD_NONE;
            continue;
        }
        if (hoa->numPairs[g] > AVS3_HOA_MAX_PAIRS) return -1;
        for (int p = 0; p < hoa->numPairs[g]; ++p) {
            hoa->pairIndex[g][p] = get(c->pairIndexBits[g]);
            // The field can hold more than the valid indices: 6 channels have 15 pairs in 4 bits,
            // so the value 15 is refused.
            if (hoa->pairIndex[g][p] >= n * (n - 1) / 2) return -1;
            const int16_t b = get(1);
            hoa->bandMode[g][p] = static_cast<int16_t>(1 + b);
            // A mode bit of 0 means all bands are paired and no flags follow; 1 means one flag per
            // band.
            for (int m = 0; m < AVS3_HOA_BANDS; ++m) hoa->bandFlags[g][p][m] = b ? get(1) : 1;
        }
        for (int k = 0; k < n; ++k) {
            const int16_t code = get(5);
            if (code > AVS3_MC_ILD_NONE) return -1;
            hoa->ildIndex[c->groupStart[g] + k] = code;
        }
    }
    for (int g = 0; g < c->numGroups; ++g) {
        hoa->groupShare[g] = get(4);
        for (int k = 0; k < c->groupChannels[g]; ++k) hoa->channelShares[g][k] = get(4);
    }
    return ok ? 0 : -1;
}

// Splits the whole bytes over groups in sixteenths, then over each group's channels by share. 8000
// bits are 1000 bytes; a first-group share of 6 takes 375 and the last of two groups gets 625.
int16_t HoaSplitBytesGroup(const Avs3HoaConfig* c, int16_t* bytes, const int16_t* groupShare,
                           const int16_t (*channelShares)[AVS3_MAX_CHANNELS], int32_t availableBits) {
    const int32_t total = static_cast<int32_t>(std::floor(static_cast<float>(availableBits) * 0.125f));
    int32_t left = total;
    for (int g = 0; g < c->numGroups; ++g) {
        int32_t groupBytes;
        if (g < c->numGroups - 1) {
            groupBytes = static_cast<int32_t>(static_cast<float>(groupShare[g]) * 0.0625f * static_cast<float>(total));
            left -= groupBytes;
        } else {
            // The last group takes what remains, so truncation loses no bytes and its own
            // transmitted share has no effect.
            groupBytes = left;
        }
        const int n = c->groupChannels[g];
        int32_t shares = 0;
        for (int k = 0; k < n; ++k) shares += channelShares[g][k];
        if (n <= 0 || shares == 0) return -1;
        int16_t* out = bytes + c->groupStart[g];
        const int32_t unit = groupBytes / shares;
        for (int k = 0; k < n; ++k) out[k] = static_cast<int16_t>(unit * channelShares[g][k]);
        // Hands out the bytes lost to integer division so that the channels add up to groupBytes.
        // With 375 bytes and shares 3 and 4, unit is 53, giving 159 and 212 with rest 4; each
        // channel then gets 2 more, making 161 and 214.
        const int32_t rest = groupBytes % shares;
        if (rest < n) {
            out[0] = static_cast<int16_t>(out[0] + rest);
        } else {
            for (int k = 0; k < n; ++k) out[k] = static_cast<int16_t>(out[k] + rest / n);
            out[0] = static_cast<int16_t>(out[0] + rest % n);
        }
    }
    return 0;
}

// currentOutput points into the record's own timeBuffers, at their second half, so the record must
// not be moved or copied bytewise afterwards. The config is only referenced and must outlive it.
int16_t InitHoaData(Avs3HoaData* hoa, Avs3HoaConfig* config) {
    std::memset(hoa, 0, sizeof(*hoa));
    hoa->config = config;
    for (int c = 0; c < AVS3_MAX_CHANNELS; ++c) hoa->currentOutput[c] = hoa->timeBuffers[c] + AVS3_FRAME_LENGTH;
    return 0;
}

// Writes numChannels blocks of AVS3_FRAME_LENGTH samples to out, one channel after another. Each
// -1 return comes before synthesis, so a refused frame leaves the record's sample history and
// delayed directions as they were.
int16_t Avs3HoaDec(Avs3Decoder* d, float* out) {
    Avs3HoaData* hoa = d->hoaData;
    if (!hoa || !hoa->config) return -1;
    Avs3HoaConfig* c = hoa->config;
    c->bitrate = d->totalBitrate;
    if (HoaBitrateConfigTable(c)) return -1;
    const int coded = c->numCodedChannels;
    if (coded <= 0 || coded > c->numChannels || c->numChannels != d->numChannels) return -1;
    hoa->numDirections = c->directionalMode == 1 ? c->firstGroupChannels : 0;
    if (hoa->numDirections > AVS3_HOA_MAX_DIRECTIONS) return -1;
    Avs3Bitstream* bs = d->bitstream;
    // The stream holds side bits of all coded channels, then their group bits, then the HOA side
    // information, then the coefficients; the loops cannot be merged.
    for (int i = 0; i < coded; ++i)
        if (!d->cores[i] || DecodeCoreSideBits(d->cores[i], bs)) return -1;
    int16_t groups[AVS3_MAX_CHANNELS];
    for (int i = 0; i < coded; ++i) {
        if (DecodeGroupBits(d->cores[i], bs)) return -1;
        groups[i] = d->cores[i]->windowGroupCount;
    }
    if (DecodeHoaSideBits(hoa, bs)) return -1;
    // Depends on the current bit position, so it has to follow the last side-information read.
    const int32_t available =
        GetAvailableBits(d->bitsPerFrame, static_cast<int32_t>(bs->bitPos), groups, static_cast<int16_t>(coded), d->nnType);
    int16_t bytes[AVS3_MAX_CHANNELS] = {};
    if (HoaSplitBytesGroup(c, bytes, hoa->groupShare, hoa->channelShares, available)) return -1;
    for (int i = 0; i < coded; ++i)
        if (DecodeQcBits(d->cores[i], d->nnType, bs, bytes[i])) return -1;
    if (Avs3InverseQC(d, static_cast<int16_t>(coded))) return -1;

    // Undoes the sum and difference coding in place. Pairs may share a channel, in which case a
    // later pair works on the result of an earlier one, so the transmitted order must be kept.
    for (int g = 0; g < c->numGroups; ++g)
        for (int p = 0; p < hoa->numPairs[g]; ++p) {
            int16_t a, b;
            HoaIndex2Pair(hoa->pairIndex[g][p], &a, &b);
            float* x = d->cores[c->groupStart[g] + a]->spectrum;
            float* y = d->cores[c->groupStart[g] + b]->spectrum;
            for (int m = 0; m < AVS3_HOA_BANDS; ++m) {
                if (!hoa->bandFlags[g][p][m]) continue;
                for (int k = hoa_sfb_table_low_bitrate[m]; k < hoa_sfb_table_low_bitrate[m + 1]; ++k) {
                    const float u = x[k], v = y[k];
                    x[k] = (u + v) * kInvSqrt2;
                    y[k] = (u - v) * kInvSqrt2;
                }
            }
        }
    // Level gains apply after unpairing and to the full spectrum, not just the paired bands.
    for (int ch = 0; ch < coded; ++ch) {
        const int16_t code = hoa->ildIndex[ch];
        if (code < 0 || code >= AVS3_MC_ILD_NONE) continue;
        float* x = d->cores[ch]->spectrum;
        const float f = mcIldCodebook[code];
        for (int k = 0; k < c->frameLength; ++k) x[k] *= f;
    }
    for (int ch = 0; ch < coded; ++ch) Avs3PostSynthesis(d->cores[ch], hoa->currentOutput[ch], 0);

    const int half = AVS3_HOA_HALF;
    const float* w = c->window;
    for (int ch = 0; ch < coded; ++ch) {
        const float* buffer = hoa->timeBuffers[ch];
        // The two blocks of 1024 samples start at 512 and 1024, so the first spans the end of the
        // previous frame and the start of this one.
        for (int h = 0; h < 2; ++h)
            MdctSineWindowed(buffer + half + h * half, w, hoa->halfFrameSpectra[ch] + h * half, 2 * AVS3_HOA_HALF);
    }

    if (c->directionalMode == 1) {
        const int dirs = hoa->numDirections;
        float basis[AVS3_HOA_MAX_DIRECTIONS][16];
        for (int k = 0; k < dirs; ++k) {
            // These are the indices sent two frames earlier, not the ones just parsed; the first
            // two frames use the zeros left by initialisation.
            const int16_t index = hoa->directionIndexInUse[k];
            GetSingleNeighborBasisCoeff(avs3_hoa_fixed_angle_basis_matrix[index], basis[k]);
        }
        for (int a = 0; a < c->numChannels; ++a) {
            // Summed in a separate array because every output channel still needs the direction
            // spectra as input.
            float* s = hoa->reconstruction[a];
            std::memset(s, 0, sizeof(float) * AVS3_FRAME_LENGTH);
            for (int k = 0; k < dirs; ++k) {
                const float g = basis[k][a];
                const float* src = hoa->halfFrameSpectra[k];
                for (int t = 0; t < AVS3_FRAME_LENGTH; ++t) s[t] += g * src[t];
            }
        }
        // Residual channels add onto the lowest ambisonic channels: with 2 directions and 6
        // residuals, coded channels 2 to 7 go to outputs 0 to 5.
        for (int r = 0; r < c->otherGroupChannels && dirs + r < coded; ++r) {
            const float* src = hoa->halfFrameSpectra[dirs + r];
            float* s = hoa->reconstruction[r];
            for (int t = 0; t < AVS3_FRAME_LENGTH; ++t) s[t] += src[t];
        }
        for (int a = 0; a < c->numChannels; ++a)
            std::memcpy(hoa->halfFrameSpectra[a], hoa->reconstruction[a], sizeof(float) * AVS3_FRAME_LENGTH);
    }

    for (int a = 0; a < c->numChannels; ++a) {
        float* o = out + static_cast<size_t>(a) * AVS3_FRAME_LENGTH;
        float* history = hoa->synthesisHistory[a];
        // The halves must run in order, since both use the same overlap history.
        for (int h = 0; h < 2; ++h)
            ImdctSineOverlapAdd(hoa->halfFrameSpectra[a] + h * half, w, history, o + h * half, 2 * AVS3_HOA_HALF);
    }

    // A two-frame delay line: the older entry has to move out before the new index replaces it. An
    // index parsed in frame 5 is used in frame 7.
    for (int k = 0; k < hoa->numDirections; ++k) {
        hoa->directionIndexInUse[k] = hoa->directionIndexPrevious[k];
        hoa->directionIndexPrevious[k] = hoa->directionIndex[k];
    }
    // The next frame's transforms read the buffers from sample half on: only
    // this frame's last half moves.
    for (int ch = 0; ch < c->numChannels; ++ch)
        std::memcpy(hoa->timeBuffers[ch] + half, hoa->timeBuffers[ch] + AVS3_FRAME_LENGTH + half, sizeof(float) * half);
    return 0;
}

}  // extern "C"
